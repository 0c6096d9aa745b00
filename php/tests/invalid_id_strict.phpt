--TEST--
tallowcask: with use_strict_mode an id outside PHP's rules is replaced by a new one, without a warning
--INI--
session.save_handler=tallowcask
session.use_strict_mode=1
session.use_cookies=0
session.cache_limiter=
session.gc_probability=0
--FILE--
<?php
foreach ([str_repeat('q', 300), 'abc;def'] as $sent) {
    session_id($sent);
    var_dump(session_start());
    $issued = session_id();
    var_dump($issued !== $sent, (bool) preg_match('/^[A-Za-z0-9,-]{1,256}$/', $issued));
    session_write_close();
}
var_dump(error_get_last());
?>
--EXPECT--
bool(true)
bool(true)
bool(true)
bool(true)
bool(true)
bool(true)
NULL
