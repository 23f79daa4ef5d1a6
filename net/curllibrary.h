#ifndef EVIZAD_CURLLIBRARY_H
#define EVIZAD_CURLLIBRARY_H

#include <QString>

#include <curl/curl.h>

// libcurl, loaded the first time a URL is read. Linked at start it would
// bring some thirty libraries into every run, and a run on a local file
// under a tight address-space limit could no longer start.
struct CurlLibrary
{
    CURLcode (*globalInit)(long flags) = nullptr;
    CURL *(*easyInit)() = nullptr;
    void (*easyCleanup)(CURL *curl) = nullptr;
    CURLcode (*easySetopt)(CURL *curl, CURLoption option, ...) = nullptr;
    CURLcode (*easyPerform)(CURL *curl) = nullptr;
    CURLcode (*easyGetinfo)(CURL *curl, CURLINFO info, ...) = nullptr;
    const char *(*easyStrerror)(CURLcode code) = nullptr;

    // The library, loaded and set up once per process; null, with `error`
    // set, when it cannot be.
    static const CurlLibrary *get(QString &error);
};

#endif
