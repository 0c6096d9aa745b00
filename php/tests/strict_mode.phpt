--TEST--
tallowcask: with use_strict_mode an invented id is replaced, a stored one is kept
--INI--
session.save_handler=tallowcask
session.use_strict_mode=1
session.use_cookies=0
session.cache_limiter=
session.gc_probability=0
--FILE--
<?php
session_id('inventedbyclient');
session_start();
$issued = session_id();
var_dump($issued !== 'inventedbyclient', strlen($issued) >= 22);
$_SESSION['n'] = 1;
session_write_close();

session_id($issued);
session_start();
var_dump(session_id() === $issued, $_SESSION);
?>
--EXPECT--
bool(true)
bool(true)
bool(true)
array(1) {
  ["n"]=>
  int(1)
}
