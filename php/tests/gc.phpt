--TEST--
tallowcask: session_gc() removes the sessions last written more than gc_maxlifetime ago and returns how many
--INI--
session.use_cookies=0
session.cache_limiter=
session.gc_probability=0
--FILE--
<?php
require __DIR__ . '/child.inc';
// Real ages: the second process starts from a dump whose stamps lie in the past.
$dump = temp_path('gc');
$now = time();
file_put_contents($dump, dump_bytes([
    ['old1', $now - 1000, 'a|i:1;'],
    ['old2', $now - 101, 'a|i:2;'],
    ['young', $now - 50, 'a|i:3;'],
    ['new', $now, 'a|i:4;'],
]));
$code = <<<'CODE'
session_start();
var_dump(session_gc(), session_gc());
session_destroy();
foreach (['old1', 'old2', 'young', 'new'] as $id) {
    session_id($id);
    session_start();
    echo $id, ' ', json_encode($_SESSION), "\n";
    session_abort();
}
CODE;
[$out, $err] = child_php($code, [
    'session.save_handler' => 'tallowcask',
    'session.gc_maxlifetime' => '100',
    'tallowcask.save_path' => $dump,
]);
echo $out, $err;
remove_session_files($dump);
?>
--EXPECT--
int(2)
int(0)
old1 []
old2 []
young {"a":3}
new {"a":4}
