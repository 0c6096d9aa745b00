<?php
// The session store's figures in Prometheus' text exposition format, for a Prometheus server (or
// any scraper that reads it) to collect and graph. The page starts no session.
//
// In production serve it to the monitoring host only (a separate vhost or a deny rule): the
// figures say how busy the site is.
header('Content-Type: text/plain; version=0.0.4; charset=utf-8');
$info = tallowcask_info();

function metric(string $name, string $type, string $help, array $samples): void {
    echo "# HELP $name $help\n# TYPE $name $type\n";
    foreach ($samples as $labels => $value) {
        echo $name, $labels === '' ? '' : $labels, ' ', $value, "\n";
    }
}

metric('tallowcask_sessions', 'gauge', 'Sessions held in the store.', ['' => $info['sessions']]);
metric('tallowcask_bytes', 'gauge', 'Heap bytes the store holds: sessions and tables.',
    ['' => $info['bytes']]);
metric('tallowcask_max_memory_bytes', 'gauge', 'The memory cap (tallowcask.max_memory); 0 for none.',
    ['' => $info['max_memory']]);
metric('tallowcask_expired_total', 'counter', 'Sessions removed as expired since start.',
    ['' => $info['expired']]);
metric('tallowcask_evicted_total', 'counter', 'Sessions evicted to stay under the memory cap since start.',
    ['' => $info['evicted']]);
metric('tallowcask_loaded_sessions', 'gauge', 'Sessions loaded from the dump at start.',
    ['' => $info['loaded']]);
metric('tallowcask_last_save_timestamp_seconds', 'gauge', 'When the dump was last saved (unix time); 0 for never.',
    ['' => $info['last_save']]);
metric('tallowcask_last_save_ok', 'gauge', 'Whether the last save of the dump succeeded (1) or failed (0).',
    ['' => (int)$info['last_save_ok']]);
metric('tallowcask_locks_held', 'gauge', 'Session locks held by requests now.',
    ['' => $info['locks_held']]);
metric('tallowcask_lock_waiting', 'gauge', 'Requests waiting for a session lock now.',
    ['' => $info['lock_waiting']]);
metric('tallowcask_lock_waits_total', 'counter', 'Requests that found their session locked and waited, since start.',
    ['' => $info['lock_waits']]);
metric('tallowcask_lock_timeouts_total', 'counter', 'Lock waits that ran out (tallowcask.lock_wait), since start.',
    ['' => $info['lock_timeouts']]);
$shards = [];
foreach ($info['shards'] as $shard => $sessions) {
    $shards["{shard=\"$shard\"}"] = $sessions;
}
metric('tallowcask_shard_sessions', 'gauge', 'Sessions held in each of the store\'s shards.', $shards);
