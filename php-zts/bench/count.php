<?php
// Prints the visit count of the client's session, after the contended benchmark's run.
session_start(['read_and_close' => true]);
echo 'count=', $_SESSION['visits'] ?? 0, "\n";
