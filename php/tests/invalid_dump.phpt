--TEST--
tallowcask: an invalid dump says so on standard error; the sessions before the bad record are served
--INI--
session.use_cookies=0
session.cache_limiter=
session.gc_probability=0
--FILE--
<?php
require __DIR__ . '/child.inc';
$dump = temp_path('invalid');
$now = time();
// The second record's data is cut short.
file_put_contents($dump, substr(dump_bytes([['good', $now, 'a|i:1;'], ['cut', $now, 'a|i:2;']]), 0, -2));
$code = <<<'CODE'
foreach (['good', 'cut'] as $id) {
    session_id($id);
    session_start();
    echo $id, ' ', json_encode($_SESSION), "\n";
    session_abort();
}
CODE;
[$out, $err] = child_php($code, [
    'session.save_handler' => 'tallowcask',
    'tallowcask.save_path' => $dump,
]);
echo $out;
echo $err;
// The damaged file is kept aside under a name that says so, never written over.
var_dump(count(glob("$dump.damaged-*Z")));
remove_session_files($dump);
?>
--EXPECTF--
good {"a":1}
cut []
Invalid session file
tallowcask: the session dump %s is damaged at byte %d: data length 6 runs past the end of the file (4 bytes left); 1 session is served from before it
tallowcask: kept the file as %s.damaged-%dT%dZ; the next save writes a new %s
int(1)
