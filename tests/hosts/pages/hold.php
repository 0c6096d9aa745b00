<?php
// Counts a visit, then keeps the session (and its lock) for up to 20 s before writing it: a
// file named for this process's id in the folder HOLD_DIR (the server's parameter) says it
// holds it.
session_start();
$_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1;
file_put_contents($_SERVER['HOLD_DIR'] . '/' . getmypid(), (string)$_SESSION['n']);
for ($i = 0; $i < 200; $i++) {
    usleep(100000);
}
echo $_SESSION['n'], ' ', getmypid(), "\n";
