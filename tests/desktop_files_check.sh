#!/bin/sh
# Checks one file the install puts where a desktop finds it, with the desktop's own tool; when
# that tool is missing it says which Debian package has it and exits 77, which CTest counts as
# a skip.
# usage: tests/desktop_files_check.sh metainfo|desktop-entry|manual-page|bash-completion FILE
set -u
usage() { echo "usage: $0 metainfo|desktop-entry|manual-page|bash-completion FILE"; }
case "${1:-}" in -h | --help) usage; exit 0 ;; esac
[ $# -eq 2 ] || { usage >&2; exit 2; }
kind=$1 file=$2
case "$file" in -*) usage >&2; exit 2 ;; esac

needs() {
    command -v "$1" >/dev/null 2>&1 && return 0
    echo "skipped: $1 is missing (Debian package $2)"
    exit 77
}

case "$kind" in
metainfo)
    needs appstreamcli appstream
    # --no-net: the homepage is a placeholder under .example, which never resolves.
    exec appstreamcli validate --no-net "$file"
    ;;
desktop-entry)
    needs desktop-file-validate desktop-file-utils
    exec desktop-file-validate "$file"
    ;;
manual-page)
    needs man man-db
    # man -l formats the page as `man NAME` would; groff's warnings go to standard error.
    warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$file" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "$warnings"; exit 1; }
    [ -n "$(MANWIDTH=80 man -l "$file" 2>/dev/null | grep -F FORMATS)" ] ||
        { echo "$file renders without its FORMATS section"; exit 1; }
    ;;
bash-completion)
    [ -r /usr/share/bash-completion/bash_completion ] || {
        echo "skipped: /usr/share/bash-completion/bash_completion is missing (Debian package bash-completion)"
        exit 77
    }
    # What a user sees after typing "levrano-cli re<Tab>" and "levrano-cli zones --sh<Tab>".
    exec bash -c '
        . /usr/share/bash-completion/bash_completion
        . "$1"
        complete_line() {
            COMP_LINE=$1 COMP_POINT=${#1}
            read -r -a COMP_WORDS <<<"$1"
            case $1 in *" ") COMP_WORDS+=("") ;; esac
            COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
            COMPREPLY=()
            _levrano_cli levrano-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
            echo "${COMPREPLY[*]}"
        }
        got=$(complete_line "levrano-cli re")
        [ "$got" = report ] || { echo "levrano-cli re<Tab>: \"$got\" instead of report"; exit 1; }
        got=$(complete_line "levrano-cli zones --sh")
        [ "$got" = "--shares --shares-format" ] ||
            { echo "levrano-cli zones --sh<Tab>: \"$got\""; exit 1; }
    ' bash "$file"
    ;;
*)
    usage >&2
    exit 2
    ;;
esac
