<?php
// One visit of a 1 KiB session: its count goes up by one. The answer is one echo, as the
// baseline's is: PHP's built-in server sends each echo in a system call of its own, and a
// second one would be charged to the session.
session_start();
$_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1;
$_SESSION['pad'] ??= str_repeat('x', 1000);
echo $_SESSION['n'] . "\n";
