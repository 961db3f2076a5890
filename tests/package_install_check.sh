#!/usr/bin/env bash
# Installs the Debian package into a fresh Debian 12 root, as a user would on a new machine
# (`apt-get install ./levrano_*.deb`, which fetches every dependency), then runs both programs
# there. Skips, saying why, where it cannot run: not root, no debootstrap or chroot, no mirror.
#
# usage: tests/package_install_check.sh PACKAGE.deb [IMAGE]
#
# The bootstrapped root and the packages apt downloads are kept in $LEVRANO_TEST_ROOT_CACHE
# (default /var/cache/levrano-test-root), outside the repository, so a second run downloads
# nothing but the package lists; each run installs into a fresh copy of that root. IMAGE
# (default: a small BMP this script writes) is the file `levrano-cli report` reads.
set -euo pipefail
usage="usage: tests/package_install_check.sh PACKAGE.deb [IMAGE]"
case "${1:-}" in -h | --help) echo "$usage"; exit 0 ;; esac
for argument in "$@"; do
    case "$argument" in -*) echo "$usage" >&2; exit 2 ;; esac
done
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "$usage" >&2
    exit 2
fi
package=$1 image=${2:-}
[ -f "$package" ] || { echo "no package at $package" >&2; exit 2; }
source_dir=$(cd "$(dirname "$0")/.." && pwd)

skip() {
    echo "skipped: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "only root can make and enter a Debian root"
command -v debootstrap >/dev/null || skip "debootstrap is missing (Debian package debootstrap)"
command -v chroot >/dev/null || skip "chroot is missing"

cache=${LEVRANO_TEST_ROOT_CACHE:-/var/cache/levrano-test-root}
# The Debian mirror this machine's apt uses, so that the root is made from the same place.
mirror=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p; s/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\)[[:space:]]\+bookworm[[:space:]].*/\2/p' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    grep -v security | head -n 1 || true)

mkdir -p "$cache/archives"
if [ ! -e "$cache/base/.complete" ]; then
    rm -rf "$cache/base"
    echo "bootstrapping Debian 12 into $cache/base (once; later runs reuse it)"
    # shellcheck disable=SC2086
    if ! timeout 900 debootstrap --variant=minbase bookworm "$cache/base" $mirror \
        >"$cache/debootstrap.log" 2>&1; then
        tail -n 5 "$cache/debootstrap.log"
        rm -rf "$cache/base"
        skip "debootstrap could not make a Debian 12 root (no network to the mirror?), see $cache/debootstrap.log"
    fi
    touch "$cache/base/.complete"
fi

root=$(mktemp -d "$cache/root.XXXXXX")
proc_mounted=0
cleanup() {
    if [ "$proc_mounted" = 1 ] && ! umount "$root/proc" 2>/dev/null && ! umount -l "$root/proc"; then
        echo "left $root behind: $root/proc is still mounted" >&2
        return
    fi
    # --one-file-system: never into anything still mounted inside.
    rm -rf --one-file-system "$root"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
cp -a "$cache/base/." "$root/"
# debootstrap made /dev's nodes; some maintainer scripts want /proc, where it can be mounted.
mount -t proc proc "$root/proc" 2>/dev/null && proc_mounted=1
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
# The packages earlier runs downloaded.
cp "$cache/archives/"*.deb "$root/var/cache/apt/archives/" 2>/dev/null || true

# inside SECONDS COMMAND... : runs COMMAND in the new root with a clean environment, for at
# most SECONDS.
inside() {
    local seconds=$1
    shift
    timeout "$seconds" chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        HOME=/root DEBIAN_FRONTEND=noninteractive "$@"
}
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

if ! inside 300 apt-get update -qq >"$root/update.log" 2>&1; then
    cat "$root/update.log"
    skip "apt-get update cannot reach the Debian mirror from the new root"
fi
cp "$package" "$root/tmp/"
deb=$(basename "$package")
echo "apt-get install ./$deb"
inside 900 sh -c "cd /tmp && apt-get install -y -q ./$deb" >"$root/install.log" 2>&1 ||
    { tail -n 30 "$root/install.log"; fail "apt-get install ./$deb"; }
grep -E "^(The following NEW packages|[0-9]+ upgraded)" "$root/install.log" || true
cp -n "$root/var/cache/apt/archives/"*.deb "$cache/archives/" 2>/dev/null || true

# The programs and what they load later: every library of theirs and of Qt's X11 platform
# plugin resolves, and the libraries the HEIF and JPEG XL readers open themselves are there.
for file in /usr/bin/levrano /usr/bin/levrano-cli \
    /usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqxcb.so; do
    [ -e "$root$file" ] || fail "$file is not installed"
    missing=$(inside 60 ldd "$file" | grep "not found" || true)
    [ -z "$missing" ] || fail "$file lacks libraries: $missing"
done

version=$(inside 60 levrano --version) || fail "levrano --version"
echo "$version"
[[ "$version" == "levrano "[0-9]* ]] || fail "levrano --version printed: $version"

if [ -n "$image" ]; then
    cp "$image" "$root/tmp/image"
else
    # A 2x1 24-bit BMP, one black and one white pixel.
    printf 'BM\x3e\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00\x28\x00\x00\x00\x02\x00\x00\x00\x01\x00\x00\x00\x01\x00\x18\x00\x00\x00\x00\x00\x08\x00\x00\x00\x13\x0b\x00\x00\x13\x0b\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\xff\x00\x00' \
        >"$root/tmp/image"
fi
report=$(inside 60 levrano-cli report /tmp/image) || fail "levrano-cli report: $report"
echo "$report" | head -n 3
[[ "$report" == *"Total pixels:"* ]] || fail "levrano-cli report printed no report: $report"

# A cut HEIF and JPEG XL reach their libraries, which explain what is wrong; a missing library
# would be named instead.
for bad in heif_truncated.heic jxl_truncated.jxl; do
    cp "$source_dir/tests/data/bad/$bad" "$root/tmp/"
    message=$(inside 60 levrano-cli report "/tmp/$bad" 2>&1) && fail "levrano-cli report accepted $bad"
    [[ "$message" == *truncated* && "$message" != *"cannot be loaded"* ]] ||
        fail "levrano-cli report /tmp/$bad: $message"
done
echo "passed: the package installs into a fresh Debian 12 and both programs run"
