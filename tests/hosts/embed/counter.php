<?php
// One visit of a client whose requests never overlap: counts the visits, and which request
// threads wrote the session and how often the previous write came from another thread.
session_start();
$thread = (int) $_SERVER['ZTS_THREAD'];
$_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1;
$_SESSION['threads'][$thread] = true;
if (isset($_SESSION['last']) && $_SESSION['last'] !== $thread) {
    $_SESSION['cross'] = ($_SESSION['cross'] ?? 0) + 1;
}
$_SESSION['last'] = $thread;
