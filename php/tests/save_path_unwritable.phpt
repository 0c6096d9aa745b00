--TEST--
tallowcask: the first session use says at once, with the system's reason, when save_path's folder may not be written
--SKIPIF--
<?php
// Root may write in any folder: as root the child runs without the capabilities that let it
// (setpriv drops them from its bounding set), still root, so it can reach a clone in a folder
// only root may enter. Where root may not drop them (a container without CAP_SETPCAP) the test
// cannot hold.
if (trim((string)shell_exec('id -u')) === '0') {
    exec('setpriv --bounding-set -dac_override,-dac_read_search,-fowner -- true 2>/dev/null', $out, $rc);
    if ($rc !== 0) {
        die('skip root may write any folder, and setpriv cannot drop that right here');
    }
}
?>
--INI--
session.use_cookies=0
session.cache_limiter=
--FILE--
<?php
require __DIR__ . '/child.inc';
$as = trim((string)shell_exec('id -u')) === '0'
    ? 'setpriv --bounding-set -dac_override,-dac_read_search,-fowner -- ' : '';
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
