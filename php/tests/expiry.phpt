--TEST--
tallowcask: a session older than gc_maxlifetime is absent: it reads empty, fails validation, is not refreshed, and is removed when found; session_gc() still counts
--INI--
session.use_cookies=0
session.cache_limiter=
session.gc_probability=0
--FILE--
<?php
require __DIR__ . '/child.inc';
$dump = temp_path('expiry');
$now = time();
file_put_contents($dump, dump_bytes([
    ['Xold', $now - 1000, 'a|i:1;'],
    ['Xstrict', $now - 1000, 'a|i:2;'],
    ['Xlazy', $now - 1000, 'a|i:3;'],
    ['Xgc1', $now - 500, 'a|i:4;'],
    ['Xgc2', $now - 500, 'a|i:5;'],
    ['Xyoung', $now - 50, 'a|i:6;'],
]));
$code = <<<'CODE'
ob_start();  // output before session_start would stop the session settings from changing
$info = tallowcask_info();
echo "loaded ", $info['loaded'], ", sessions ", $info['sessions'], "\n";
// Read: empty, and gone from the store.
session_id('Xold');
session_start();
echo "Xold ", json_encode($_SESSION), "\n";
session_abort();
// Strict mode: the expired id is refused and a new one handed out.
ini_set('session.use_strict_mode', '1');
session_id('Xstrict');
session_start();
echo "Xstrict ", session_id() === 'Xstrict' ? 'kept' : 'replaced', " ", json_encode($_SESSION), "\n";
session_abort();
ini_set('session.use_strict_mode', '0');
// Lazy write of the unchanged (empty) session: the old data never comes back.
session_id('Xlazy');
session_start();
session_write_close();
session_id('Xlazy');
session_start();
echo "Xlazy ", json_encode($_SESSION), "\n";
session_abort();
// A live session is served as before.
session_id('Xyoung');
session_start();
echo "Xyoung ", json_encode($_SESSION), "\n";
session_abort();
$info = tallowcask_info();
echo "expired ", $info['expired'], ", sessions ", $info['sessions'], "\n";
session_start();
var_dump(session_gc());
session_abort();
echo "expired ", tallowcask_info()['expired'], "\n";
CODE;
[$out, $err] = child_php($code, [
    'session.save_handler' => 'tallowcask',
    'session.gc_maxlifetime' => '100',
    'tallowcask.save_path' => $dump,
]);
echo $out, $err;
@unlink($dump);
foreach (glob("$dump*") as $f) @unlink($f);
?>
--EXPECTF--
loaded 6, sessions 6
Xold []
Xstrict replaced []
Xlazy []
Xyoung {"a":6}
expired 3, sessions 4
int(2)
expired 5
