<?php
// What the session handler holds for an app's session, read without changing it: the test
// sends the app's cookie under ?name=COOKIE and gets the handler's name and the session's keys
// (one level down too: DokuWiki keeps its login under a key of its own). ?opcache=1 says
// whether OPcache serves this server's scripts.
header('Content-Type: text/plain');
if (isset($_GET['opcache'])) {
    $status = function_exists('opcache_get_status') ? opcache_get_status(false) : false;
    echo 'opcache=', ($status && $status['opcache_enabled']) ? 'on' : 'off', "\n";
    exit;
}
session_name((string)($_GET['name'] ?? 'PHPSESSID'));
session_start(['read_and_close' => true]);
$keys = [];
foreach ($_SESSION as $key => $value) {
    $keys[$key] = is_array($value) ? array_keys($value) : gettype($value);
}
echo json_encode(['handler' => ini_get('session.save_handler'), 'keys' => $keys]), "\n";
