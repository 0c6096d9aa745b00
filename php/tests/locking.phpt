--TEST--
tallowcask: the session lock's settings, and one request taking its own session again and again
--INI--
session.save_handler=tallowcask
session.use_cookies=0
session.cache_limiter=
session.gc_probability=0
--FILE--
<?php
ob_start();  // output counts as headers sent, after which PHP refuses to regenerate ids
var_dump(ini_get('tallowcask.locking'), ini_get('tallowcask.lock_wait'));
foreach (['-1', 'soon', '', '10s'] as $bad) {
    var_dump(ini_set('tallowcask.lock_wait', $bad));
}
var_dump(ini_set('tallowcask.lock_wait', '0'), ini_get('tallowcask.lock_wait'));

// The figure phpinfo() shows: how many session locks the process holds now.
function locks_held(): string {
    ob_start();
    phpinfo(INFO_MODULES);
    preg_match('/Session locks held now => (\d+)/', ob_get_clean(), $m);
    return $m[1] ?? '?';
}

// With no wait allowed, any lock this request failed to give back, or any read that waited for
// the request's own lock, would fail session_start() with a warning.
session_id('again');
var_dump(session_start());
var_dump(session_reset());            // reads again while holding the lock
$_SESSION['n'] = 1;
session_write_close();
var_dump(session_start());            // the lock was given back, and is taken again
var_dump(session_regenerate_id(), session_id() !== 'again');  // 'again' keeps n = 1
echo "held after regenerating: ", locks_held(), "\n";  // the new id's, not the old one's too
session_abort();
session_id('again');
var_dump(session_start(['read_and_close' => true]), $_SESSION);
var_dump(session_start());
$_SESSION['n'] = 2;
var_dump(session_destroy());
session_id('again');
var_dump(session_start(), $_SESSION);
session_write_close();
echo "held after closing: ", locks_held(), "\n";

ini_set('tallowcask.locking', '0');
session_id('unlocked');
var_dump(session_start(), session_reset());
$_SESSION['n'] = 3;
session_write_close();
ini_set('tallowcask.locking', '1');
session_id('unlocked');
session_start();
var_dump($_SESSION);
?>
--EXPECTF--
string(1) "1"
string(5) "30000"

Warning: ini_set(): tallowcask: tallowcask.lock_wait must be a whole number of milliseconds, 0 or more (0: do not wait); "-1" is not, the setting stays as it was in %s on line %d
bool(false)

Warning: ini_set(): tallowcask: tallowcask.lock_wait must be a whole number of milliseconds, 0 or more (0: do not wait); "soon" is not, the setting stays as it was in %s on line %d
bool(false)

Warning: ini_set(): tallowcask: tallowcask.lock_wait must be a whole number of milliseconds, 0 or more (0: do not wait); "" is not, the setting stays as it was in %s on line %d
bool(false)

Warning: ini_set(): tallowcask: tallowcask.lock_wait must be a whole number of milliseconds, 0 or more (0: do not wait); "10s" is not, the setting stays as it was in %s on line %d
bool(false)
string(5) "30000"
string(1) "0"
bool(true)
bool(true)
bool(true)
bool(true)
bool(true)
held after regenerating: 1
bool(true)
array(1) {
  ["n"]=>
  int(1)
}
bool(true)
bool(true)
bool(true)
array(0) {
}
held after closing: 0
bool(true)
bool(true)
array(1) {
  ["n"]=>
  int(3)
}
