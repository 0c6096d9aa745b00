--TEST--
tallowcask: ids it makes follow sid_length and sid_bits_per_character, their first characters spread over the store's 16 shards (shard 15 at most a quarter) and are not only hex digits past 4 bits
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
    $shards = array_fill(0, 16, 0);
    $bad = 0;
    for ($i = 0; $i < 4000; $i++) {
        session_regenerate_id(true);
        $id = session_id();
        if (strlen($id) !== 32 || strspn($id, $alphabet) !== 32) {
            $bad++;
        }
        $firsts[$id[0]] = true;
        $hex = strpos('0123456789abcdef', $id[0]);
        $shards[$hex === false ? 15 : $hex]++;
    }
    session_destroy();
    $spread = count(array_filter($shards)) === 16 && $shards[15] <= 1000;
    $more = $bits === 4 ? count($firsts) === 16 : count($firsts) > 16;
    echo "$bits bits: ", $bad, " bad ids, ",
        $spread ? "shards spread" : "shards skewed: " . implode(' ', $shards), ", ",
        $more ? "first characters as expected" : "first characters: " . implode('', array_keys($firsts)), "\n";
}
?>
--EXPECT--
4 bits: 0 bad ids, shards spread, first characters as expected
5 bits: 0 bad ids, shards spread, first characters as expected
6 bits: 0 bad ids, shards spread, first characters as expected
