--TEST--
tallowcask: max_session_size refuses a larger write with a warning; max_memory evicts the oldest sessions and refuses what cannot fit, keeping the earlier value
--INI--
session.use_cookies=0
session.cache_limiter=
session.gc_probability=0
session.save_handler=tallowcask
session.serialize_handler=php
tallowcask.max_session_size=1K
tallowcask.max_memory=300K
--FILE--
<?php
function put_session(string $id, string $data): void {
    session_id($id);
    session_start();
    $_SESSION['d'] = $data;
    session_write_close();
}
function get_session(string $id): string {
    session_id($id);
    session_start();
    $data = $_SESSION['d'] ?? '(none)';
    session_abort();
    return $data;
}
put_session('small', 'kept');
put_session('small', str_repeat('x', 2000));
echo get_session('small'), "\n";
var_dump(ini_set('tallowcask.max_memory', '1G'));
// 1,000 sessions of about 900 bytes: far more than 300K holds.
for ($n = 0; $n < 1000; $n++) {
    put_session(sprintf('id%04d', $n), str_repeat('y', 900));
}
$info = tallowcask_info();
echo "under cap: ", var_export($info['bytes'] <= $info['max_memory'], true), "\n";
echo "evicted: ", var_export($info['evicted'] > 500, true), "\n";
echo "oldest gone: ", get_session('small'), " ", get_session('id0000'), "\n";
$recent = 0;
for ($n = 900; $n < 1000; $n++) {
    $recent += get_session(sprintf('id%04d', $n)) === str_repeat('y', 900);
}
echo "most recent 100 readable: $recent\n";
?>
--EXPECTF--
Warning: session_write_close(): tallowcask: session data of %d bytes is over tallowcask.max_session_size (1024 bytes): not saved, the session keeps its earlier data; store less in the session or raise the setting in %s on line %d

Warning: session_write_close(): Failed to write session data%s in %s on line %d
kept
bool(false)
under cap: true
evicted: true
oldest gone: (none) (none)
most recent 100 readable: 100
