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
sleep(3);  // longer than the lifetime
session_write_close();
session_id('long');
session_start();
echo json_encode($_SESSION), "\n";
session_abort();
?>
--EXPECT--
{"n":1}
