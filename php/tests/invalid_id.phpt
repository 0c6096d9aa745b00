--TEST--
tallowcask: ids outside PHP's own rules (over 256 characters, or other than A-Z a-z 0-9 "," "-") are refused with a warning and never stored
--INI--
session.save_handler=tallowcask
session.use_cookies=0
session.cache_limiter=
session.gc_probability=0
--FILE--
<?php
require __DIR__ . '/child.inc';

// In this process: the warning, and session_start() fails as with PHP's files handler.
session_id(str_repeat('a', 257));
var_dump(session_start());
var_dump(session_status() === PHP_SESSION_NONE);

// In a second process with a dump: every refused id leaves nothing behind, the longest and the
// oddest allowed ids are kept.
$dump = temp_path('invalid-id');
remove_session_files($dump);
$code = <<<'CODE'
$refused = [str_repeat('x', 70000), str_repeat('b', 257), "abc\0def", 'abc_def', 'a;b', '../etc', "caf\xc3\xa9"];
foreach ($refused as $id) {
    session_id($id);
    $started = @session_start();
    if ($started) { $_SESSION['stored'] = true; session_write_close(); }
    echo strlen($id), $started ? ' started' : ' refused', "\n";
}
foreach ([str_repeat('Z', 256), 'A-z,0-9'] as $id) {
    session_id($id);
    session_start();
    $_SESSION['stored'] = true;
    session_write_close();
}
CODE;
[$out, $err] = child_php($code, ['tallowcask.save_path' => $dump]);
echo $out, $err;
// The ids the second process journaled (records of different sessions may be in any order).
$keys = journal_writes($dump);
sort($keys);
foreach ($keys as $key) {
    echo 'stored: ', strlen($key) > 20 ? substr($key, 0, 3) . '... (' . strlen($key) . ')' : $key, "\n";
}
remove_session_files($dump);
?>
--EXPECTF--
Warning: session_start(): tallowcask: Session ID is too long or contains illegal characters. Only the A-Z, a-z, 0-9, "-", and "," characters are allowed, at most 256 of them in %s on line %d

Warning: session_start(): Failed to read session data: tallowcask (path: %S) in %s on line %d
bool(false)
bool(true)
70000 refused
257 refused
7 refused
7 refused
3 refused
6 refused
5 refused
stored: A-z,0-9
stored: ZZZ... (256)
