#!/bin/sh
# Runs $EVIZAD with the given option and shapes its output the way help2man
# reads it: usage lines after the first become "or:" lines (the SYNOPSIS), the
# first option line opens OPTIONS, "Example:" becomes "Examples:" and any other
# heading ("Exit status:") a section of its own. The wording stays evizad's.
set -e
out=$("${EVIZAD:?EVIZAD must name the evizad program}" "$@")
printf '%s\n' "$out" | sed -E \
    -e '/^Usage:/,/^$/ s/^ +(evizad )/  or: \1/' \
    -e '0,/^ +-/ s/^( +-)/Options:\n\1/' \
    -e 's/^Examples?:$/Examples:/' \
    -e '/^(Usage|Options|Environment|Files|Examples):$/! s/^([A-Z][A-Za-z ]*):$/*\1*/'
