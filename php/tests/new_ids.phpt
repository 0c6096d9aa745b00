--TEST--
tallowcask: ids it makes start with a hex digit (so they spread over the store's 16 shards) and otherwise follow sid_length and sid_bits_per_character
--INI--
session.save_handler=tallowcask
session.use_cookies=0
session.use_strict_mode=1
session.cache_limiter=
session.gc_probability=0
session.sid_length=32
--FILE--
<?php
ob_start();  // no output before the last session call: it would send the headers
foreach ([4, 5, 6] as $bits) {
    ini_set('session.sid_bits_per_character', (string)$bits);
    $alphabet = substr('0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ,-', 0, 1 << $bits);
    session_start();
    $firsts = [];
    $bad = 0;
    for ($i = 0; $i < 400; $i++) {
        session_regenerate_id(true);
        $id = session_id();
        if (strlen($id) !== 32 || strspn($id, $alphabet) !== 32 || strspn($id[0], '0123456789abcdef') !== 1) {
            $bad++;
        }
        $firsts[$id[0]] = true;
    }
    session_destroy();
    echo "$bits bits: ", $bad, " bad ids, ", count($firsts) >= 15 ? "first characters spread" : "first characters skewed: " . implode('', array_keys($firsts)), "\n";
}
?>
--EXPECT--
4 bits: 0 bad ids, first characters spread
5 bits: 0 bad ids, first characters spread
6 bits: 0 bad ids, first characters spread
