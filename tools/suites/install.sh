#!/usr/bin/env bash
# The ways a user builds and installs the extension, each from a clean copy of the checkout,
# none touching the system (the routes that install for real are in the suite "system"):
# config.m4 lists every source; the version is the same everywhere; phpize && ./configure &&
# make && make test && make install (into a scratch root) from the checkout and from the PECL
# tarball that `pecl package` makes of package.xml, each ending with php --ri tallowcask and
# sessions served by php -S with the machine's php.ini files; the Debian package builds and
# holds what it should; a plain `cmake -DCMAKE_BUILD_TYPE=Release` for Windows without the tests
# configures (that build, with the tests, is the suite "windows"; the native one is "native").
source "$(dirname "$0")/common.sh"
start_checks "$root/build/install"
version=$(ext_version)
ext_dir=$(php-config --extension-dir)

# What `php --ri tallowcask` and phpversion() say of the extension at SO, with the machine's
# php.ini files, must be $version.
reports_version() {  # reports_version SO
  local ri
  ri=$(php -d "extension=$1" --ri tallowcask) || return 1
  echo "$ri"
  grep -qx "Version => $version" <<<"$ri" &&
    [ "$(php -d "extension=$1" -r 'echo phpversion("tallowcask");')" = "$version" ]
}

versions_agree() {
  echo "php_tallowcask.h: $version"
  local changelog
  changelog=$(sed -n '1s/^[^ ]* (\([^)-]*\)\(-[^)]*\)\?).*/\1/p' "$root/debian/changelog")
  echo "debian/changelog: $changelog"
  local package_xml
  package_xml=$(sed -n '/<version>/,/<\/version>/s/.*<release>\(.*\)<\/release>.*/\1/p' "$root/package.xml")
  echo "package.xml: $package_xml"
  [ -n "$version" ] && [ "$changelog" = "$version" ] && [ "$package_xml" = "$version" ]
}

# phpize && ./configure && make && make test && make install, in DIR, as a user would.
phpize_route() {  # phpize_route DIR
  local scratch=$out/scratch-root-$(basename "$1")
  (cd "$1" && phpize && ./configure && make -j"$jobs" &&
    NO_INTERACTION=1 make test | tee make-test.log &&
    ! grep -qE '^Tests failed *: *[1-9]' make-test.log &&
    grep -qE '^Tests passed *: *[1-9]' make-test.log &&
    make install INSTALL_ROOT="$scratch") &&
    [ -f "$scratch$ext_dir/tallowcask.so" ] &&
    reports_version "$scratch$ext_dir/tallowcask.so" &&
    serves_sessions "$scratch$ext_dir/tallowcask.so"
}

# php -S with the machine's own php.ini files and the extension at SO serves sessions.
serves_sessions() {  # serves_sessions SO
  bash "$root/tests/hosts/builtin-server/server_test.sh" --debian-ini "$1" | tee "$out/server-$$.log" &&
    ! grep -q '^FAIL' "$out/server-$$.log" && grep -qx 'server test done' "$out/server-$$.log"
}

checkout_route() {
  bash "$root/tools/copy-checkout.sh" "$out/checkout" && phpize_route "$out/checkout"
}

tarball_route() {
  bash "$root/tools/copy-checkout.sh" "$out/pecl-src" &&
    (cd "$out" && pecl package pecl-src/package.xml) &&
    [ -f "$out/tallowcask-$version.tgz" ] &&
    mkdir "$out/tarball" && tar -xzf "$out/tallowcask-$version.tgz" -C "$out/tarball" &&
    phpize_route "$out/tarball/tallowcask-$version"
}

deb_builds() {
  local deb contents
  # The run's one build, which the host suites and "system" take as well.
  deb=$(project_deb | tail -n 1) || return 1
  [ "$(basename "$deb")" = "php8.2-tallowcask_${version}_amd64.deb" ] || return 1
  contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
  echo "$contents"
  grep -qx ".$ext_dir/tallowcask.so" <<<"$contents" &&
    grep -qx './etc/php/8.2/mods-available/tallowcask.ini' <<<"$contents" &&
    grep -qx '; priority=30' <<<"$(dpkg-deb --fsys-tarfile "$deb" |
      tar -xOf - ./etc/php/8.2/mods-available/tallowcask.ini)" &&
    if [ -f "$root/dumptool/CMakeLists.txt" ]; then grep -qx './usr/bin/tallowcask-dump' <<<"$contents"; fi
}

# A user's plain Release configure.
cmake_configure() {  # cmake_configure NAME [cmake args...]
  local dir=$out/cmake-$1
  shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTALLOWCASK_WERROR=ON "$@"
}

check "config.m4 lists every source" bash "$root/tools/check-ext-sources.sh"
check "one version everywhere" versions_agree
check "package.xml lists every file" bash "$root/tools/package-xml.sh" --check
check "phpize route from the checkout" checkout_route
check "phpize route from the PECL tarball" tarball_route
check "Debian package builds" deb_builds
# (The native Release build is the suite "native"; the Windows one, with its tests, the suite
# "windows", whose objects a build without the tests would compile again: here it is configured.)
if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  check "cmake Release configure for Windows without the tests" cmake_configure windows \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DTALLOWCASK_TESTS=OFF
fi
report install "$passed" "$failed"
[ "$failed" = 0 ]
