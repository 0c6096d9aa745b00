--TEST--
tallowcask: session_regenerate_id moves the data to a new id; with true the old id is gone
--INI--
session.save_handler=tallowcask
session.use_cookies=0
session.cache_limiter=
session.gc_probability=0
--FILE--
<?php
ob_start();  // output counts as headers sent, after which PHP refuses to regenerate ids
function stored(string $id): array {
    session_id($id);
    session_start();
    $data = $_SESSION;
    session_write_close();
    return $data;
}
foreach ([true, false] as $delete_old) {
    $old = "regenerate" . (int)$delete_old;
    session_id($old);
    session_start();
    $_SESSION['user'] = 'ada';
    session_write_close();

    session_id($old);
    session_start();
    var_dump(session_regenerate_id($delete_old));
    $new = session_id();
    session_write_close();
    echo json_encode([$new !== $old, stored($new), stored($old)]), "\n";
}
?>
--EXPECT--
bool(true)
[true,{"user":"ada"},[]]
bool(true)
[true,{"user":"ada"},{"user":"ada"}]
