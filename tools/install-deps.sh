#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need. Needs root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git curl ca-certificates xz-utils autoconf dpkg-dev libtool
  ccache python3
  clang-14
  libgtest-dev libbenchmark-dev libtbb-dev gnuplot-nox
  php8.2-cli php8.2-dev
  debhelper dh-php fakeroot php-pear chromium
  apache2 apache2-dev php8.2-fpm nginx libapache2-mod-php8.2
  redis-server memcached libmemcached-dev zlib1g-dev wrk gnuplot-nox linux-perf php8.2-apcu php8.2-memcached
  clang libclang-rt-14-dev redis-tools php8.2-redis libhiredis-dev redis-sentinel
  g++-mingw-w64-x86-64-posix wine64
  libxml2-dev libsqlite3-dev libicu-dev libcurl4-openssl-dev libgd-dev libzip-dev libonig-dev
  libsodium-dev libargon2-dev mariadb-server phpmyadmin adminer dokuwiki
)

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then exec sudo "$0" "$@"; fi
  echo "tallowcask: install-deps: installing packages needs root, and there is no sudo: run it as root (it installs ${packages[*]})" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# phpMyAdmin and DokuWiki ask whether to configure a web server and a database: no (the apps
# suite writes its own configuration).
debconf-set-selections <<'EOF'
phpmyadmin phpmyadmin/dbconfig-install boolean false
phpmyadmin phpmyadmin/reconfigure-webserver multiselect
dokuwiki dokuwiki/system/configure-webserver multiselect
dokuwiki dokuwiki/system/restart-webserver boolean false
EOF
apt-get -o DPkg::Lock::Timeout=600 update -qq
apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
