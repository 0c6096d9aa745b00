<?php
// One visit: prints the thread, the cookie the client sent, the session id and the visit count.
session_start();
$_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1;
printf("t=%s cookie=%s id=%s n=%d\n", $_SERVER['ZTS_THREAD'], $_COOKIE[session_name()] ?? '-',
    session_id(), $_SESSION['n']);
