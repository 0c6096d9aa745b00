#!/usr/bin/env bash
# Builds the Debian package php8.2-tallowcask (debian/) with dpkg-buildpackage, in a copy of the
# checkout's files under OUTDIR/src (tools/copy-checkout.sh) so that nothing is generated in the checkout, and prints the
# path of the .deb (OUTDIR/php8.2-tallowcask_VERSION_ARCH.deb) as its last line.
#
#   tools/build-deb.sh [OUTDIR]          (default OUTDIR: build/deb)
#
# Needs debhelper, dh-php, php8.2-dev, cmake and fakeroot (tools/install-deps.sh installs them).
# Install the result with `sudo apt-get install ./php8.2-tallowcask_*.deb`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/deb}
mkdir -p "$out"
out=$(cd "$out" && pwd)
src=$out/src
rm -rf "$src" "$out"/*.deb "$out"/*.buildinfo "$out"/*.changes
bash "$root/tools/copy-checkout.sh" "$src"

log=$out/build.log
if ! (cd "$src" && dpkg-buildpackage -us -uc -b -j"${JOBS:-4}") >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "tallowcask: build-deb: the Debian package did not build (its last lines above); the whole log is $log" >&2
  exit 1
fi
deb=$(ls "$out"/php8.2-tallowcask_*.deb)
echo "$deb"
