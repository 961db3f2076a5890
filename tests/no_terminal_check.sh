#!/bin/sh
# The command-line tests on a machine where no pseudo-terminal can be opened (a chroot without
# /dev/pts): the progress-line test must skip and say why, not fail. A private mount namespace
# hides the terminals from the tests alone where they exist; without one (not root, no unshare)
# this skips.
# usage: tests/no_terminal_check.sh TESTS_CLI
set -u
case "${1:-}" in -h | --help) echo "usage: $0 TESTS_CLI"; exit 0 ;; esac
case "$#:${1:-}" in 1:-* | [!1]:*) echo "usage: $0 TESTS_CLI" >&2; exit 2 ;; esac
skipped_with_reason() {
    echo "$1" | grep -q '\[  SKIPPED \]' || { echo "the progress-line test did not skip"; exit 1; }
    echo "$1" | grep -q 'no pseudo-terminal' || { echo "the skip gives no reason"; exit 1; }
}
# Already a machine without terminals: the test itself must skip.
if ! python3 -c 'import os; os.openpty()' 2>/dev/null && ! script -qc true /dev/null 2>/dev/null; then
    out=$("$1" --gtest_filter="*ProgressLine*" 2>&1)
    status=$?
    echo "$out"
    [ $status -eq 0 ] || { echo "the tests failed without pseudo-terminals"; exit 1; }
    skipped_with_reason "$out"
    exit 0
fi
if ! unshare -m true 2>/dev/null; then
    echo "skipped: no private mount namespace (needs root and unshare from util-linux)"
    exit 77
fi
out=$(unshare -m sh -c '
    if [ -e /dev/ptmx ]; then mount --bind /dev/null /dev/ptmx || exit 77; fi
    if [ -d /dev/pts ]; then mount -t tmpfs none /dev/pts || exit 77; fi
    exec "$1" --gtest_filter="*ProgressLine*"' sh "$1" 2>&1)
status=$?
echo "$out"
if [ $status -eq 77 ]; then
    echo "skipped: the terminals cannot be hidden in a mount namespace here"
    exit 77
fi
[ $status -eq 0 ] || { echo "the tests failed without pseudo-terminals"; exit 1; }
skipped_with_reason "$out"
