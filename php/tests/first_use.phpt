--TEST--
tallowcask: the store starts at the process's first session use, with the settings it has then: nothing is read, written or said before
--INI--
session.use_cookies=0
session.cache_limiter=
--FILE--
<?php
require __DIR__ . '/child.inc';
$dump = temp_path('first-use');
remove_session_files($dump);
$ini = ['session.save_handler' => 'tallowcask', 'tallowcask.save_path' => $dump];
$files = fn () => count(glob("$dump*") ?: []);
// A process that never uses a session: no file, and no line, even for a path that is a folder.
foreach ([$dump, sys_get_temp_dir()] as $path) {
    [$out, $err] = child_php('echo "no session\n";', ['tallowcask.save_path' => $path] + $ini);
    echo $out, json_encode($err), " files: ", $files(), "\n";
}
// The first session_start() starts it: the session is written beside the setting's path.
$use = 'session_id("abcd1234");'
    . ' session_start(); $_SESSION["n"] = 1; session_write_close(); echo "served\n";';
[$out, $err] = child_php($use, $ini);
echo $out, json_encode($err), " files: ", $files() > 0 ? "some" : "none", "\n";
// tallowcask_info() counts as a use too: it shows the store the setting names.
[$out, $err] = child_php('echo tallowcask_info()["sessions"], " ", tallowcask_info()["save_path"] === ' . var_export($dump, true) . ' ? "named" : "other", "\n";', $ini);
echo $out, json_encode($err), "\n";
remove_session_files($dump);
?>
--EXPECT--
no session
"" files: 0
no session
"" files: 0
served
"" files: some
1 named
""
