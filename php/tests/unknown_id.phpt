--TEST--
tallowcask: an unknown id starts an empty session (no error); an id with a NUL byte is refused
--INI--
session.save_handler=tallowcask
session.use_cookies=0
session.cache_limiter=
session.gc_probability=0
--FILE--
<?php
session_id('neverwritten');
var_dump(session_start(), session_id(), $_SESSION, session_status() === PHP_SESSION_ACTIVE);
session_write_close();

// The store keys sessions by the id up to a NUL, so such an id would alias "abc".
session_id('abc');
session_start();
$_SESSION['owner'] = 'abc';
session_write_close();
session_id("abc\0def");
var_dump(@session_start(), error_get_last()['message'] ?? null);
?>
--EXPECTF--
bool(true)
string(12) "neverwritten"
array(0) {
}
bool(true)
bool(false)
string(%d) "session_start(): Failed to read session data: tallowcask (path: %S)"
