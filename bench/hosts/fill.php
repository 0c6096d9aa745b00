<?php
// Stores N sessions of 1 KiB through the session handler PHP is configured with, as N first
// visits would, and prints the id of the last one (for the visits that read a stored session).
//   php -d session.save_handler=... fill.php N
ini_set('session.use_cookies', '0');
ini_set('session.use_strict_mode', '0');
ini_set('session.cache_limiter', '');
$n = (int)($argv[1] ?? 100000);
for ($i = 0; $i < $n; $i++) {
    $id = bin2hex(random_bytes(16));
    session_id($id);
    if (!session_start()) {
        fwrite(STDERR, "tallowcask: bench hosts: session $i could not start; see the lines above\n");
        exit(1);
    }
    $_SESSION['n'] = 1;
    $_SESSION['pad'] = str_repeat('x', 1000);
    if (!session_write_close()) {
        fwrite(STDERR, "tallowcask: bench hosts: session $i was not written; see the lines above\n");
        exit(1);
    }
}
echo $id, "\n";
