--TEST--
tallowcask: a dump path whose folder does not exist is reported at start-up and at the first write; the request is served and the process ends without hanging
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
echo str_replace($dump, 'PATH', $err);
var_dump(file_exists($dump), file_exists("$dump.journal"));
?>
--EXPECTF--
served
0
tallowcask: the folder of tallowcask.save_path PATH does not exist (No such file or directory): the sessions will not be saved; create the folder or set another path
tallowcask: cannot keep the journal: the folder of PATH.lock does not exist (open failed: No such file or directory). Create it (again, if it was removed while serving), owned by this server's user and writable by it alone; until then changes stay in this process's memory only, and a stop or crash loses them
bool(false)
bool(false)
