--TEST--
tallowcask: sessions reclaimed as expired without gc stay gone after a restart (the journal records it)
--INI--
session.use_cookies=0
session.cache_limiter=
session.gc_probability=0
--FILE--
<?php
require __DIR__ . '/child.inc';
$dump = temp_path('expiry-journal') . '.dump';
$ini = [
    'session.save_handler' => 'tallowcask',
    'session.gc_maxlifetime' => '1',
    'tallowcask.save_path' => $dump,
];
$first = <<<'CODE'
for ($n = 0; $n < 32; $n++) {
    session_id(dechex($n % 16) . "old$n");
    session_start();
    $_SESSION['n'] = $n;
    session_write_close();
}
sleep(3);  // older than the lifetime now
for ($n = 0; $n < 32; $n++) {  // reads of other ids, each taking its step
    session_id("visitor$n");
    session_start(['read_and_close' => true]);
}
$info = tallowcask_info();
echo "first: sessions ", $info['sessions'], ", expired ", $info['expired'], "\n";
CODE;
[$out, $err] = child_php($first, $ini);
echo $out, $err;
[$out, $err] = child_php('echo "second: sessions ", tallowcask_info()["sessions"], "\n";', $ini);
echo $out, $err;
foreach (glob("$dump*") as $f) @unlink($f);
?>
--EXPECT--
first: sessions 0, expired 32
second: sessions 0
