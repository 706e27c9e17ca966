<?php
/**
 * Plugin Name: metacached
 * Description: Loads user and post meta from the local metacached daemon instead of the database, and tells the daemon to forget what WordPress writes.
 * Version: 0.1.0
 *
 * A must-use plugin: copy this file and the directory metacached/ (which holds the PHP
 * client, Client.php, and the Site Health report, SiteHealth.php) into
 * wp-content/mu-plugins/. The only setting is the daemon's socket, the constant
 * METACACHED_SOCKET (define it in wp-config.php to change it); Site Health also reads
 * the follower's status file, METACACHED_FOLLOW_STATUS (SiteHealth.php). Without that
 * socket file the plugin does nothing at all but report it in Site Health.
 *
 * Reading: WordPress loads an object's meta into its per-request cache through
 * update_meta_cache(), whose filter runs before its query. The filter asks the daemon
 * for every ID not yet in that cache with one request, puts the objects it answered
 * into the cache exactly as WordPress would have built them, and lets WordPress go on:
 * WordPress then queries the database only for the IDs still missing (the daemon was
 * down, did not answer in time, or could not load them).
 *
 * Writing: after every meta write through WordPress's API (which fires its action once
 * the row has changed) the written object is deleted from the daemon; a delete of a key
 * across all objects, which names no object, flushes all objects of the type; a deleted
 * user or post is deleted too.
 */

declare(strict_types=1);

namespace Metacached\WordPress;

use Metacached\Client;

defined('ABSPATH') || exit;

if (!defined('METACACHED_SOCKET')) {
    define('METACACHED_SOCKET', '/run/metacached/metacached.sock');
}
// Site Health's test and Info section, which also tell of a daemon that is not there:
// two filters that only Site Health runs, and load metacached/SiteHealth.php when it does.
foreach (['site_status_tests' => 'addTest', 'debug_information' => 'addInfo'] as $filter => $method) {
    add_filter($filter, function (array $value) use ($method): array {
        require_once __DIR__ . '/metacached/SiteHealth.php';
        return SiteHealth::$method($value);
    });
}
// Checked once per request: a site without the daemon runs exactly as without the plugin.
if (!file_exists(METACACHED_SOCKET)) {
    return;
}
require_once __DIR__ . '/metacached/Client.php';

/** WordPress's meta type => the daemon's object type. */
const TYPES = ['user' => Client::USER, 'post' => Client::POST];

/**
 * The daemon as this request sees it. After a failed read the rest of the request reads
 * the database, so that a daemon that hangs costs a page one timeout, not one per batch.
 * Deletes go on after a failed read (a read may only have been slow, and a write that
 * the daemon does not hear of would leave it serving the old rows), but stop after a
 * failed delete: a page waits for at most one read and one delete timeout.
 */
final class Daemon
{
    private static ?Client $client = null;
    private static bool $readsFailed = false;
    private static bool $deletesFailed = false;
    /** Meta types for which a delete of a key across all objects has begun. */
    private static array $bulkDelete = [];

    private static function client(): Client
    {
        return self::$client ??= new Client(METACACHED_SOCKET);
    }

    /**
     * The daemon holds the tables wp_usermeta and wp_postmeta of the database it was
     * given. Another table prefix, or a site of a network other than the main one (its
     * own wp_N_postmeta), is not its business.
     */
    private static function serves(string $metaType): bool
    {
        return isset(TYPES[$metaType]) && _get_meta_table($metaType) === 'wp_' . $metaType . 'meta';
    }

    /** Filter update_{$type}_metadata_cache: fills WordPress's cache, never answers. */
    public static function prime(mixed $check, mixed $objectIds, string $metaType): mixed
    {
        if ($check !== null || !self::serves($metaType) || !is_array($objectIds)) {
            return $check;
        }
        $group = $metaType . '_meta';
        $missing = [];
        foreach (wp_cache_get_multiple(array_map('intval', $objectIds), $group) as $id => $cached) {
            if ($cached === false && $id > 0) {
                $missing[] = $id;
            }
        }
        if ($missing === [] || self::$readsFailed) {
            return null;
        }
        $objects = self::client()->getObjects(TYPES[$metaType], $missing);
        if ($objects === false) {
            self::$readsFailed = true;
        } elseif ($objects !== []) {
            wp_cache_add_multiple($objects, $group);
        }
        return null;    // WordPress goes on, and queries whatever is still missing
    }

    /** After a write of one object's meta. */
    public static function forget(string $metaType, mixed $objectId): void
    {
        if (!self::serves($metaType)) {
            return;
        }
        $id = (int) $objectId;
        if ($id <= 0 || isset(self::$bulkDelete[$metaType])) {
            // A delete of a key across all objects: WordPress passes on whatever object ID
            // its caller gave (0 or null, usually), not the objects it changed.
            unset(self::$bulkDelete[$metaType]);
            self::tell(fn (Client $c) => $c->flush(TYPES[$metaType]), "flush of every $metaType");
            return;
        }
        self::tell(fn (Client $c) => $c->delete(TYPES[$metaType], $id), "delete of $metaType $id");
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

    private static function tell(callable $request, string $what): void
    {
        if (self::$deletesFailed) {
            return;
        }
        if (!$request(self::client())) {
            // The daemon may still hold the old rows (unless it is simply not running):
            // worth a line in the log, not a PHP warning.
            self::$deletesFailed = self::$readsFailed = true;
            error_log("metacached: the daemon did not confirm the $what");
        }
    }
}

foreach (array_keys(TYPES) as $type) {
    add_filter("update_{$type}_metadata_cache",
        fn ($check, $objectIds) => Daemon::prime($check, $objectIds, $type), 10, 2);
    add_filter("delete_{$type}_metadata",
        fn ($check, $objectId, $key, $value, $deleteAll) => Daemon::noteBulkDelete($check, $type, (bool) $deleteAll), 10, 5);
    foreach (['added', 'updated', 'deleted'] as $write) {
        add_action("{$write}_{$type}_meta", fn ($metaIds, $objectId) => Daemon::forget($type, $objectId), 10, 2);
    }
}
add_action('deleted_user', fn ($id) => Daemon::forget('user', $id), 10, 1);
add_action('deleted_post', fn ($id) => Daemon::forget('post', $id), 10, 1);
