<?php
// One visit of a 1 KiB session: its count goes up by one.
session_start();
$_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1;
$_SESSION['pad'] ??= str_repeat('x', 1000);
echo $_SESSION['n'], "\n";
