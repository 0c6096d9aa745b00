<?php
// Thread 0's first request holds the session "slowholder" for a second; thread 1's first asks
// for it once it is held and must wait its turn. Every other request visits a session of its own,
// spread over that second, and must not wait at all. Each prints how long session_start() took.
$thread = (int) $_SERVER['ZTS_THREAD'];
$first = (int) $_SERVER['ZTS_REQUEST'] % (int) get_cfg_var('zts_test.requests') === 0;
require __DIR__ . '/held.inc';
if ($thread > 0 && $first) {
    wait_until_held(1);  // every thread's first request waits for thread 0 to hold its session
}
if ($thread <= 1 && $first) {
    $kind = 'same';
    session_id('slowholder');
} else {
    $kind = 'other';
    usleep(50000);
    session_id('own' . $_SERVER['ZTS_REQUEST']);
}
$start = hrtime(true);
session_start();
$waited = intdiv(hrtime(true) - $start, 1000000);
$_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1;
if ($kind === 'same' && $thread === 0) {
    sleep(1);
}
printf("%s %d\n", $kind, $waited);
