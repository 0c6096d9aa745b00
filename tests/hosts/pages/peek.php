<?php
// Reads the session without writing it: "COUNT PID", COUNT 0 for none.
session_start(['read_and_close' => true]);
echo $_SESSION['n'] ?? 0, ' ', getmypid(), "\n";
