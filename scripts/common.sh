# Shared by scripts/run and scripts/test: the Debian 12 packages they need, installed when
# missing. Sourced, not run.

# What building and running the two programs need (rsvg-convert, of librsvg2-bin, renders the
# icon at each size).
LEVRANO_PACKAGES=(
    g++ cmake ninja-build pkg-config git
    qt6-base-dev libgl-dev
    libtiff-dev libjpeg62-turbo-dev libgif-dev
    nlohmann-json3-dev
    libraw-dev libpng-dev zlib1g-dev libdeflate-dev libheif-dev libjxl-dev libwebp-dev
    fonts-dejavu-core
    librsvg2-bin
)

# What scripts/package needs besides to make the Debian package: Debian's build flags and
# dpkg-shlibdeps (dpkg-dev), and `file`, through which cpack finds the programs to strip and to
# list the libraries of.
LEVRANO_PACKAGING_PACKAGES=(dpkg-dev file)

# What the tests need besides: the test and benchmark libraries, the format check, a virtual
# X server and the X client library with which the drop test plays a file manager, the
# decimal-comma locale, a second GIF decoder (Pillow), and the tools that check
# the installed desktop files as a desktop reads them: the metainfo and desktop entry
# validators, the MIME database, man and bash's completion; lintian, which checks the Debian
# package, and debootstrap, which makes the fresh Debian 12 it is installed into; chromium, in
# which the contact sheet's test loads the page.
LEVRANO_TEST_PACKAGES=(
    libgtest-dev libgmock-dev libbenchmark-dev
    clang-format clang-tidy
    xvfb xauth libxcb1-dev
    locales
    python3 python3-pil
    appstream desktop-file-utils shared-mime-info man-db bash-completion
    lintian debootstrap
    chromium
)

levrano_missing_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    echo "${missing[@]}"
}

# Whether the decimal-comma locale the tests use is there.
levrano_has_comma_locale() {
    locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'
}
LEVRANO_COMMA_LOCALE_STEP="localedef -i de_DE -f UTF-8 de_DE.UTF-8"

# levrano_install_packages PKG... : installs the missing ones, as root directly; otherwise prints
# the exact line to run as root and stops. With LEVRANO_WANTS_COMMA_LOCALE=1 that line makes the
# decimal-comma locale too, so that one line is all a non-root user needs.
levrano_install_packages() {
    local missing
    missing=$(levrano_missing_packages "$@")
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        local steps="apt-get update && apt-get install -y --no-install-recommends $missing"
        if [ "${LEVRANO_WANTS_COMMA_LOCALE:-0}" = 1 ] && ! levrano_has_comma_locale; then
            steps+=" && $LEVRANO_COMMA_LOCALE_STEP"
        fi
        echo "These Debian packages are missing: $missing" >&2
        echo "Install them with:" >&2
        echo "  $(levrano_as_root "$steps")" >&2
        echo "then run this script again." >&2
        exit 1
    fi
    echo "Installing: $missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing
}

# levrano_as_root STEPS : the line that runs the shell STEPS as root, with sudo where there is
# one; a minimal Debian has no sudo, and su asks for root's password.
levrano_as_root() {
    if command -v sudo >/dev/null; then
        echo "sudo sh -c '$1'"
    else
        echo "su -c '$1'"
    fi
}

# LEVRANO_JOBS overrides the number of parallel build and test jobs (default: the processors).
levrano_jobs() {
    if [ -n "${LEVRANO_JOBS:-}" ]; then
        echo "$LEVRANO_JOBS"
    else
        nproc 2>/dev/null || echo 2
    fi
}

# A locale that writes decimals with a comma, so the tests can check the decimal mark of both
# programs. Generated once (as root); without it those tests skip, and this says why.
levrano_comma_locale() {
    levrano_has_comma_locale && return 0
    local why=""
    if [ "$(id -u)" -ne 0 ]; then
        why="only root can make it: $(levrano_as_root "$LEVRANO_COMMA_LOCALE_STEP")"
    elif ! command -v localedef >/dev/null; then
        why="localedef is missing (Debian package locales)"
    elif ! $LEVRANO_COMMA_LOCALE_STEP; then
        why="localedef failed"
    fi
    if [ -n "$why" ]; then
        echo "note: the decimal-comma locale de_DE.UTF-8 could not be made: $why;" \
            "the tests of the comma decimal mark will be skipped" >&2
    fi
}

