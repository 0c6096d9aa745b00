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
// Wait, polling the clock, until a session stamped at this request's start would have expired:
// its stamp (whole seconds) further back than the lifetime. The extension stamps with the C
// library's time(), which may run a tick behind PHP's clock, hence the tenth of a second more.
// It has no clock of its own to set, so the test waits for the real one.
$due = $_SERVER['REQUEST_TIME'] + 3.1;  // a deadline too: the loop ends there whatever happens
while (microtime(true) < $due) {
    usleep(10000);
}
session_write_close();
session_id('long');
session_start();
echo json_encode($_SESSION), "\n";
session_abort();
?>
--EXPECT--
{"n":1}
