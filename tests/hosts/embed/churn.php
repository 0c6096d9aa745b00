<?php
// A long run of every session call the tallowcask handler serves, for the leak check under
// AddressSanitizer (php-zts/asan-test.sh): each round starts a new session, writes it,
// regenerates its id (dropping or keeping the old session), closes, opens it again by id and
// checks what it reads, then destroys or keeps it; lazy writes, read_and_close, session_reset,
// session_abort, refused and unknown ids under strict mode and session_gc() come round too.
//
//   php churn.php ROUNDS [STATE]
//
// Without STATE every session is removed at the end (half destroyed, the rest by gc), and the
// store must then be empty. With STATE (a file) the run first checks and removes the sessions a
// previous run listed there, if any, and then lists the sessions it keeps: a second run over the
// same save_path finds them after a restart. With TALLOWCASK_CHURN_SHARED=1 in the environment
// another process churns the same save_path at the same time: the store then also holds (and
// takes in from the journal) that process's sessions, so only this run's own are checked.
// Prints "churn: N rounds, M failed checks" last.

$rounds = (int) ($argv[1] ?? 1000);
$state = $argv[2] ?? null;
$failed = 0;
// Output would count as headers sent, after which PHP refuses to regenerate ids: it waits here.
ob_start();
// Every warning or notice not silenced with @ is a failed check.
set_error_handler(function (int $level, string $message, string $file, int $line): bool {
  if (error_reporting() & $level) check(false, "line $line: $message");
  return true;
});

function check(bool $ok, string $what): void {
  global $failed;
  if (!$ok) {
    $failed++;
    if ($failed <= 20) echo "FAILED: $what\n";
  }
}

function open_session(string $id, array $options = []): void {
  session_id($id);
  check(session_start($options), "session_start for a known id");
}

// What a previous run kept must have survived the restart, whole.
if ($state !== null && is_file($state)) {
  $kept = unserialize(file_get_contents($state));
  $found = 0;
  foreach ($kept as $id => $n) {
    open_session($id);
    if (($_SESSION['n'] ?? null) === $n) $found++;
    session_destroy();
  }
  check($found === count($kept), "the restart kept $found of " . count($kept) . " sessions");
  unlink($state);
}

$capped = (int) ini_get('tallowcask.max_memory') > 0;
$shared = getenv('TALLOWCASK_CHURN_SHARED') === '1';
$left = [];  // sessions still stored when the round ends: id => its round
for ($i = 0; $i < $rounds; $i++) {
  // Sizes from none to a few kilobytes, so that a small cap evicts.
  $blob = str_repeat(chr(65 + $i % 26), ($i * 37) % 3000);
  session_id('');  // otherwise PHP starts the last session again
  check(session_start(), "session_start for a new id");
  $first = session_id();
  $_SESSION['n'] = $i;
  $_SESSION['blob'] = $blob;
  switch ($i % 3) {
    case 0:
      check(session_regenerate_id(true), "regenerate dropping the old session");
      break;
    case 1:
      check(session_regenerate_id(false), "regenerate keeping the old session");
      $left[$first] = $i;
      break;
  }
  $id = session_id();
  check(session_write_close(), "session_write_close");

  // Nothing was written since: the session is there even under a cap.
  open_session($id, $i % 5 == 0 ? ['lazy_write' => true] : []);
  check(($_SESSION['n'] ?? null) === $i && ($_SESSION['blob'] ?? null) === $blob,
        "round $i reads back what it wrote");
  switch ($i % 4) {
    case 0:
      check(session_destroy(), "session_destroy");
      break;
    case 1:
      $_SESSION['again'] = true;  // rewrite
      session_write_close();
      $left[$id] = $i;
      break;
    case 2:
      session_write_close();  // unchanged: only the stamp, with lazy_write
      $left[$id] = $i;
      break;
    case 3:
      $_SESSION['lost'] = true;
      session_abort();  // dropped, the session keeps what it had
      open_session($id, ['read_and_close' => true]);
      check(!isset($_SESSION['lost']), "session_abort keeps the stored data");
      $left[$id] = $i;
      break;
  }

  if ($i % 7 == 0) {
    // session_reset reads the stored session again over changes made since.
    open_session($id);
    $_SESSION['n'] = -1;
    session_reset();
    check(($_SESSION['n'] ?? null) === ($i % 4 == 0 ? null : $i), "session_reset rereads");
    // A destroyed id read again is a new, empty session: PHP would store it at the close.
    $i % 4 == 0 ? session_destroy() : session_write_close();
  }
  if ($i % 11 == 0) {
    // Strict mode refuses an id the store does not hold and hands out a new one.
    ini_set('session.use_strict_mode', '1');
    session_id('0unknown' . $i);
    session_start();
    check(session_id() !== '0unknown' . $i, "strict mode refuses an unknown id");
    session_destroy();
    ini_set('session.use_strict_mode', '0');
  }
  if ($i % 13 == 0) {
    // An id PHP's rules refuse is never used: PHP starts a new session instead.
    session_id('bad id!' . $i);
    check(session_start() && session_id() !== 'bad id!' . $i, "a refused id is replaced");
    session_destroy();
  }
  // The store holds exactly the sessions the rounds left (a cap may have evicted some).
  $stored = tallowcask_info()['sessions'];
  check($shared || ($capped ? $stored <= count($left) : $stored === count($left)),
        "round $i: $stored sessions stored, " . count($left) . " left by the rounds");
  if ($i % 101 == 0) {
    open_session($id);  // PHP collects only within a session
    check(session_gc() !== false, "session_gc");
    session_abort();
  }
}

if ($state !== null) {
  // Keep a few of what is left for the next run, and drop the rest.
  $keep = array_slice($left, 0, 50, true);
  foreach (array_diff_key($left, $keep) as $id => $n) {
    open_session($id);
    session_destroy();
  }
  foreach ($keep as $id => $n) {
    open_session($id);
    $_SESSION = ['n' => $n];
    session_write_close();
  }
  file_put_contents($state, serialize($keep));
  $expected = count($keep);
} else {
  // Half of what is left destroyed by id, the rest reclaimed by gc once it is over a second old.
  $destroy = array_slice($left, 0, intdiv(count($left), 2), true);
  foreach ($destroy as $id => $n) {
    open_session($id);
    session_destroy();
  }
  // Every session left was written by now: wait two whole seconds, polling the clock, so that
  // each is more than the 1 s lifetime old. The store stamps whole seconds of the C library's
  // time(), which may run a tick behind PHP's clock: waiting only for PHP's next-but-one second
  // left sessions unexpired.
  $due = microtime(true) + 2;  // a deadline too: the loop ends there whatever happens
  while (microtime(true) < $due) {
    usleep(10000);
  }
  ini_set('session.gc_maxlifetime', '1');
  session_start();
  $gone = session_gc();
  session_destroy();
  // The start's own step of reclaiming took some of them already; another process sharing the
  // files may have taken them all.
  check($shared || $rounds === 0 || $gone > 0, "gc removed no session");
  $expected = 0;
}

$info = tallowcask_info();
if ($capped) {
  check($info['evicted'] > 0, "the cap evicted sessions (evicted: {$info['evicted']})");
  check($info['bytes'] <= $info['max_memory'], "the store keeps under its cap");
}
// A capped store may have evicted some of what was kept.
check($shared || ($capped ? $info['sessions'] <= $expected : $info['sessions'] === $expected),
      "sessions left: {$info['sessions']}, expected $expected");
check($info['locks_held'] === 0, "locks still held: {$info['locks_held']}");
echo "churn: $rounds rounds, $failed failed checks\n";
exit($failed === 0 ? 0 : 1);
