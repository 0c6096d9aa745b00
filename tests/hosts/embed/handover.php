<?php
// Requests that give their session's lock up early: thread 0 regenerates its session's id,
// deleting the old session, thread 2 regenerates keeping it, thread 4 reads with read_and_close;
// each then lingers for 800 ms. Threads 1, 3 and 5 ask for those first ids once threads 0 and 2
// hold their new ones, and must not wait for the lingering requests. Each of those prints what it found and whether it waited.
$thread = (int) $_SERVER['ZTS_THREAD'];
$id = ['gone', 'gone', 'kept', 'kept', 'peek', 'peek'][$thread];
session_id($id);
if ($thread % 2 === 0) {
    if ($thread === 4) {
        session_start(['read_and_close' => true]);
    } else {
        session_start();
        $_SESSION['old'] = $id;
        session_regenerate_id($thread === 0);
        $_SESSION['new'] = true;
    }
    usleep(800000);
} else {
    require __DIR__ . '/held.inc';
    wait_until_held(2);  // threads 0 and 2 hold their new ids
    $start = hrtime(true);
    session_start();
    $waited = hrtime(true) - $start > 400000000 ? 'waited' : 'no wait';
    printf("%s: %s, found %s\n", $id, $waited, json_encode($_SESSION));
}
