<?php
// A session handler over APCu (the pool's shared memory), written for the benchmark as an
// application would: no locking, sessions expire by APCu's ttl. Prepended to every request of
// the benchmark's apcu pool (auto_prepend_file).
final class ApcuSessionHandler implements SessionHandlerInterface, SessionUpdateTimestampHandlerInterface
{
    public function open(string $path, string $name): bool { return true; }
    public function close(): bool { return true; }
    public function read(string $id): string|false
    {
        $data = apcu_fetch("sess_$id");
        return $data === false ? '' : $data;
    }
    public function write(string $id, string $data): bool
    {
        return apcu_store("sess_$id", $data, (int)ini_get('session.gc_maxlifetime'));
    }
    public function destroy(string $id): bool { apcu_delete("sess_$id"); return true; }
    public function gc(int $max_lifetime): int|false { return 0; }
    public function validateId(string $id): bool { return apcu_exists("sess_$id"); }
    public function updateTimestamp(string $id, string $data): bool { return $this->write($id, $data); }
}
session_set_save_handler(new ApcuSessionHandler(), true);
