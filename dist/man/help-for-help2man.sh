#!/bin/sh
# Runs $EVIZAD with the given option and shapes its output the way help2man
# reads it: usage lines after the first become "or:" lines (the SYNOPSIS), the
# options get an "Options:" heading if they have none, "Example:" becomes
# "Examples:" and any other heading ("Exit status:") a section of its own.
# The wording stays evizad's.
set -e
out=$("${EVIZAD:?EVIZAD must name the evizad program}" "$@")
heading='0,/^ +-/ s/^( +-)/Options:\n\1/'
if printf '%s\n' "$out" | grep -q '^Options:$'; then
    heading=''
fi
printf '%s\n' "$out" | sed -E \
    -e '/^Usage:/,/^$/ s/^ +(evizad )/  or: \1/' \
    -e "$heading" \
    -e 's/^Examples?:$/Examples:/' \
    -e '/^(Usage|Options|Environment|Files|Examples):$/! s/^([A-Z][A-Za-z ]*):$/*\1*/'
