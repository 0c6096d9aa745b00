#!/usr/bin/env bash
# Builds what the threaded Apache server runs: a thread-safe PHP with the Apache module (cached
# outside the clone, see php-zts/build-php.sh) and the tallowcask extension built against it.
#
#   apache/build.sh [debug|release|asan] [OUTDIR]     (default: debug, build/apache[-release|-asan])
#
# OUTDIR gets ext/tallowcask.so and php-prefix, a file naming the PHP prefix (its module is
# PREFIX/lib/libphp.so). asan builds PHP and the extension under AddressSanitizer; neither names
# the sanitizer's runtime (libtool links them without it) and Debian's httpd is not instrumented,
# so OUTDIR also gets preload, naming the compiler's runtime, which apache/server.sh preloads
# into httpd. Prints the PHP prefix on its last
# line. Environment: JOBS, TALLOWCASK_CACHE.
set -euo pipefail
trap 'echo "tallowcask: apache/build.sh: the step at line $LINENO failed (exit $?); its output is above" >&2' ERR

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
cxxflags=
case ${1:-debug} in
  debug) flavour=apache default_out=$root/build/apache ;;
  release) flavour=apache-release default_out=$root/build/apache-release ;;
  asan) flavour=apache-asan default_out=$root/build/apache-asan
    cxxflags="-O2 -g -fsanitize=address -fno-omit-frame-pointer" ;;
  *) echo "tallowcask: usage: apache/build.sh [debug|release|asan] [OUTDIR]" >&2; exit 2 ;;
esac
out=${2:-$default_out}
command -v apache2 >/dev/null || [ -x /usr/sbin/apache2 ] ||
  { echo "tallowcask: apache/build.sh: Apache httpd is not installed: run tools/install-deps.sh" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)

prefix=$(bash "$root/php-zts/build-php.sh" "$flavour" | tail -n 1)
JOBS=${JOBS:-$(nproc)} CXXFLAGS=${cxxflags:-${CXXFLAGS:-}} \
  bash "$root/tools/build-php-ext.sh" "$prefix/bin/php-config" "$out/ext" >/dev/null
echo "$prefix" >"$out/php-prefix"
rm -f "$out/preload"
if [ -n "$cxxflags" ]; then
  runtime=$(readlink -f "$(cc -print-file-name=libasan.so)")
  [ -f "$runtime" ] || { echo "tallowcask: apache/build.sh: cc has no AddressSanitizer runtime (libasan.so): install the compiler's libasan (build-essential brings it)" >&2; exit 1; }
  echo "$runtime" >"$out/preload"
fi
echo "$prefix"
