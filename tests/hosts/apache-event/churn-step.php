<?php
// One step of a visitor in the churn test: ?op= picks the session call, ?size= the bytes a write
// stores beside the count. Answers "op=OP n=N", N the count the session holds after the step (0:
// none), or "op=OP n=N corrupt" when the bytes read back do not belong to the count read.
//
//   write            adds one to the count and stores SIZE bytes
//   regenerate       a new id, the old session dropped; adds one
//   regenerate-keep  a new id, the old session kept; adds one
//   gc               PHP's collection from within the session, of sessions idle for over ten
//                    seconds; adds one
//   lazy             a visit with lazy_write: nothing changes
//   peek             read_and_close: nothing changes
//   abort            changes the count, then session_abort: the stored one stays
//   reset            changes the count, then session_reset: the stored one is read again
//   destroy          ends the session
$op = $_GET['op'] ?? 'write';
$size = (int)($_GET['size'] ?? 0);
$options = ['lazy' => ['lazy_write' => true], 'peek' => ['read_and_close' => true]][$op] ?? [];
if ($op === 'gc') {
    ini_set('session.gc_maxlifetime', '10');  // for this request: its own session too
}
session_start($options);

function blob(int $n, int $size): string { return str_repeat(chr(65 + $n % 26), $size); }

$n = $_SESSION['n'] ?? 0;
$intact = !isset($_SESSION['blob']) || $_SESSION['blob'] === blob($n, $_SESSION['size'] ?? -1);
if ($op === 'regenerate' || $op === 'regenerate-keep') {
    session_regenerate_id($op === 'regenerate');
} elseif ($op === 'gc') {
    session_gc();
}
switch ($op) {
    case 'write':
    case 'regenerate':
    case 'regenerate-keep':
    case 'gc':
        $n++;
        $_SESSION['n'] = $n;
        $_SESSION['size'] = $size;
        $_SESSION['blob'] = blob($n, $size);
        break;
    case 'abort':
        $_SESSION['n'] = -1;
        session_abort();
        break;
    case 'reset':
        $_SESSION['n'] = -1;
        session_reset();
        $n = $_SESSION['n'] ?? 0;
        break;
    case 'destroy':
        session_destroy();
        $n = 0;
        break;
}
echo "op=$op n=$n", $intact ? '' : ' corrupt', "\n";
