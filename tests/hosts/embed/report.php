<?php
// Prints what counter.php left in the client's session.
session_start();
printf("id=%s n=%d threads=%d cross=%d\n", session_id(), $_SESSION['n'] ?? 0,
    count($_SESSION['threads'] ?? []), $_SESSION['cross'] ?? 0);
