<?php
// A counter in the session: each request adds one and answers with the new count, in the body
// and in an X-Count header (which the server's access log records). ?destroy=1 ends the session.
session_start();
if (isset($_GET['destroy'])) {
    session_destroy();
    echo "destroyed\n";
    return;
}
$n = ($_SESSION['n'] ?? 0) + 1;
$_SESSION['n'] = $n;
header('X-Count: ' . $n);
echo "n=$n pid=" . getmypid() . "\n";
