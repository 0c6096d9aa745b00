<?php
// N visits of 32 visitors' 1 KiB sessions in one process, one after another, as session.php makes
// them (start, count up, close); prints the microseconds per visit.
//   php -d session.save_handler=... visit.php N
ini_set('session.use_cookies', '0');
ini_set('session.use_strict_mode', '0');
ini_set('session.cache_limiter', '');
$ids = [];
for ($i = 0; $i < 32; $i++) {
    $ids[] = bin2hex(random_bytes(16));
}
$n = (int)($argv[1] ?? 100000);
$t = hrtime(true);
for ($i = 0; $i < $n; $i++) {
    session_id($ids[$i % 32]);
    session_start();
    $_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1;
    $_SESSION['pad'] ??= str_repeat('x', 1000);
    session_write_close();
}
printf("%.3f\n", (hrtime(true) - $t) / 1e3 / $n);
