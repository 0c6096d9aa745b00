<?php
// A per-visitor counter: each browser (each session cookie) counts its own visits.
session_start();
$visits = ($_SESSION['visits'] ?? 0) + 1;
$_SESSION['visits'] = $visits;
?>
<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Visits</title></head>
<body>
<h1>Visits</h1>
<p>You have opened this page <strong data-visits="<?= $visits ?>"><?= $visits ?></strong>
time<?= $visits === 1 ? '' : 's' ?>.</p>
<p><a href="counter.php">Once more</a> · <a href="signin.php">Sign in</a> · <a href="index.php">Home</a></p>
</body>
</html>
