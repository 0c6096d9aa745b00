--TEST--
tallowcask: a dump path whose folder does not exist is reported at start-up and at the first session use, which fails (nothing could be kept) while the request goes on, and the process ends without hanging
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
Warning: session_start(): tallowcask: the session store could not be opened, or its lock file (the server's log says why): the session is not started; %s

Warning: session_start(): Failed to read session data: tallowcask (path: %s) in %s on line %d
served
0
tallowcask: the folder of tallowcask.save_path PATH does not exist (No such file or directory): the sessions will not be saved; create the folder or set another path
tallowcask: the session store file PATH.store cannot be opened: No such file or directory; check that its folder exists and this user may write there
bool(false)
bool(false)
