# Shared by scripts/run and scripts/test: the Debian 12 packages they need, installed when
# missing. Sourced, not run.

# What building and running the two programs need.
LEVRANO_PACKAGES=(
    g++ cmake ninja-build pkg-config git
    qt6-base-dev libgl-dev
    libtiff-dev libjpeg62-turbo-dev libgif-dev
    nlohmann-json3-dev
    libraw-dev libpng-dev libheif-dev libjxl-dev libwebp-dev
    fonts-dejavu-core
)

# What the tests need besides: the test and benchmark libraries, the format check, a virtual
# X server, the decimal-comma locale and the metainfo validator.
LEVRANO_TEST_PACKAGES=(
    libgtest-dev libgmock-dev libbenchmark-dev
    clang-format
    xvfb xauth
    locales
    appstream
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

# levrano_install_packages PKG... : installs the missing ones, as root directly; otherwise prints
# the exact command to run and stops.
levrano_install_packages() {
    local missing
    missing=$(levrano_missing_packages "$@")
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        local install="apt-get install -y --no-install-recommends $missing"
        echo "These Debian packages are missing: $missing" >&2
        echo "Install them with:" >&2
        if command -v sudo >/dev/null; then
            echo "  sudo apt-get update && sudo $install" >&2
        else
            # A minimal Debian has no sudo; su asks for root's password.
            echo "  su -c 'apt-get update && $install'" >&2
        fi
        echo "then run this script again." >&2
        exit 1
    fi
    echo "Installing: $missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing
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
    if locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
        return 0
    fi
    local why=""
    if [ "$(id -u)" -ne 0 ]; then
        why="only root can make it (run this script as root once)"
    elif ! command -v localedef >/dev/null; then
        why="localedef is missing (Debian package locales)"
    elif ! localedef -i de_DE -f UTF-8 de_DE.UTF-8; then
        why="localedef failed"
    fi
    if [ -n "$why" ]; then
        echo "note: the decimal-comma locale de_DE.UTF-8 could not be made: $why;" \
            "the tests of the comma decimal mark will be skipped" >&2
    fi
}
