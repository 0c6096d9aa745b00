--TEST--
tallowcask: with lazy_write an unchanged session keeps its data and is stamped afresh, so gc spares it
--INI--
session.use_cookies=0
session.cache_limiter=
session.gc_probability=0
--FILE--
<?php
require __DIR__ . '/child.inc';
$dump = temp_path('lazy');
$old = time() - 1000;
file_put_contents($dump, dump_bytes([
    ['unchanged', $old, 'a|i:1;'],
    ['untouched', $old, 'a|i:2;'],
]));
$code = <<<'CODE'
session_id('unchanged');
session_start();
$_SESSION['a'] = 1;  // the same value: the encoding is byte-identical
session_write_close();
session_start();
var_dump(session_gc());
session_abort();
session_id('unchanged');
session_start();
echo json_encode($_SESSION), "\n";
CODE;
[$out, $err] = child_php($code, [
    'session.save_handler' => 'tallowcask',
    'session.lazy_write' => '1',
    'session.gc_maxlifetime' => '100',
    'tallowcask.save_path' => $dump,
]);
echo $out, $err;
remove_session_files($dump);
?>
--EXPECT--
int(1)
{"a":1}
