--TEST--
tallowcask: tallowcask.fsync takes what PHP's ini parser makes of no/off/false/0, refuses anything else
--INI--
tallowcask.fsync=no
--FILE--
<?php
require __DIR__ . '/child.inc';
// This process: "no" unquoted reaches the handler as "" and is taken without a warning.
var_dump(ini_get('tallowcask.fsync'));
// Each value as -d gives it (through the same parser): what the setting holds, and the warning.
foreach (['no', 'off', 'false', '0', '"no"', 'everysec', 'always', 'sometimes', '"off"'] as $value) {
    [$out, $err] = child_php('echo json_encode(ini_get("tallowcask.fsync"));', ['tallowcask.fsync' => $value]);
    // A start-up warning goes to either stream, as display_startup_errors and the log say.
    $said = preg_match_all('/tallowcask: .*/', "$out\n$err", $lines) ? $lines[0] : [];
    $held = substr($out, strrpos($out, "\n") === false ? 0 : strrpos($out, "\n") + 1);
    $refused = preg_match('/^tallowcask: tallowcask.fsync must be "everysec", "always" or "no" \(or an unquoted off, false or 0\), not "(.*)" in/', $said[0] ?? '', $m);
    echo str_pad($value, 10), ' ', $held, ' ', $refused ? "refused \"$m[1]\"" : ($said === [] ? 'taken' : implode(' | ', $said)), "\n";
}
?>
--EXPECT--
string(0) ""
no         "" taken
off        "" taken
false      "" taken
0          "0" taken
"no"       "no" taken
everysec   "everysec" taken
always     "always" taken
sometimes  "everysec" refused "sometimes"
"off"      "everysec" refused "off"
