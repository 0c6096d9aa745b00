<?php
// Writes ?count sessions of ?size bytes to distinct ids ("fill" plus a number, spread over the
// shards by a hex digit first), one session cycle each, and reports the store's figures as JSON.
// With ?check=1 it also reports the most accounted bytes seen after any write beyond the cap.
set_time_limit(0);
$count = (int)($_GET['count'] ?? 1000);
$size = (int)($_GET['size'] ?? 16);
$data = str_repeat('s', $size);
$worst = 0;
$rss_before = rss_bytes();
$start = hrtime(true);
for ($n = 0; $n < $count; $n++) {
    session_id(dechex($n % 16) . 'fill' . $n);
    session_start();
    $_SESSION['d'] = $data;
    session_write_close();
    if (isset($_GET['check'])) {
        $info = tallowcask_info();
        $worst = max($worst, $info['bytes'] - $info['max_memory']);
    }
}
$elapsed = hrtime(true) - $start;
$info = tallowcask_info();
unset($info['shards']);
$info['cycle_ns'] = isset($_GET['check']) ? 0 : (int)($elapsed / max($count, 1));
$info['over_cap'] = $worst;
$info['rss_growth'] = rss_bytes() - $rss_before;
header('Content-Type: application/json');
echo json_encode($info), "\n";

function rss_bytes(): int {
    preg_match('/^VmRSS:\s+(\d+) kB/m', file_get_contents('/proc/self/status'), $m);
    return (int)$m[1] * 1024;
}
