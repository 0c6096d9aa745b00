#!/usr/bin/env bash
# Sets the extension's version where it lives, PHP_TALLOWCASK_VERSION in php/php_tallowcask.h,
# and carries it to the files that must say the same: package.xml (rewritten, dated today) and
# debian/changelog (a new entry on top). phpversion('tallowcask') and phpinfo show it after a build.
#
#   tools/set-version.sh VERSION [CHANGE]      e.g. tools/set-version.sh 0.2.0 "Journal beside the dump."
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
version=${1:?usage: tools/set-version.sh VERSION [CHANGE]}
change=${2:-New upstream release.}
if ! [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+([a-z]+[0-9]*)?$ ]]; then
  echo "tallowcask: '$version' is not a version such as 1.2.3 or 1.2.3beta1" >&2
  exit 1
fi
cd "$root"
sed -i "s/^#define PHP_TALLOWCASK_VERSION \".*\"$/#define PHP_TALLOWCASK_VERSION \"$version\"/" php/php_tallowcask.h
grep -qx "#define PHP_TALLOWCASK_VERSION \"$version\"" php/php_tallowcask.h
bash tools/package-xml.sh
maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
{
  echo "php-tallowcask ($version) unstable; urgency=medium"
  echo
  echo "  * $change"
  echo
  echo " -- $maintainer  $(date -R)"
  echo
  cat debian/changelog
} >debian/changelog.new
mv debian/changelog.new debian/changelog
echo "version $version: php/php_tallowcask.h, package.xml, debian/changelog"
