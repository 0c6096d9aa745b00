--TEST--
tallowcask: destroy removes the session, and succeeds for an id that was never stored
--INI--
session.save_handler=tallowcask
session.use_cookies=0
session.cache_limiter=
session.gc_probability=0
--FILE--
<?php
session_id('destroyme');
session_start();
$_SESSION['x'] = 1;
session_write_close();

session_id('destroyme');
session_start();
var_dump($_SESSION, session_destroy());
session_id('destroyme');
session_start();
var_dump($_SESSION);
session_write_close();

session_id('neverstored');
session_start();
var_dump(session_destroy());
?>
--EXPECT--
array(1) {
  ["x"]=>
  int(1)
}
bool(true)
array(0) {
}
bool(true)
