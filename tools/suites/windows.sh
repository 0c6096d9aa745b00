#!/usr/bin/env bash
# The GoogleTest suite built for Windows x64 with mingw-w64 and run under Wine, headless, in the
# build a Windows user makes, `cmake -DCMAKE_BUILD_TYPE=Release` (here with warnings as errors).
# Also checks that the module DLL exports get_module under its plain C name (counted as a test).
source "$(dirname "$0")/common.sh"
dir=$root/build/windows
# The wine64 package alone has no wine or wineserver on PATH (those come with the optional
# wrapper package), so both are run from its own folder.
wine64=${TALLOWCASK_WINE64:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine64")/wineserver64
[ -x "$wineserver" ] || wineserver=wineserver
objdump=x86_64-w64-mingw32-objdump
ms() { echo $(($(date +%s%N) / 1000000)); }

cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release "${ccache_launcher[@]}" \
  -DTALLOWCASK_WINE64="$wine64" -DTALLOWCASK_WERROR=ON -DTALLOWCASK_TEST_TIMEOUT=240 >/dev/null &&
  cmake --build "$dir" -j "$jobs" || { report windows 0 1; exit 1; }

# A fresh prefix per run. The server is started here, detached from every pipe: one started by
# the first test under ctest would hold that test's output open, and one holding this script's
# output would keep CI waiting after the suite ends.
export WINEPREFIX=$dir/wineprefix WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX" "$dir/ctest.log"
mkdir -p "$WINEPREFIX"
trap '"$wineserver" -k </dev/null >/dev/null 2>&1' EXIT
start=$(ms)
"$wineserver" -p </dev/null >/dev/null 2>&1
"$wine64" wineboot --init </dev/null >"$dir/wineboot.log" 2>&1 || {
  echo "tallowcask: windows: wineboot failed, so no Windows test can run; why is in $dir/wineboot.log"
  report windows 0 1
  exit 1
}
# A crashing program prints its backtrace and ends, instead of waiting on a crash dialog that
# no one can see.
"$wine64" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
  </dev/null >>"$dir/wineboot.log" 2>&1
echo "windows: prefix ready in $(($(ms) - start)) ms"

start=$(ms)
(cd "$dir" && ctest -j "$jobs" --output-on-failure --output-junit "$junit_parts/ctest.xml" </dev/null 2>&1 | tee "$dir/ctest.log")
ctest_rc=$?
echo "windows: ctest ran in $(($(ms) - start)) ms"
# On a loaded machine Wine now and then fails to start a program (exit 1, no output at all, in
# a test or in the discovery of a program's tests). The run is then repeated once, whole, and
# its result counts; the first run's failures stay in the log, named.
if [ "$ctest_rc" != 0 ]; then
  mv "$dir/ctest.log" "$dir/ctest-first.log"
  echo "windows: the first run failed; failed there:"
  grep -E '^\s+[0-9]+ - |Error running test executable' "$dir/ctest-first.log" | sed 's/^/  /'
  echo "windows: running every test once more"
  start=$(ms)
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --output-junit "$junit_parts/ctest.xml" </dev/null 2>&1 | tee "$dir/ctest.log")
  ctest_rc=$?
  echo "windows: the second run took $(($(ms) - start)) ms"
fi

# get_module must be the DLL's one export, under its plain C name: no C++ mangling, no @N
# suffix, and none of the core's symbols (which the linker exports when nothing is marked).
export_passed=0 export_failed=0
if [ -f "$root/php56/CMakeLists.txt" ]; then
  dll=$dir/bin/tallowcask.dll
  exports=$([ -f "$dll" ] && "$objdump" -p "$dll" |
    sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -nE 's/^[[:space:]]*\[ *[0-9]+\] //p')
  if [ "$exports" = get_module ]; then
    export_passed=1
    echo "windows: $dll exports get_module alone"
  else
    export_failed=1
    echo "windows: $dll: want get_module as its one export, found: ${exports:-none}"
  fi
fi

report_ctest windows "$dir/ctest.log" >/dev/null
# (The export check joins the JUnit file after ctest's own counts are taken.)
[ "$export_passed" = 0 ] || junit_case passed "tallowcask.dll exports get_module alone"
[ "$export_failed" = 0 ] || junit_case failed "tallowcask.dll exports get_module alone" \
  "found: ${exports:-none}"
read -r passed failed skipped <"$results/windows.count"
# ctest failing with every counted test passed (it ran none, or died) is still a failure.
if [ "$ctest_rc" != 0 ] && [ "$failed" = 0 ]; then failed=1; fi
report windows $((passed + export_passed)) $((failed + export_failed)) "$skipped"
[ $((failed + export_failed)) = 0 ]
