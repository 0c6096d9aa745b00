<?php
// Counts a visit in the client's session, then ends the request the way the setting
// "zts_test.ending" names (read with get_cfg_var): normal, exit, fatal (memory exhausted),
// exception (uncaught), timeout (max_execution_time) or abort (output to a client that is gone,
// with the host's --abort-output). Whichever way it ends, the session's lock must be given back,
// or the client's next request waits for it until tallowcask.lock_wait runs out.
session_start();
$_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1;
switch (get_cfg_var('zts_test.ending')) {
    case 'exit':
        exit(3);
    case 'fatal':
        ini_set('memory_limit', '8M');
        $waste = str_repeat('x', 16 << 20);
        break;
    case 'exception':
        throw new RuntimeException('left uncaught');
    case 'timeout':
        set_time_limit(1);
        for (;;) {
        }
    case 'abort':
        echo "to nobody\n";
        flush();
        break;
}
