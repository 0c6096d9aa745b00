<?php
// Many of these run at once on the same few ids. Each checks that what it read is whole and
// belongs to this id, then leaves a value of its own, of a size that differs from request to
// request. Prints EMPTY for a session with nothing in it yet and BAD for anything torn or foreign.
session_start();
if ($_SESSION === []) {
    echo "EMPTY\n";
} elseif (($_SESSION['id'] ?? null) !== session_id()
    || !is_string($_SESSION['tag'] ?? null) || !is_string($_SESSION['blob'] ?? null)
    || $_SESSION['blob'] !== str_repeat($_SESSION['tag'], $_SESSION['count'] ?? -1)
    || md5($_SESSION['blob']) !== ($_SESSION['sum'] ?? '')) {
    echo "BAD ", session_id(), " read ", json_encode($_SESSION), "\n";
}
$request = (int) $_SERVER['ZTS_REQUEST'];
$tag = sprintf("<t%s r%d>", $_SERVER['ZTS_THREAD'], $request);
$count = 1 + ($request * 7919) % 1500;
$_SESSION = ['id' => session_id(), 'tag' => $tag, 'count' => $count,
    'blob' => str_repeat($tag, $count), 'sum' => md5(str_repeat($tag, $count))];
