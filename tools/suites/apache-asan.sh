#!/usr/bin/env bash
# The threaded server under AddressSanitizer: Debian's Apache httpd (event MPM, not instrumented,
# the sanitizer's runtime preloaded) with the thread-safe debug PHP module and the extension
# built with -fsanitize=address (apache/build.sh asan; the PHP build is cached outside the clone),
# driven end to end by tests/hosts/apache-event/run.sh on loopback. It fails on any failed test, on
# any sanitizer report a server left in its asan/ folder (apache/server.sh), and on any sanitizer
# or PHP leak line in a server's error log or in the tests' output.
source "$(dirname "$0")/common.sh"
build_apache apache-asan asan || exit 1

# The servers' folders (their docroots among them) are outside the clone: run as root, Apache
# serves as www-data, which cannot enter a clone in a folder only its owner may enter.
servers=$(mktemp -d "${TMPDIR:-/tmp}/tallowcask-apache-asan-XXXXXX")
chmod 755 "$servers"

# run_tests NAME ENV... -- TESTS...: one run of tests/hosts/apache-event/run.sh, its servers kept in
# $servers/NAME for the scan; adds its counts to passed and failed (its SKIP lines,
# in this output, run_counted counts).
run_tests() {
  local name=$1 vars=() line p f rc
  shift
  while [ "$1" != -- ]; do vars+=("$1"); shift; done
  shift
  mkdir -p "$servers/$name"
  env "${vars[@]}" TMPDIR="$servers/$name" APACHE_TESTS_KEEP=1 \
    timeout -k 10 1200 bash "$root/tests/hosts/apache-event/run.sh" "$out" "$@" 2>&1 | tee "$servers/$name.log"
  rc=${PIPESTATUS[0]}
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$servers/$name.log" | tail -n 1)
  read -r p _ f _ <<<"${line:-0 passed, 1 failed}"
  # Stopped, or failed with none of its counted tests failed: one failure more.
  if [ "$rc" != 0 ] && [ "$f" = 0 ]; then f=1; fi
  passed=$((passed + p)) failed=$((failed + f))
}

# Every sanitizer report of every server, and every sanitizer or leak line in the servers' error
# logs and the tests' output (a server's start, stop and PHP's check of its php.ini).
scan() {
  local found
  found=$({
    find "$servers" -path '*/asan/report*' -type f
    grep -lE 'AddressSanitizer|LeakSanitizer|memory leaks? detected|Freeing 0x[0-9a-f]+ \(' \
      "$servers"/*.log "$servers"/*/*/*/error.log 2>/dev/null
  } | sort -u)
  [ -z "$found" ] && return 0
  echo "FAIL sanitizer reports or leaks in:"
  local file
  for file in $found; do
    echo "  $file"
    grep -m 12 -E 'ERROR|SUMMARY|^    #[0-9]|leak|Freeing' "$file" | sed 's/^/    /'
  done
  return 1
}

asan_suite() {
  passed=0 failed=0
  # Every test, with Zend's allocator: PHP's debug build reports what a request leaks.
  run_tests zend-alloc --
  # The churn again with Zend's allocator off: every request allocation is the sanitizer's.
  run_tests malloc USE_ZEND_ALLOC=0 -- churn_of_every_session_call_under_a_cap_with_the_journal
  if scan; then
    passed=$((passed + 1))
    echo "PASS no sanitizer report or leak in any server's logs"
  else
    failed=$((failed + 1))
  fi
  # The servers' folders stay for a look when anything failed.
  if [ "$failed" = 0 ]; then rm -rf "$servers"; else echo "the servers' folders: $servers"; fi
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
}

run_counted apache-asan asan_suite
