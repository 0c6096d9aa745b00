<?php
// The benchmark's request: a visit that reads its session, counts, and writes it back.
session_start();
$_SESSION['visits'] = ($_SESSION['visits'] ?? 0) + 1;
$_SESSION['last'] = str_repeat('x', 100);
