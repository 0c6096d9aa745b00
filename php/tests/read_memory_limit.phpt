--TEST--
tallowcask: a read that memory_limit stops leaves the session whole and readable, its lock free, and no memory held for it (checked under AddressSanitizer)
--INI--
session.use_cookies=0
session.cache_limiter=
session.gc_probability=0
--FILE--
<?php
require __DIR__ . '/child.inc';
// A 2 MB session, read back under a memory_limit too small for its copy: PHP stops the request
// with a fatal error in the middle of the read. A shutdown function then either reads the
// session again (with the limit raised) and destroys it, or destroys it at once; either way the
// session's record must be freed once it is gone. Locking is on, so a lock left held would
// make the second start wait out lock_wait and fail.
$code = <<<'CODE'
session_start();
$id = session_id();
$_SESSION['big'] = str_repeat('x', 2 << 20);
session_write_close();
$_SESSION = [];
register_shutdown_function(function () use ($id) {
    ini_set('memory_limit', '64M');
    if (getenv('REREAD')) {
        session_abort();
        session_id($id);
        var_dump(session_start());
        echo 'read again: ', strlen($_SESSION['big'] ?? ''), " bytes\n";
    }
    var_dump(session_destroy());
    echo 'sessions left: ', tallowcask_info()['sessions'], "\n";
});
ini_set('memory_limit', (string) (memory_get_usage() + (1 << 20)));
session_id($id);
session_start();
echo "not reached\n";
CODE;
foreach (['', '1'] as $reread) {
    putenv("REREAD=$reread");
    [$out, $err, $status] = child_php($code, [
        'session.save_handler' => 'tallowcask',
        'tallowcask.locking' => '1',
        'tallowcask.lock_wait' => '2000',
        'display_errors' => '1',
        'log_errors' => '0',
        'html_errors' => '0',
    ]);
    echo preg_replace('/Allowed memory size of \d+ bytes exhausted.*/', 'Allowed memory size exhausted', $out);
    echo $err, "exit $status\n";
}
?>
--EXPECTF--
%AFatal error: Allowed memory size exhausted
bool(true)
sessions left: 0
exit 255
%AFatal error: Allowed memory size exhausted
bool(true)
read again: 2097152 bytes
bool(true)
sessions left: 0
exit 255
