--TEST--
tallowcask: module, setting and handler registration
--EXTENSIONS--
session
--FILE--
<?php
$handler = [ini_set('session.save_handler', 'tallowcask'), ini_get('session.save_handler')];
var_dump(extension_loaded('tallowcask'));
var_dump((new ReflectionExtension('tallowcask'))->getDependencies());
var_dump(ini_get('tallowcask.save_path'));
// System settings: read once at start-up, so a script cannot change them.
foreach (['save_path' => '/tmp/elsewhere', 'max_memory' => '1M', 'max_session_size' => '1K'] as $name => $value) {
    var_dump(ini_set("tallowcask.$name", $value), ini_get("tallowcask.$name"));
}
var_dump(...$handler);
$info = tallowcask_info();
var_dump(array_keys($info), count($info['shards']), $info['processes'], $info['host']);
?>
--EXPECT--
bool(true)
array(1) {
  ["session"]=>
  string(8) "Required"
}
string(0) ""
bool(false)
string(0) ""
bool(false)
string(1) "0"
bool(false)
string(1) "0"
string(5) "files"
string(10) "tallowcask"
array(18) {
  [0]=>
  string(8) "sessions"
  [1]=>
  string(5) "bytes"
  [2]=>
  string(10) "max_memory"
  [3]=>
  string(16) "max_session_size"
  [4]=>
  string(7) "expired"
  [5]=>
  string(7) "evicted"
  [6]=>
  string(6) "loaded"
  [7]=>
  string(9) "last_save"
  [8]=>
  string(12) "last_save_ok"
  [9]=>
  string(9) "save_path"
  [10]=>
  string(10) "pool_store"
  [11]=>
  string(6) "shards"
  [12]=>
  string(10) "locks_held"
  [13]=>
  string(12) "lock_waiting"
  [14]=>
  string(10) "lock_waits"
  [15]=>
  string(13) "lock_timeouts"
  [16]=>
  string(9) "processes"
  [17]=>
  string(4) "host"
}
int(16)
int(1)
string(32) "one process serves every request"
