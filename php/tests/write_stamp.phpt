--TEST--
tallowcask: a session is stamped when it is written, so a request that runs longer than gc_maxlifetime does not write an expired session
--INI--
session.use_cookies=0
session.cache_limiter=
session.gc_probability=0
session.save_handler=tallowcask
session.gc_maxlifetime=2
--FILE--
<?php
session_id('long');
session_start();
$_SESSION['n'] = 1;
// Wait, on the calendar clock the extension stamps with (whole seconds), until a session stamped
// at this request's start would have expired: its stamp further back than the lifetime. The
// extension has no clock of its own to set, so the test waits for the real one, polling it.
$due = $_SERVER['REQUEST_TIME'] + 3;
$give_up = microtime(true) + 30;
while (time() < $due && microtime(true) < $give_up) {
    usleep(10000);
}
if (time() < $due) {
    echo "the clock did not reach the request's start + 3 s within 30 s\n";
}
session_write_close();
session_id('long');
session_start();
echo json_encode($_SESSION), "\n";
session_abort();
?>
--EXPECT--
{"n":1}
