--TEST--
tallowcask: a dump path that cannot be written is reported at shutdown; start-up stays silent
--INI--
session.use_cookies=0
session.cache_limiter=
session.gc_probability=0
--FILE--
<?php
require __DIR__ . '/child.inc';
$dump = temp_path('nodir') . '/sessions.dump';
[$out, $err, $status] = child_php('session_start(); $_SESSION["a"] = 1; echo "served\n";', [
    'session.save_handler' => 'tallowcask',
    'tallowcask.save_path' => $dump,
]);
echo $out, $status, "\n";
var_dump($err === "Unable to save session data (fopen failed for $dump)\n", file_exists($dump));
?>
--EXPECT--
served
0
bool(true)
bool(false)
