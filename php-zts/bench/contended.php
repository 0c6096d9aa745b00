<?php
// The contended benchmark's request: every thread visits the same session. Prints how long
// session_start() waited for the session, in microseconds.
$start = hrtime(true);
session_start();
$waited = intdiv(hrtime(true) - $start, 1000);
$_SESSION['visits'] = ($_SESSION['visits'] ?? 0) + 1;
$_SESSION['last'] = str_repeat('x', 100);
echo $waited, "\n";
