--TEST--
tallowcask: a session written by one request is read by the next, byte for byte
--INI--
session.save_handler=tallowcask
session.use_cookies=0
session.cache_limiter=
session.gc_probability=0
--FILE--
<?php
function reopen(string $id): array {
    session_id($id);
    session_start();
    $data = $_SESSION;
    return $data;
}
var_dump(reopen('roundtrip1'));
$_SESSION['count'] = 1;
$_SESSION['bytes'] = "a\0b\n\r\x1a\xff";
session_write_close();

$again = reopen('roundtrip1');
var_dump($again['count'], $again['bytes'] === "a\0b\n\r\x1a\xff");
session_write_close();

// Another id sees nothing of it; an emptied session stays stored, and empty.
var_dump(reopen('roundtrip2'));
session_write_close();
reopen('roundtrip1');
$_SESSION = [];
session_write_close();
var_dump(reopen('roundtrip1'));
?>
--EXPECT--
array(0) {
}
int(1)
bool(true)
array(0) {
}
array(0) {
}
