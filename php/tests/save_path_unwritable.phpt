--TEST--
tallowcask: the first session use says at once, with the system's reason, when save_path's folder may not be written
--INI--
session.use_cookies=0
session.cache_limiter=
--FILE--
<?php
require __DIR__ . '/child.inc';
// Root may write in any folder: then the child runs as nobody.
$as = trim((string)shell_exec('id -u')) === '0' ? 'runuser -u nobody -- ' : '';
$folder = temp_path('readonly');
mkdir($folder, 0555);
chmod($folder, 0555);
$cmd = $as . getenv('TEST_PHP_EXECUTABLE') . ' ' . getenv('TEST_PHP_EXTRA_ARGS')
    . ' -d ' . escapeshellarg("tallowcask.save_path=$folder/sessions.dump")
    . ' -r ' . escapeshellarg('ini_set("session.save_handler", "tallowcask"); session_id("abcd1234"); session_start(); echo "served\n";') . ' 2>&1';
echo strtok((string)shell_exec($cmd), "\n"), "\n";
rmdir($folder);
?>
--EXPECTF--
tallowcask: this server may not create files in the folder of tallowcask.save_path %s/sessions.dump (Permission denied): the sessions will not be saved; let the server's user write there or set another path
