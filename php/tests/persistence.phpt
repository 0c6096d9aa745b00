--TEST--
tallowcask: sessions outlive the process through the files named by tallowcask.save_path
--INI--
session.use_cookies=0
session.cache_limiter=
session.gc_probability=0
--FILE--
<?php
require __DIR__ . '/child.inc';
$dump = temp_path('persist');
remove_session_files($dump);
$ini = ['session.save_handler' => 'tallowcask', 'tallowcask.save_path' => $dump];
// The longest id PHP generates (sid_length=256) survives the dump as well as a short one.
$write = <<<'CODE'
foreach (['persisted', str_repeat('a', 256)] as $id) {
    session_id($id);
    session_start();
    $_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1;
    echo json_encode($_SESSION);
    session_write_close();
}
echo "\n";
CODE;
// Missing files are no error; each process journals its writes, the next one fills from them.
foreach ([1, 2, 3] as $run) {
    [$out, $err, $status] = child_php($write, $ini);
    echo $out, $err, $status, "\n";
}
// Without the setting nothing is loaded.
[$out] = child_php($write, ['session.save_handler' => 'tallowcask']);
echo $out;
remove_session_files($dump);
?>
--EXPECT--
{"n":1}{"n":1}
0
{"n":2}{"n":2}
0
{"n":3}{"n":3}
0
{"n":1}{"n":1}
