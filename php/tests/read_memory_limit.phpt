--TEST--
tallowcask: a read that memory_limit stops while it copies the session holds no lock and no memory for the session afterwards (leaks checked under AddressSanitizer)
--INI--
session.use_cookies=0
session.cache_limiter=
session.gc_probability=0
--FILE--
<?php
require __DIR__ . '/child.inc';
// A 2 MB session, read back under a memory_limit too small for its copy: PHP stops the request
// with a fatal error in the middle of the read (a PHP whose allocator stops the request inside
// the copy), or just after it (one that raises the error at the next instruction, when its
// session module, stopped while decoding, destroys the session itself). A shutdown function
// then either reads the session again, with the limit raised, or destroys it at once; either
// way the store must hold nothing for it once it is gone, which AddressSanitizer's leak check
// sees. Locking is on: a lock left held would make the second start wait out lock_wait and
// fail.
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
        $length = strlen($_SESSION['big'] ?? '');
        echo 'read again: ', in_array($length, [0, 2 << 20], true) ? 'whole or none' : $length, "\n";
    }
    @session_destroy();
    echo 'sessions left: ', tallowcask_info()['sessions'], "\n";
});
ini_set('memory_limit', (string) (memory_get_usage(true) + (1 << 20)));
session_id($id);
session_start();
echo "not reached\n";
CODE;
foreach (['', '1'] as $reread) {
    putenv("REREAD=$reread");
    [$out, $err, $status] = child_php($code, [
        'session.save_handler' => 'tallowcask',
        'session.use_cookies' => '0',
        'session.cache_limiter' => '',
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
sessions left: 0
exit 255
%AFatal error: Allowed memory size exhausted
bool(true)
read again: whole or none
sessions left: 0
exit 255
