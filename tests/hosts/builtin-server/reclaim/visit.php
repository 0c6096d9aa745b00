<?php
// One visitor's session cycle on one of a few ids of its own (?id), as a counter.
session_id('visit' . (int)($_GET['id'] ?? 0));
session_start();
$_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1;
session_write_close();
echo $_SESSION['n'], "\n";
