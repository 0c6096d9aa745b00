--TEST--
tallowcask: the first session use says at once when save_path is a folder or its folder is not one (where no store can be kept, the session is not started); silent when it can be saved
--INI--
session.use_cookies=0
session.cache_limiter=
--FILE--
<?php
require __DIR__ . '/child.inc';
$folder = temp_path('folder');
mkdir($folder);
$serve = 'ini_set("session.save_handler", "tallowcask"); session_id("abcd1234"); session_start(); echo "served\n";';
[$out, $err] = child_php($serve, ['tallowcask.save_path' => $folder]);
echo $out, strtok($err, "\n") === "tallowcask: tallowcask.save_path $folder is a folder, not a file: the sessions will not be saved; name a file, such as $folder/sessions.dump" ? "said so\n" : $err;
touch("$folder/plain");
[$out, $err] = child_php($serve, ['tallowcask.save_path' => "$folder/plain/sessions.dump"]);
echo $out, strtok($err, "\n") === "tallowcask: the folder of tallowcask.save_path $folder/plain/sessions.dump does not exist (Not a directory): the sessions will not be saved; create the folder or set another path" ? "said so\n" : $err;
[$out, $err] = child_php($serve, ['tallowcask.save_path' => "$folder/sessions.dump"]);
echo $out, $err === '' ? "silent\n" : $err;
foreach (glob("$folder/*") as $f) @unlink($f);
rmdir($folder);
?>
--EXPECTF--
Warning: session_start(): tallowcask: the session store could not be opened, or its lock file (the server's log says why): the session is not started; %s

Warning: session_start(): Failed to read session data: tallowcask (path: %s) in %s on line %d
served
said so

Warning: session_start(): tallowcask: the session store could not be opened, or its lock file (the server's log says why): the session is not started; %s

Warning: session_start(): Failed to read session data: tallowcask (path: %s) in %s on line %d
served
said so
served
silent
