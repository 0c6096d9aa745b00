<?php
// A session save handler keeping each session as one APCu entry in the server's shared memory:
// the store in the server's own memory that PHP offers without tallowcask. Like the redis
// extension's default it takes no lock, so concurrent requests for one session can lose updates.
// Loaded before every page with auto_prepend_file.
final class ApcuSessionHandler implements SessionHandlerInterface, SessionUpdateTimestampHandlerInterface
{
    private int $lifetime = 1440;

    private static function key(string $id): string
    {
        return 'sess_' . $id;
    }

    public function open(string $path, string $name): bool
    {
        $this->lifetime = (int)ini_get('session.gc_maxlifetime');
        return true;
    }

    public function close(): bool
    {
        return true;
    }

    public function read(string $id): string|false
    {
        $data = apcu_fetch(self::key($id), $found);
        return $found ? $data : '';
    }

    public function write(string $id, string $data): bool
    {
        return apcu_store(self::key($id), $data, $this->lifetime);
    }

    public function destroy(string $id): bool
    {
        apcu_delete(self::key($id));
        return true;
    }

    // APCu drops each entry when its time to live has passed.
    public function gc(int $max_lifetime): int|false
    {
        return 0;
    }

    public function validateId(string $id): bool
    {
        return apcu_exists(self::key($id));
    }

    public function updateTimestamp(string $id, string $data): bool
    {
        return apcu_store(self::key($id), $data, $this->lifetime);
    }
}

session_set_save_handler(new ApcuSessionHandler(), true);
