/*
 * Loads libcurl at run time and hands out a table of its functions. The first call of get() runs
 * load(), which opens the library, resolves each function and runs curl's global setup; later
 * calls return that stored result, be it the table or the error.
 */
#include "net/curllibrary.h"

#include <dlfcn.h>
#include <mutex>

namespace {

struct Loaded
{
    CurlLibrary library;
    QString error;
    // Set only as load()'s last step; until then `library` may be partly filled.
    bool ok = false;
};

// The cast takes its type from the field passed in, so the field's declared signature must match
// curl's.
template <typename Function>
bool resolve(void *handle, const char *name, Function &function)
{
    function = reinterpret_cast<Function>(::dlsym(handle, name));
    return function != nullptr;
}

Loaded load()
{
    Loaded loaded;
    // Debian's shared library, by its soname.
    void *const handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        loaded.error = QStringLiteral("libcurl is not installed (%1)").arg(QString::fromLocal8Bit(::dlerror()));
        return loaded;
    }
    CurlLibrary &l = loaded.library;
    // Stops at the first missing name, so dlerror() below describes that one.
    if (!resolve(handle, "curl_global_init", l.globalInit) || !resolve(handle, "curl_easy_init", l.easyInit)
        || !resolve(handle, "curl_easy_cleanup", l.easyCleanup) || !resolve(handle, "curl_easy_setopt", l.easySetopt)
        || !resolve(handle, "curl_easy_perform", l.easyPerform) || !resolve(handle, "curl_easy_getinfo", l.easyGetinfo)
        || !resolve(handle, "curl_easy_strerror", l.easyStrerror)) {
        loaded.error = QStringLiteral("libcurl lacks %1").arg(QString::fromLocal8Bit(::dlerror()));
        return loaded;
    }
    // Kept loaded for the life of the process, as a linked library would be.
    if (l.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        loaded.error = QStringLiteral("libcurl could not be set up");
        return loaded;
    }
    loaded.ok = true;
    return loaded;
}

} // namespace

const CurlLibrary *CurlLibrary::get(QString &error)
{
    // Threads arriving during the load wait for it. A failure is kept too and not tried again.
    static std::once_flag once;
    static Loaded loaded;
    std::call_once(once, [] { loaded = load(); });
    error = loaded.error;
    return loaded.ok ? &loaded.library : nullptr;
}
