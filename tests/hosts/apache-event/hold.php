<?php
// A counter visit that keeps its session ?ms= milliseconds before it ends, holding the session's
// lock all that time: the next request of the same visitor waits for it.
session_start();
$n = ($_SESSION['n'] ?? 0) + 1;
$_SESSION['n'] = $n;
header('X-Count: ' . $n);
usleep(1000 * (int)($_GET['ms'] ?? 0));
echo "n=$n\n";
