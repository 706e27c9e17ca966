<?php
// The write side of metacached's must-use plugin (metacached.php loads it through
// writes() on a request's first write): tells the daemon to forget what WordPress writes.

declare(strict_types=1);

namespace Metacached\WordPress;

use Metacached\Client;

defined('ABSPATH') || exit;

require_once __DIR__ . '/Deletes.php';

/** The hooks of WordPress's writes; the daemon's state is Daemon's. */
final class Writes
{
    /** Meta types for which a delete of a key across all objects has begun. */
    private static array $bulkDelete = [];

    /** After a write of one object's meta. */
    public static function forget(string $metaType, mixed $objectId): void
    {
        if (!Daemon::serves($metaType)) {
            return;
        }
        $id = (int) $objectId;
        if ($id <= 0 || isset(self::$bulkDelete[$metaType])) {
            // A delete of a key across all objects: WordPress passes on whatever object ID
            // its caller gave (0 or null, usually), not the objects it changed.
            unset(self::$bulkDelete[$metaType]);
            self::flush($metaType, $metaType === 'post' ? Daemon::site($metaType) : null);
            return;
        }
        $site = Daemon::site($metaType);
        Deletes::request(Daemon::scope($metaType), $id, fn (array $ids) => self::tell($metaType,
            fn (Client $c) => $c->deleteMany(TYPES[$metaType], $ids, $site), "delete of $metaType " . implode(', ', $ids)));
    }

    /** Forgets every object of the type: of one site of a network, or with null of every site. */
    public static function flush(string $metaType, ?int $site = null): void
    {
        if (Daemon::serves($metaType)) {
            Deletes::request(Daemon::scope($metaType, $site), null, fn () => self::tell($metaType,
                fn (Client $c) => $c->flush(TYPES[$metaType], $site), "flush of every $metaType"));
        }
    }

    /**
     * Actions clean_post_cache and clean_user_cache: WordPress's word for "this object's
     * rows may have changed" (its own functions fire them, and plugins call them after
     * direct SQL).
     */
    public static function clean(string $metaType, mixed $objectId): void
    {
        $id = (int) $objectId;
        if ($id > 0) {
            // clean_user_cache() leaves the user's meta in WordPress's cache, where its own
            // WP_User may just have put the daemon's rows from before the direct SQL.
            $stale = Deletes::loadedStale(Daemon::scope($metaType), $id);
            self::forget($metaType, $id);
            if ($stale) {
                wp_cache_delete($id, $metaType . '_meta');
            }
        }
    }

    /**
     * Filter delete_{$type}_metadata, before any row is deleted: notes a delete across all
     * objects. Should it find no rows, the note stays, and the next delete of that type
     * flushes: one flush too many, never one too few.
     */
    public static function noteBulkDelete(mixed $check, string $metaType, bool $deleteAll): mixed
    {
        if ($check === null && $deleteAll) {
            self::$bulkDelete[$metaType] = true;
        }
        return $check;
    }

    /** Sends a delete or flush; true when the daemon confirmed it. */
    private static function tell(string $metaType, callable $request, string $what): bool
    {
        if (Daemon::takesDeletes()) {
            if ($request(Daemon::client())) {
                return true;
            }
            // The daemon may still hold the old rows (unless it is simply not running):
            // worth a line in the log, not a PHP warning.
            Daemon::failed();
            error_log("metacached: the daemon did not confirm the $what");
        }
        require_once __DIR__ . '/Failback.php';
        Failback::note($metaType);
        return false;
    }
}
