#!/usr/bin/env bash
# The project's scripts and tools as a newcomer meets them.
# usage: tests/scripts_check.sh CHECK SOURCE_DIR [TOOL...]
#   non-root-line    the line printed for a user without root installs and makes the locale
#   format-listing   the format check finds the sources without git, and fails on none
#   tracked-files    the repository check refuses big files, '-' names and machine paths
#   arguments        every script and TOOL answers --help/-h and refuses unknown options
set -uo pipefail
case "${1:-}" in -h | --help) sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
[ $# -ge 2 ] || { echo "usage: $0 CHECK SOURCE_DIR [TOOL...]" >&2; exit 2; }
check=$1 source_dir=$2
shift 2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

case "$check" in
non-root-line)
    # A user, no sudo, packages and locale missing: one su line does everything.
    line=$(env -i PATH=/usr/bin:/bin bash -c '
        source "$1/scripts/common.sh"
        id() { echo 1000; }
        dpkg-query() { return 1; }
        locale() { echo C.UTF-8; }
        command() { [ "$2" != sudo ] && builtin command "$@"; }
        LEVRANO_WANTS_COMMA_LOCALE=1 levrano_install_packages g++ locales
    ' bash "$source_dir" 2>&1)
    status=$?
    echo "$line"
    [ $status -eq 1 ] || fail "exit status $status instead of 1"
    su_line=$(echo "$line" | grep "^  su -c '") || fail "no su -c line"
    [[ "$su_line" == *"apt-get update && apt-get install -y --no-install-recommends g++ locales && localedef -i de_DE -f UTF-8 de_DE.UTF-8'" ]] ||
        fail "the su line does not install and make the locale: $su_line"
    ;;
format-listing)
    cp "$source_dir/.clang-format" "$scratch/"
    mkdir -p "$scratch/imaging" "$scratch/build"
    printf 'int  main( ) {return 0;}\n' >"$scratch/imaging/bad.cpp"
    printf 'int  ignored( ) ;\n' >"$scratch/build/generated.h"
    # Not a git checkout (a tarball): the badly formatted file is found and fails the check,
    # the build folder's is not looked at.
    out=$(cd "$scratch" && bash -c 'source "$1/scripts/common.sh"; levrano_source_files "*.cpp" "*.h"' bash "$source_dir")
    [ "$out" = imaging/bad.cpp ] || fail "listed without git: '$out'"
    out=$(cd "$scratch" && bash -c 'source "$1/scripts/common.sh"; levrano_check_format' bash "$source_dir" 2>&1) &&
        fail "the format check passed a badly formatted file"
    [[ "$out" == *"imaging/bad.cpp:1:"* ]] || fail "the format check did not read imaging/bad.cpp: $out"
    # git refusing the checkout (another user's: "dubious ownership") is the same.
    git -C "$scratch" init -q && git -C "$scratch" add imaging/bad.cpp
    mkdir "$scratch/bin" && printf '#!/bin/sh\necho "fatal: detected dubious ownership" >&2\nexit 128\n' >"$scratch/bin/git"
    chmod +x "$scratch/bin/git"
    out=$(cd "$scratch" && PATH="$scratch/bin:$PATH" bash -c 'source "$1/scripts/common.sh"; levrano_source_files "*.cpp"' bash "$source_dir")
    [ "$out" = imaging/bad.cpp ] || fail "listed when git fails: '$out'"
    # No source at all is a failure, not a pass over 0 files.
    rm "$scratch/imaging/bad.cpp"
    out=$(cd "$scratch" && PATH="$scratch/bin:$PATH" bash -c 'source "$1/scripts/common.sh"; levrano_check_format' bash "$source_dir" 2>&1) &&
        fail "the format check passed with no file"
    [[ "$out" == *"no C++ source file found"* ]] || fail "no reason given: $out"
    ;;
tracked-files)
    repo=$scratch/repo
    mkdir -p "$repo/tests/data" "$repo/doc" && cd "$repo" && git init -q
    git config user.email t@example.invalid && git config user.name t
    echo 'int x;' >a.cpp
    head -c 2000000 /dev/zero >tests/data/big.tif
    head -c 2000000 /dev/zero >doc/big.png
    git add -A && git commit -qm base
    checked() { bash -c 'source "$1/scripts/common.sh"; levrano_check_repository' bash "$source_dir" 2>&1; }
    out=$(checked) || fail "a clean repository failed: $out"
    rows=(
        "big file|head -c 1048577 /dev/zero >out.dng|over 1 MB"
        "dash name|echo x >./--help|begins with '-'"
        "dash name in a folder|echo x >doc/-o|begins with '-'"
        "work folder path|echo 'see /wor''k/main/x' >notes.md|name a folder"
        "home folder path|echo '/roo''t/Pictures/a.tif' >notes.md|name a folder"
        "checkout path|echo \"\$(pwd -P)/a.cpp\" >notes.md|name a folder"
    )
    for row in "${rows[@]}"; do
        IFS='|' read -r name make expect <<<"$row"
        git reset -q --hard && git clean -qfdx
        eval "$make"
        git add -A
        out=$(checked) && fail "$name: the check passed"
        [[ "$out" == *"$expect"* ]] || fail "$name: '$expect' not in: $out"
    done
    ;;
arguments)
    cd "$scratch"
    programs=("$@")
    for script in scripts/run scripts/test scripts/fuzz bench/compare-report bench/compare-zones \
        bench/compare-formats bench/compare-jobs bench/compare-sheet bench/compare-raw bench/startup \
        scripts/package tests/desktop_files_check.sh tests/no_terminal_check.sh tests/scripts_check.sh \
        tests/package_install_check.sh; do
        programs+=("$source_dir/$script")
    done
    programs+=("python3 $source_dir/tests/data/make_bad_files.py")
    for program in "${programs[@]}"; do
        for help in --help -h; do
            out=$($program $help 2>&1) || fail "$program $help: exit status $?"
            [[ "$out" == *usage* ]] || fail "$program $help prints no usage: $out"
        done
        for option in --bogus -x --hel; do
            # Given as the only argument and after an operand, as the 48 MB "--help" was made.
            for arguments in "$option" "out.file $option"; do
                $program $arguments >/dev/null 2>&1 && fail "$program $arguments: accepted"
            done
        done
        leftovers=$(ls -A)
        [ -z "$leftovers" ] || fail "$program left files behind: $leftovers"
    done
    ;;
*)
    echo "unknown check: $check" >&2
    exit 2
    ;;
esac
echo "passed: $check"