# levrano_source_files PATTERN... : the project's files whose names match the shell patterns,
# from git where it answers, otherwise (a tarball, or git refusing a checkout that belongs to
# another user) from the folder itself, build folders left out.
levrano_source_files() {
    local listed
    if listed=$(git ls-files -- "$@" 2>/dev/null); then
        [ -n "$listed" ] && printf '%s\n' "$listed"
        return 0
    fi
    local names=() pattern
    for pattern in "$@"; do
        [ ${#names[@]} -eq 0 ] || names+=(-o)
        names+=(-name "$pattern")
    done
    find . \( -path ./.git -o -path './build' -o -path './build-*' \) -prune -o -type f \
        \( "${names[@]}" \) -print | sed 's|^\./||' | LC_ALL=C sort
}

# The format check over every C++ file; finding none means the listing failed, not that all is
# well.
levrano_check_format() {
    local sources=()
    mapfile -t sources < <(levrano_source_files '*.cpp' '*.h')
    if [ "${#sources[@]}" -eq 0 ]; then
        echo "format check: no C++ source file found in $PWD" >&2
        return 1
    fi
    echo "${#sources[@]} files"
    clang-format --dry-run --Werror "${sources[@]}"
}

# levrano_check_tidy BUILD_DIR JOBS : clang-tidy (.clang-tidy at the root) over the programs'
# sources, compiled as BUILD_DIR's compile_commands.json says, JOBS files at a time; any finding
# fails. All of them take about seven minutes on two cores; LEVRANO_TIDY_CHANGED=1 checks only
# the sources changed since the merge base with main (with a header, the source of its name).
levrano_check_tidy() {
    local build=$1 jobs=$2 sources=() base
    mapfile -t sources < <(levrano_source_files '*.cpp' |
        grep -E '^(util|imaging|analysis|plot|zones|app|cli)/')
    if [ "${#sources[@]}" -eq 0 ]; then
        echo "clang-tidy: no C++ source file found in $PWD" >&2
        return 1
    fi
    if [ "${LEVRANO_TIDY_CHANGED:-0}" = 1 ]; then
        base=$(git merge-base HEAD main) || { echo "clang-tidy: no merge base with main" >&2; return 1; }
        local changed
        changed=$(git diff --name-only "$base" -- '*.cpp' '*.h' | sed 's/\.h$/.cpp/')
        mapfile -t sources < <(printf '%s\n' "${sources[@]}" | grep -Fxf <(echo "$changed") || true)
    fi
    echo "${#sources[@]} files"
    [ "${#sources[@]}" -gt 0 ] || return 0
    # Each file's count of findings in system headers (never shown) is noise.
    printf '%s\0' "${sources[@]}" |
        xargs -0 -P "$jobs" -n 1 clang-tidy -p "$build" --quiet --warnings-as-errors='*' \
            2> >(grep -v '^[0-9]* warnings\? generated\.$' >&2)
}

# Only sources, small fixtures and docs are kept: no file over 1 MB outside tests/data/ and doc/,
# no file whose name begins with "-" (a tool's output named after a mistyped option), and no path
# of the machine the work was done on.
levrano_check_repository() {
    local files=() problems=0 big dash paths
    mapfile -t files < <(levrano_source_files '*')
    [ "${#files[@]}" -gt 0 ] || { echo "repository check: no file found in $PWD" >&2; return 1; }
    big=$(printf '%s\0' "${files[@]}" | xargs -0 stat -c '%s %n' -- |
        awk '$1 > 1048576 {sub(/^[0-9]+ /, ""); print}' | grep -v '^tests/data/\|^doc/' || true)
    dash=$(printf '%s\n' "${files[@]}" | grep -E '(^|/)-' || true)
    # The work and home folders of this machine and of the one the project is built on.
    local machine=("/wor""k/" "/roo""t/" "$(pwd -P)/")
    [ -n "${HOME:-}" ] && [ "$HOME" != / ] && machine+=("${HOME%/}/")
    local grep_args=() folder
    for folder in "${machine[@]}"; do
        grep_args+=(-e "$folder")
    done
    paths=$(printf '%s\0' "${files[@]}" | xargs -0 grep -l -a -F "${grep_args[@]}" -- || true)
    if [ -n "$big" ]; then
        echo "tracked files over 1 MB outside tests/data/ and doc/ (generated output?):" >&2
        echo "$big" >&2
        problems=1
    fi
    if [ -n "$dash" ]; then
        echo "tracked files whose name begins with '-' (a tool's output named after an option?):" >&2
        echo "$dash" >&2
        problems=1
    fi
    if [ -n "$paths" ]; then
        echo "files that name a folder of this machine (${machine[*]}):" >&2
        echo "$paths" >&2
        problems=1
    fi
    return $problems
}

# levrano_script_arguments USAGE ARG... : for the project's scripts, which take no options:
# --help and -h print USAGE and end the script; any other argument that begins with "-" is
# refused with USAGE, before anything is installed or built.
levrano_script_arguments() {
    local usage=$1 argument
    shift
    for argument in "$@"; do
        case "$argument" in
        -h | --help)
            echo "$usage"
            exit 0
            ;;
        esac
    done
    for argument in "$@"; do
        case "$argument" in
        -*)
            echo "$(basename "$0"): unknown option: $argument" >&2
            echo "$usage" >&2
            exit 2
            ;;
        esac
    done
}

# levrano_header_usage SCRIPT : the comment block at the top of SCRIPT (after "#!"), its usage.
levrano_header_usage() {
    sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$1"
}
