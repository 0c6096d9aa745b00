<?php
// A counter visit that then sends a line every 50 ms for 3 s, holding its session: a client
// that hangs up meanwhile makes Apache's next write fail, which ends the script there.
session_start();
$n = ($_SESSION['n'] ?? 0) + 1;
$_SESSION['n'] = $n;
for ($i = 0; $i < 60; $i++) {
    echo "n=$n ", str_repeat('.', 1024), "\n";
    flush();
    usleep(50000);
}
