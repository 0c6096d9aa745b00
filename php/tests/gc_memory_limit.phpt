--TEST--
tallowcask: gc over a large expired dump under a small memory_limit finishes, and every shard serves sessions after it
--INI--
session.use_cookies=0
session.cache_limiter=
session.gc_probability=0
--FILE--
<?php
require __DIR__ . '/child.inc';
// 200,000 sessions in every shard, all long expired: a sweep that kept its list of them in
// request memory would need more than the whole memory_limit.
$dump = temp_path('gc-memory-limit');
$sessions = [];
for ($i = 0; $i < 200000; $i++) {
    $sessions[] = [sprintf('%x%07d', $i % 16, $i), 1000000000, 'a|i:1;'];
}
file_put_contents($dump, dump_bytes($sessions));
unset($sessions);
$code = <<<'CODE'
session_start();
$removed = session_gc();
echo $removed > 190000 ? "most of them removed\n" : "removed $removed\n";
session_write_close();
$shards = str_split('0123456789abcdef');
foreach ($shards as $c) {
    session_id("{$c}usable");
    session_start();
    $_SESSION['c'] = $c;
    session_write_close();
}
foreach ($shards as $c) {
    session_id("{$c}usable");
    session_start();
    echo $_SESSION['c'] ?? '-';
    session_abort();
}
echo "\n";
CODE;
[$out, $err, $status] = child_php($code, [
    'memory_limit' => '4M',
    'session.save_handler' => 'tallowcask',
    'session.gc_maxlifetime' => '100',
    'tallowcask.save_path' => $dump,
]);
echo $out, $err, "exit $status\n";
remove_session_files($dump);
?>
--EXPECT--
most of them removed
0123456789abcdef
exit 0
