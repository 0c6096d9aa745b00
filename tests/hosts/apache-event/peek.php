<?php
// Reads the session without keeping it open, then holds its thread for ?ms= milliseconds, so
// that requests sent together are served by as many threads as there are requests.
session_start(['read_and_close' => true]);
$n = $_SESSION['n'] ?? 0;
header('X-Count: ' . $n);
usleep(1000 * (int)($_GET['ms'] ?? 0));
echo "n=$n\n";
