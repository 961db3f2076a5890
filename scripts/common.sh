# Shared by scripts/run and scripts/test: Debian 12 packages the build needs, installed when
# missing. Sourced, not run.

LEVRANO_PACKAGES=(
    g++ cmake ninja-build pkg-config git
    qt6-base-dev libgl-dev
    libtiff-dev libjpeg62-turbo-dev libgif-dev
    nlohmann-json3-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    clang-format
    fonts-dejavu-core
    xvfb xauth
    locales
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
        echo "These Debian packages are missing: $missing" >&2
        echo "Install them with:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends $missing" >&2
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
# programs. Generated once (as root); without it those tests skip.
levrano_comma_locale() {
    if locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
        return 0
    fi
    if [ "$(id -u)" -eq 0 ] && command -v localedef >/dev/null; then
        localedef -i de_DE -f UTF-8 de_DE.UTF-8 || echo "note: could not generate de_DE.UTF-8" >&2
    fi
}
