#!/usr/bin/env bash
# Checks in a bare Debian 12 root (debootstrap, minbase) what a newcomer
# meets, and prints the figures the README quotes:
#   - how many packages each .deb pulls in when installed alone
#     (apt-get install -s), and how large they are;
#   - that the README's plain configure, build and install succeed with
#     the listed prerequisites only (--build).
# Slow (a Debian root from the network, a whole build): run by hand as
# root, not by the suite.
#   tests/install/clean_root.sh <dir of .deb files> [--build]
# The root is kept in $SMPP_CLEAN_ROOT (default /tmp/smpp-clean-root) and
# made once; the build runs in a copy of it.
set -euo pipefail
debs=$(readlink -f "$1")
build=${2:-}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
root=${SMPP_CLEAN_ROOT:-/tmp/smpp-clean-root}
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root" >&2; exit 77; }
command -v debootstrap >/dev/null || { echo "skipped: no debootstrap" >&2; exit 77; }

if [ ! -x "$root/usr/bin/apt-get" ]; then
  debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian >"$root.log" 2>&1 ||
    { tail "$root.log" >&2; exit 1; }
fi
chroot "$root" apt-get update -qq
mkdir -p "$root/debs"
rm -f "$root"/debs/*.deb
cp "$debs"/*.deb "$root/debs/"

# Package count and download size of each .deb installed alone.
for deb in "$root"/debs/*.deb; do
  name=$(dpkg-deb -f "$deb" Package)
  plan=$(chroot "$root" apt-get install -s --no-install-recommends "/debs/${deb##*/}" 2>/dev/null)
  count=$(grep -c '^Inst ' <<<"$plan")
  size=$(chroot "$root" apt-get install --no-install-recommends --print-uris -qq \
    "/debs/${deb##*/}" 2>/dev/null | awk '{ s += $3 } END { printf "%.0f", s / 1048576 }')
  echo "$name: $count packages, ${size} MB to download"
done

[ "$build" = "--build" ] || exit 0
# In a copy, so that the bare root keeps giving the counts above.
rm -rf "$root-build"
cp -a "$root" "$root-build"
root=$root-build
# The README's prerequisites, then its plain configure, build and install.
prereq=$(sed -n 's/^apt-get install -y \(.*\)$/\1/p' "$source_dir/README.md" | head -n 1)
[ -n "$prereq" ] || { echo "FAIL: no prerequisites line in README.md" >&2; exit 1; }
chroot "$root" sh -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $prereq" >/dev/null
rm -rf "$root/src"
mkdir -p "$root/src"
git -C "$source_dir" archive HEAD | tar -x -C "$root/src"
chroot "$root" sh -c 'cd /src && cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF &&
  cmake --build build && cmake --install build --prefix /opt/smpp' >"$root.build.log" 2>&1 ||
  { tail -30 "$root.build.log" >&2; echo "FAIL: the README's install" >&2; exit 1; }
echo "ok: the README's configure, build and install with: $prereq"
