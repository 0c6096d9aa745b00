--TEST--
tallowcask: sessions outlive the process through the dump named by tallowcask.save_path
--INI--
session.use_cookies=0
session.cache_limiter=
session.gc_probability=0
--FILE--
<?php
require __DIR__ . '/child.inc';
$dump = temp_path('persist');
@unlink($dump);
$ini = ['session.save_handler' => 'tallowcask', 'tallowcask.save_path' => $dump];
$write = <<<'CODE'
session_id('persisted');
session_start();
$_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1;
echo json_encode($_SESSION), "\n";
CODE;
// A missing dump is no error; each shutdown saves, each start-up loads.
foreach ([1, 2, 3] as $run) {
    [$out, $err, $status] = child_php($write, $ini);
    echo $out, $err, $status, "\n";
}
// Without the setting nothing is loaded.
[$out] = child_php($write, ['session.save_handler' => 'tallowcask']);
echo $out;
unlink($dump);
?>
--EXPECT--
{"n":1}
0
{"n":2}
0
{"n":3}
0
{"n":1}
