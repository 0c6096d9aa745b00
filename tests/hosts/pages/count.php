<?php
// One visit: the session's count goes up by one. Answers "COUNT PID".
session_start();
$_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1;
echo $_SESSION['n'], ' ', getmypid(), "\n";
