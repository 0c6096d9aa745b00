<?php
// How many of the fill sessions ?from to ?to - 1 read back with ?size bytes.
set_time_limit(0);
$size = (int)($_GET['size'] ?? 16);
$readable = 0;
for ($n = (int)$_GET['from']; $n < (int)$_GET['to']; $n++) {
    session_id(dechex($n % 16) . 'fill' . $n);
    session_start(['read_and_close' => true]);
    $readable += strlen($_SESSION['d'] ?? '') === $size;
}
echo $readable, "\n";
