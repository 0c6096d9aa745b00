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
var_dump(ini_set('tallowcask.save_path', '/tmp/elsewhere'), ini_get('tallowcask.save_path'));
var_dump(...$handler);
?>
--EXPECT--
bool(true)
array(1) {
  ["session"]=>
  string(8) "Required"
}
string(0) ""
string(0) ""
string(14) "/tmp/elsewhere"
string(5) "files"
string(10) "tallowcask"
