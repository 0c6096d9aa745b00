--TEST--
tallowcask: a dump that holds more than tallowcask.max_memory is trimmed to the cap as it is loaded, the sessions written longest ago going first, and the operator is told
--INI--
session.use_cookies=0
session.cache_limiter=
session.gc_probability=0
--FILE--
<?php
require __DIR__ . '/child.inc';
$dump = temp_path('cap-at-load');
$now = time();
$sessions = [];
for ($n = 0; $n < 100; $n++) {
    $sessions[] = [dechex($n % 16) . "s$n", $now - 1000 + $n, 'd|s:10000:"' . str_repeat('x', 10000) . '";'];
}
file_put_contents($dump, dump_bytes($sessions));
$code = <<<'CODE'
$info = tallowcask_info();
echo "loaded ", $info['loaded'], ", under the cap: ", var_export($info['bytes'] <= $info['max_memory'], true),
    ", evicted + served: ", $info['evicted'] + $info['sessions'], "\n";
session_id('3s99');  // the newest stays
session_start(['read_and_close' => true]);
echo "newest: ", strlen($_SESSION['d'] ?? ''), "\n";
session_id('0s0');   // the oldest went
session_start(['read_and_close' => true]);
echo "oldest: ", strlen($_SESSION['d'] ?? ''), "\n";
CODE;
[$out, $err] = child_php($code, [
    'session.save_handler' => 'tallowcask',
    'tallowcask.save_path' => $dump,
    'tallowcask.max_memory' => '300K',
]);
echo $out;
echo preg_replace('/the (\d+) written longest ago were evicted, (\d+) are served/', 'the N written longest ago were evicted, M are served', str_replace($dump, 'PATH', $err));
foreach (glob("$dump*") as $f) @unlink($f);
?>
--EXPECT--
loaded 100, under the cap: true, evicted + served: 100
newest: 10000
oldest: 0
tallowcask: the sessions of PATH take more than tallowcask.max_memory (307200 bytes): the N written longest ago were evicted, M are served; raise the setting to keep them
