#!/usr/bin/env bash
# Builds what the threaded Apache server runs: a thread-safe PHP with the Apache module (cached
# outside the clone, see php-zts/build-php.sh) and the tallowcask extension built against it.
#
#   apache/build.sh [debug|release] [OUTDIR]     (default: debug, build/apache[-release])
#
# OUTDIR gets ext/tallowcask.so and php-prefix, a file naming the PHP prefix (its module is
# PREFIX/lib/libphp.so). Prints the PHP prefix on its last line. Environment: JOBS,
# TALLOWCASK_CACHE.
set -euo pipefail
trap 'echo "tallowcask: apache/build.sh: the step at line $LINENO failed (exit $?); its output is above" >&2' ERR

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
case ${1:-debug} in
  debug) flavour=apache default_out=$root/build/apache ;;
  release) flavour=apache-release default_out=$root/build/apache-release ;;
  *) echo "tallowcask: usage: apache/build.sh [debug|release] [OUTDIR]" >&2; exit 2 ;;
esac
out=${2:-$default_out}
command -v apache2 >/dev/null || [ -x /usr/sbin/apache2 ] ||
  { echo "tallowcask: apache/build.sh: Apache httpd is not installed: run tools/install-deps.sh" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)

prefix=$(bash "$root/php-zts/build-php.sh" "$flavour" | tail -n 1)
JOBS=${JOBS:-$(nproc)} bash "$root/tools/build-php-ext.sh" "$prefix/bin/php-config" "$out/ext" >/dev/null
echo "$prefix" >"$out/php-prefix"
echo "$prefix"
