<?php
// Thread 0 marks the session "held" and keeps it until thread 1's wait for it has ended; thread 1
// asks for it once it is held, with tallowcask.lock_wait at 300 ms. Its session_start() must
// fail with the warning, and what it then puts in $_SESSION must never reach the session.
require __DIR__ . '/held.inc';
session_id('held');
if ((int) $_SERVER['ZTS_THREAD'] === 0) {
    session_start();
    $_SESSION['mark'] = 'kept';
    wait_until_a_wait_ends();
} else {
    wait_until_held(1);
    ini_set('tallowcask.lock_wait', '300');
    $started = session_start();
    $_SESSION['spoiled'] = true;
    printf("started=%s active=%s\n", var_export($started, true),
        var_export(session_status() === PHP_SESSION_ACTIVE, true));
}
