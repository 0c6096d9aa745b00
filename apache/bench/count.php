<?php
// The benchmark's page: a counter in the session, as a page that keeps a visitor's state does.
session_start();
$n = ($_SESSION['n'] ?? 0) + 1;
$_SESSION['n'] = $n;
echo "n=$n\n";
