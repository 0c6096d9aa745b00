#!/usr/bin/env bash
# Builds everything the thread-safe PHP runs need into OUTDIR: the thread-safe PHP itself (cached,
# see build-php.sh), the tallowcask extension built against it (OUTDIR/ext/tallowcask.so) and the
# multi-threaded embed host php-zts/zts_host.c linked with its static library (OUTDIR/zts_host).
#
#   php-zts/build.sh debug|release|tsan|asan OUTDIR
#
# tsan builds all three under ThreadSanitizer, asan under AddressSanitizer.
#
# Prints the PHP prefix on its last line. Environment: JOBS, TALLOWCASK_CACHE (see build-php.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
usage="usage: build.sh debug|release|tsan|asan OUTDIR"
flavour=${1:?$usage}
out=${2:?$usage}
case $flavour in
  tsan) sanitize=-fsanitize=thread ;;
  asan) sanitize="-fsanitize=address -fno-omit-frame-pointer" ;;
  *) sanitize= ;;
esac
mkdir -p "$out"
out=$(cd "$out" && pwd)

prefix=$(bash "$here/build-php.sh" "$flavour" | tail -n 1)
php_config=$prefix/bin/php-config

JOBS=${JOBS:-$(nproc)} CXXFLAGS="-O2 -g $sanitize" \
  bash "$root/tools/build-php-ext.sh" "$php_config" "$out/ext" >/dev/null

# The host is C like PHP's own embedding examples; _GNU_SOURCE as PHP's own build has it.
include_dir=$("$php_config" --include-dir)
cc -std=gnu11 -D_GNU_SOURCE -Wall -Wextra -Werror -g -O2 $sanitize $("$php_config" --includes) \
  -I"$include_dir/sapi/embed" -c "$here/zts_host.c" -o "$out/zts_host.o"
# export-dynamic lets the extension, loaded at run time, find the engine inside the host.
cc -o "$out/zts_host" "$out/zts_host.o" -Wl,--whole-archive "$prefix/lib/libphp.a" \
  -Wl,--no-whole-archive -Wl,--export-dynamic $("$php_config" --libs) -pthread $sanitize
echo "$prefix"
