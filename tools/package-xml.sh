#!/usr/bin/env bash
# Writes package.xml, the description `pecl package` makes the PECL tarball from: the version
# from php/php_tallowcask.h (the one place it is set), and every file a build from the tarball
# needs (config.m4, the sources of the folders config.m4 names, their headers, the .phpt tests).
# The release date stays as package.xml has it unless the version changes (then: today).
#
#   tools/package-xml.sh           rewrites package.xml
#   tools/package-xml.sh --check   says whether package.xml is up to date (exit 1 if not)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

version=$(sed -n 's/^#define PHP_TALLOWCASK_VERSION "\(.*\)"$/\1/p' php/php_tallowcask.h)
[ -n "$version" ] || { echo "tallowcask: no PHP_TALLOWCASK_VERSION in php/php_tallowcask.h" >&2; exit 1; }
old_version=$( [ -f package.xml ] && sed -n '/<version>/,/<\/version>/s/.*<release>\(.*\)<\/release>.*/\1/p' package.xml || true)
old_date=$( [ -f package.xml ] && sed -n 's/^ *<date>\(.*\)<\/date>$/\1/p' package.xml || true)
if [ "$old_version" = "$version" ] && [ -n "$old_date" ]; then date=$old_date; else date=$(date -u +%F); fi

files() {
  echo config.m4 README.md php/Makefile.frag
  for dir in php store shared_store dump port port/posix service journal; do
    if [ -d "$dir" ]; then find "$dir" -maxdepth 1 -type f \( -name '*.h' -o -name '*.cc' \); fi
  done
  find php/tests -maxdepth 1 -type f
}
role() {
  case $1 in
    php/tests/*) echo test ;;
    *.md) echo doc ;;
    *) echo src ;;
  esac
}

generate() {
  cat <<XML
<?xml version="1.0" encoding="UTF-8"?>
<package packagerversion="1.10.13" version="2.0" xmlns="http://pear.php.net/dtd/package-2.0"
  xmlns:tasks="http://pear.php.net/dtd/tasks-1.0" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
  xsi:schemaLocation="http://pear.php.net/dtd/tasks-1.0 http://pear.php.net/dtd/tasks-1.0.xsd http://pear.php.net/dtd/package-2.0 http://pear.php.net/dtd/package-2.0.xsd">
 <!-- Written by tools/package-xml.sh: change that, or php/php_tallowcask.h for the version. -->
 <name>tallowcask</name>
 <channel>pecl.php.net</channel>
 <summary>In-memory session save handler shared by every request thread</summary>
 <description>The session save handler "tallowcask" keeps every session in one sharded,
reference-counted store in the memory of the server process, shared by all its request threads,
and carries it across restarts in a dump file named by tallowcask.save_path.</description>
 <lead>
  <name>tallowcask maintainers</name>
  <user>tallowcask</user>
  <email>maintainers@tallowcask.invalid</email>
  <active>yes</active>
 </lead>
 <date>$date</date>
 <version>
  <release>$version</release>
  <api>$version</api>
 </version>
 <stability>
  <release>beta</release>
  <api>beta</api>
 </stability>
 <license>proprietary</license>
 <notes>See README.md.</notes>
 <contents>
  <dir name="/">
XML
  files | tr ' ' '\n' | sort | while read -r f; do
    echo "   <file name=\"$f\" role=\"$(role "$f")\"/>"
  done
  cat <<XML
  </dir>
 </contents>
 <dependencies>
  <required>
   <php>
    <min>8.2.0</min>
   </php>
   <pearinstaller>
    <min>1.10.0</min>
   </pearinstaller>
   <extension>
    <name>session</name>
   </extension>
  </required>
 </dependencies>
 <providesextension>tallowcask</providesextension>
 <extsrcrelease/>
</package>
XML
}

if [ "${1:-}" = --check ]; then
  if ! diff -u package.xml <(generate) >&2; then
    echo "tallowcask: package.xml is out of date: run tools/package-xml.sh and commit it" >&2
    exit 1
  fi
  echo "package.xml is up to date (version $version)"
else
  generate >package.xml.new && mv package.xml.new package.xml
  echo "wrote package.xml (version $version)"
fi
