#!/usr/bin/env bash
# Builds the session handlers the benchmark sets beside tallowcask, for the thread-safe PHP of an
# apache/build.sh output: the redis, memcached and APCu extensions from Debian's php-redis,
# php-memcached and php-apcu source packages (fetched like PHP's own, see
# php-zts/debian-source.sh), each with plain options: no extra serializers or compressors.
#
#   apache/build-peers.sh OUTDIR       -> OUTDIR/peers/redis.so, memcached.so, apcu.so
#
# A peer whose source cannot be fetched or built is left out with a line on standard error; the
# others are still built. Each is rebuilt only when its source version changes. Environment: JOBS.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
out=$(cd "${1:?usage: build-peers.sh OUTDIR}" && pwd)
prefix=$(cat "$out/php-prefix") || exit 1
jobs=${JOBS:-$(nproc)}
source "$root/php-zts/debian-source.sh"
debian_source_init || echo "tallowcask: build-peers: the source archive did not answer; using what is cached" >&2
exec 8>"$cache/php-zts-apt.lock"
mkdir -p "$out/peers"

# build_peer NAME PACKAGE CONFIGURE_OPTIONS...: phpize, configure, make in the newest upstream
# folder of the package (Debian's PECL packages carry one per PHP generation).
build_peer() {
  local name=$1 package=$2 version src work dir
  shift 2
  version=$(debian_source_version "$package")
  [ -n "$version" ] || { echo "tallowcask: build-peers: the source archive has no package $package; $name is left out" >&2; return 1; }
  if [ -f "$out/peers/$name.so" ] && [ "$(cat "$out/peers/$name.version" 2>/dev/null)" = "$version" ]; then
    return 0
  fi
  src=$(debian_source_fetch "$package" "$version") ||
    { echo "tallowcask: build-peers: could not fetch $package $version; $name is left out" >&2; return 1; }
  work=$out/peers/$name-build
  rm -rf "$work"
  debian_source_extract "$src" "$work" || return 1
  dir=$(ls -d "$work/$name"-[0-9]* | sort -V | tail -n 1)
  (cd "$dir" && "$prefix/bin/phpize" && ./configure --with-php-config="$prefix/bin/php-config" "$@" &&
    make -j"$jobs") >"$out/peers/$name.log" 2>&1 ||
    { echo "tallowcask: build-peers: $name did not build; see $out/peers/$name.log" >&2; return 1; }
  cp "$dir/modules/$name.so" "$out/peers/$name.so"
  echo "$version" >"$out/peers/$name.version"
  rm -rf "$work"
}

rc=0
build_peer redis php-redis --enable-redis --enable-redis-session || rc=1
build_peer memcached php-memcached --enable-memcached --enable-memcached-session \
  --disable-memcached-sasl || rc=1
build_peer apcu php-apcu --enable-apcu || rc=1
ls "$out/peers"/*.so 2>/dev/null
exit "$rc"
