<?php
// The demo site's front page: what there is to try.
session_start();
$name = $_SESSION['name'] ?? null;
?>
<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>tallowcask demo</title></head>
<body>
<h1>tallowcask demo</h1>
<p>Every page here keeps its state in a PHP session held in the server's memory by the
tallowcask save handler. Stop the server with Ctrl-C (or a plain <code>kill</code>) and start it
again: your session is still there.</p>
<ul>
  <li><a href="counter.php">Visit counter</a>: counts your visits, and only yours.</li>
  <li><a href="signin.php">Sign in</a>: keeps your name until you sign out<?=
    $name === null ? '' : ' (you are signed in as ' . htmlspecialchars($name, ENT_QUOTES) . ')' ?>.</li>
  <li><a href="metrics.php">Metrics</a>: the session store's figures, in the text format a
    Prometheus server collects.</li>
</ul>
</body>
</html>
