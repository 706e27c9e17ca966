<?php
// The deletes of one request for metacached's must-use plugin (loaded with Writes.php):
// sent at once, deferred to the end of a transaction, or skipped as repeats.

declare(strict_types=1);

namespace Metacached\WordPress;

defined('ABSPATH') || exit;

/**
 * The deletes (and flushes) of one request: sent at once, deferred to the end of an open
 * transaction, or skipped when the same one was sent already and no statement that names
 * a meta table has run since. A skip is safe only then: whatever the daemon loaded after
 * that delete (for this request or another) holds this request's rows as they are now;
 * a read in between does not matter, a write does.
 */
final class Deletes
{
    /** "type id" (or "type *" for a flush) => the value of Changes::count() when it was confirmed. */
    private static array $sent = [];
    /**
     * Scope => what waits for the end of the transaction: 'flush' => the flush, 'ids' =>
     * ID => true, 'delete' => the sender of their deletes.
     */
    private static array $deferred = [];

    /**
     * A delete of object $id (null: every object) of the meta type; $send sends it for a
     * list of IDs (a flush takes none) and tells whether the daemon confirmed it.
     */
    public static function request(string $metaType, ?int $id, callable $send): void
    {
        if (Transaction::defers()) {
            if ($id === null) {
                self::$deferred[$metaType]['flush'] = $send;
            } else {
                self::$deferred[$metaType]['ids'][$id] = true;
                self::$deferred[$metaType]['delete'] = $send;
            }
            return;
        }
        $key = $metaType . ' ' . ($id ?? '*');
        $changes = Changes::count();
        if ((self::$sent[$key] ?? -1) === $changes || (self::$sent["$metaType *"] ?? -1) === $changes) {
            return;
        }
        if ($send($id === null ? [] : [$id])) {
            self::$sent[$key] = $changes;
        }
    }

    /**
     * Whether the daemon's rows of the object, read by this request, may be older than
     * the database's: read after a statement that may have changed meta rows, with no
     * delete of it confirmed since that statement.
     */
    public static function loadedStale(string $metaType, int $id): bool
    {
        $at = Changes::loadedAt($metaType, $id);
        return $at !== null && $at > max(self::$sent["$metaType $id"] ?? 0, self::$sent["$metaType *"] ?? 0);
    }

    /** At the end of a transaction: its flushes, and the deletes of its objects in one request per type (and site). */
    public static function sendDeferred(): void
    {
        $deferred = self::$deferred;
        self::$deferred = [];
        foreach ($deferred as $metaType => $waiting) {
            if (isset($waiting['flush']) && $waiting['flush']([])) {
                self::$sent["$metaType *"] = Changes::count();
            }
            $ids = array_keys($waiting['ids'] ?? []);
            if ($ids !== [] && $waiting['delete']($ids)) {
                foreach ($ids as $id) {
                    self::$sent["$metaType $id"] = Changes::count();
                }
            }
        }
    }
}
