<?php
/**
 * Plugin Name: metacached
 * Description: Loads user and post meta from the local metacached daemon instead of the database, and tells the daemon to forget what WordPress writes.
 * Version: 0.1.0
 *
 * A must-use plugin: copy this file and the directory metacached/ (which holds the PHP
 * client, Client.php, the code that runs only when WordPress writes or a delete failed,
 * Writes.php, Deletes.php and Failback.php, and the Site Health report, SiteHealth.php)
 * into wp-content/mu-plugins/. The only setting is the daemon's socket, the constant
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
 * user or post is deleted too, and so is every object that WordPress's clean_post_cache()
 * or clean_user_cache() cleans; WordPress's database upgrade flushes both types.
 *
 * Transactions: the daemon reads committed rows through its own connection. While
 * WordPress's connection has a transaction open, the request reads the database, and the
 * deletes of what it writes wait until the transaction has ended (see Transaction).
 *
 * A delete that the daemon did not confirm is noted in an autoloaded option; the next
 * request that reaches the daemon flushes that type first (see Failback).
 *
 * This file holds what every request runs: the hooks, the read path and the transaction
 * state that every statement passes. The rest is loaded on first need (writes()).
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
/** The autoloaded option, suffixed with the meta type, that notes an unconfirmed delete (see Failback). */
const UNCONFIRMED = 'metacached_unconfirmed_';

/** The write side, loaded by the request's first write: most requests only read. */
function writes(): string
{
    require_once __DIR__ . '/metacached/Writes.php';
    return Writes::class;
}

/**
 * The daemon as this request sees it. After a failed read the rest of the request reads
 * the database, so that a daemon that hangs costs a page one timeout, not one per batch.
 * Deletes go on after a failed read (a read may only have been slow, and a write that
 * the daemon does not hear of would leave it serving the old rows), but stop after a
 * failed delete (Writes): a page waits for at most one read and one delete timeout.
 */
final class Daemon
{
    private static ?Client $client = null;
    private static bool $readsFailed = false;
    private static bool $deletesFailed = false;

    /**
     * Every request names the prefix and the database of this install: a daemon started
     * for another one does not answer, and this request then reads the database.
     */
    public static function client(): Client
    {
        global $wpdb;
        return self::$client ??= new Client(METACACHED_SOCKET, prefix: $wpdb->base_prefix,
            database: defined('DB_NAME') ? (string) DB_NAME : null);
    }

    /**
     * The daemon holds the meta tables of its prefix: <prefix>usermeta, shared by every
     * site of a network, and the posts of each site, <prefix>postmeta for site 1 and
     * <prefix>N_postmeta for site N. A table elsewhere (CUSTOM_USER_META_TABLE, a
     * prefix the daemon cannot have) is not its business.
     */
    public static function serves(string $metaType): bool
    {
        global $wpdb;
        if (!isset(TYPES[$metaType]) || preg_match('/\A[A-Za-z0-9_]{1,32}\z/', $wpdb->base_prefix) !== 1) {
            return false;
        }
        $site = self::site($metaType);
        $table = $wpdb->base_prefix . ($site === 1 ? '' : "{$site}_") . $metaType . 'meta';
        return _get_meta_table($metaType) === $table;
    }

    /** The site whose objects of $metaType are meant now: posts are per site, users are not. */
    public static function site(string $metaType): int
    {
        return $metaType === 'post' ? get_current_blog_id() : 1;
    }

    /**
     * What a delete's object ID is an ID of, for telling deletes apart within a request:
     * the type, and for posts the site (null: every site), since post 5 of one site is
     * not post 5 of another. A flush of every site stands for no site's flush: at worst
     * a delete is sent again.
     */
    public static function scope(string $metaType, int|null|false $site = false): string
    {
        if ($metaType !== 'post') {
            return $metaType;
        }
        $site = $site === false ? self::site($metaType) : $site;
        return 'post@' . ($site ?? '*');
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
        if ($missing === [] || self::$readsFailed || !Transaction::readsDaemon() || !self::ready()) {
            return null;
        }
        $objects = self::client()->getObjects(TYPES[$metaType], $missing, self::site($metaType));
        if ($objects === false) {
            self::$readsFailed = true;
        } elseif ($objects !== []) {
            wp_cache_add_multiple($objects, $group);
            Changes::loaded(self::scope($metaType), array_keys($objects));
        }
        return null;    // WordPress goes on, and queries whatever is still missing
    }

    /** Whether a delete may be sent now: none has failed, and the daemon is ready(). */
    public static function takesDeletes(): bool
    {
        return !self::$deletesFailed && self::ready();
    }

    /** After a delete the daemon did not confirm: the rest of the request leaves it alone. */
    public static function failed(): void
    {
        self::$readsFailed = self::$deletesFailed = true;
    }

    /**
     * Before the request's first use of the daemon: a delete that an earlier request
     * could not get confirmed is made good by a flush (Failback, loaded only then: the
     * note is in the autoloaded options, which WordPress has loaded already). If that
     * fails too, this request leaves the daemon alone.
     */
    private static function ready(): bool
    {
        static $ready = null;
        if ($ready === null) {
            $ready = true;
            $options = wp_load_alloptions();
            foreach (array_keys(TYPES) as $metaType) {
                if (isset($options[UNCONFIRMED . $metaType])) {
                    require_once __DIR__ . '/metacached/Failback.php';
                    $ready = Failback::recover(fn (string $metaType) => self::client()->flush(TYPES[$metaType]));
                    break;
                }
            }
            if (!$ready) {
                self::failed();
            }
        }
        return $ready;
    }
}

/**
 * The statements of this request that may have changed meta rows, counted, and when the
 * daemon's rows of each object were read: Deletes tells by them whether a delete may be
 * skipped and whether rows read may be stale.
 */
final class Changes
{
    /** Counts the statements that may have changed meta rows. */
    private static int $count = 0;
    /** "scope id" => the value of $count when the daemon's rows of it were read. */
    private static array $loaded = [];

    public static function rowsMayChange(): void
    {
        self::$count++;
    }

    public static function count(): int
    {
        return self::$count;
    }

    /** The daemon answered these objects' rows. */
    public static function loaded(string $scope, array $ids): void
    {
        foreach ($ids as $id) {
            self::$loaded["$scope $id"] = self::$count;
        }
    }

    /** The value of count() when the daemon's rows of the object were read; null: never. */
    public static function loadedAt(string $scope, int $id): ?int
    {
        return self::$loaded["$scope $id"] ?? null;
    }
}

/**
 * What a statement does to the transaction state of its connection, read from its text:
 * Statement::BEGIN (START TRANSACTION, BEGIN [WORK]), Statement::END (COMMIT or ROLLBACK
 * [WORK], not ROLLBACK TO a savepoint), Statement::CHAIN (either of them AND CHAIN: one
 * ends, the next begins), Statement::AUTOCOMMIT_ON / _OFF (SET [SESSION] autocommit, also
 * as @@autocommit, to 1/0, ON/OFF, TRUE/FALSE), Statement::AUTOCOMMIT_UNKNOWN (set to
 * anything else, DEFAULT or a variable), Statement::READ (SELECT, SHOW, DESCRIBE,
 * EXPLAIN, WITH), Statement::META_WRITE (any other statement that names a meta table), or
 * null. In any case and spacing, with comments and a trailing semicolon.
 */
final class Statement
{
    public const BEGIN = 'begin';
    public const END = 'end';
    public const CHAIN = 'chain';
    public const AUTOCOMMIT_ON = 'autocommit on';
    public const AUTOCOMMIT_OFF = 'autocommit off';
    public const AUTOCOMMIT_UNKNOWN = 'autocommit unknown';
    public const READ = 'read';
    public const META_WRITE = 'meta write';

    /** Comments as the server skips them; a /*! comment is executed, so it is no comment. */
    private const COMMENT = '(?:\s+|/\*(?!!).*?\*/|#[^\n]*|--(?:\s[^\n]*|$))';

    public static function of(string $query, string $userMetaTable = 'usermeta'): ?string
    {
        // One anchored match decides most statements by their first word (PCRE's JIT:
        // a SELECT costs well under a microsecond).
        if (!preg_match('~\A' . self::COMMENT . '*+(?:(SELECT|SHOW|DESC|DESCRIBE|EXPLAIN|WITH)|(START|BEGIN|COMMIT|ROLLBACK|SET))\b~si',
                        $query, $m)) {
            return self::writes($query, $userMetaTable);
        }
        if ($m[1] !== '') {
            return self::READ;
        }
        // The few statements that may be transaction control, as plain words.
        $words = strtoupper(trim(preg_replace(['~' . self::COMMENT . '+~s'], ' ', $query), " \t\n\r\0\x0B;"));
        $words = preg_replace('~\s*(:?=|,)\s*~', '$1', $words);
        if (preg_match('~\A(?:BEGIN(?: WORK)?|START TRANSACTION(?: .*)?)\z~s', $words)) {
            return self::BEGIN;
        }
        if (preg_match('~\A(?:COMMIT|ROLLBACK)(?: WORK)?( AND (NO )?CHAIN)?(?: (?:NO )?RELEASE)?\z~', $words, $c)) {
            return ($c[1] ?? '') !== '' && ($c[2] ?? '') === '' ? self::CHAIN : self::END;
        }
        if (str_starts_with($words, 'SET ')
            && preg_match('~(?:\ASET |,)(?:(?:SESSION |LOCAL )|@@(?:SESSION\.|LOCAL\.)?)?AUTOCOMMIT:?=([^,]*)~', $words, $a)) {
            return match (trim($a[1], "'\"")) {
                '1', 'ON', 'TRUE' => self::AUTOCOMMIT_ON,
                '0', 'OFF', 'FALSE' => self::AUTOCOMMIT_OFF,
                default => self::AUTOCOMMIT_UNKNOWN,
            };
        }
        return str_starts_with($words, 'SET ') ? null : self::writes($query, $userMetaTable);
    }

    /** A statement that may change meta rows: one that names a meta table. */
    private static function writes(string $query, string $userMetaTable): ?string
    {
        return stripos($query, 'meta') !== false || stripos($query, $userMetaTable) !== false ? self::META_WRITE : null;
    }
}

/**
 * The transaction state of WordPress's connection, followed through wpdb's query filter.
 * The daemon loads committed rows through a connection of its own, so while a transaction
 * is open this request reads the database (every read, not only those of the objects
 * written: the transaction may also see a snapshot older than the daemon's rows, or rows
 * that direct SQL wrote), and the deletes of what it writes wait until it has ended: a
 * delete sent before the COMMIT would let another request cache the old rows again.
 *
 * The query filter runs before its statement: a COMMIT (or ROLLBACK) is settled, with
 * its deletes sent, at the next point after it has run: the next statement, the next
 * read or write of meta, or the end of the request. A transaction still open then is
 * rolled back by the server, after the deletes; they do no harm, since the daemon can
 * only have loaded committed rows.
 */
final class Transaction
{
    /** BEGIN or START TRANSACTION seen, not yet ended. */
    private static bool $explicit = false;
    private static bool $autocommit = true;
    /** A statement that ends a transaction is running; settle() once it has run. */
    private static bool $ending = false;

    /** Filter query: every statement of WordPress's connection. */
    public static function observe(mixed $query): mixed
    {
        if (self::$ending) {
            self::settle();
        }
        if (!is_string($query)) {
            return $query;
        }
        $kind = Statement::of($query, $GLOBALS['wpdb']->usermeta ?? 'usermeta');
        if ($kind === null || $kind === Statement::READ) {
            return $query;
        }
        if ($kind === Statement::META_WRITE) {
            Changes::rowsMayChange();
            return $query;
        }
        $wasOpen = self::open();
        switch ($kind) {
            case Statement::BEGIN:          // implicitly commits one already open
                self::$ending = $wasOpen;
                self::$explicit = true;
                break;
            case Statement::END:
                self::$ending = $wasOpen;
                self::$explicit = false;
                break;
            case Statement::CHAIN:
                self::$ending = $wasOpen;
                break;
            case Statement::AUTOCOMMIT_ON:
                if (!self::$autocommit) {   // from 0 to 1 commits whatever is open
                    self::$ending = true;
                    self::$explicit = false;
                }
                self::$autocommit = true;
                break;
            default:                        // off, or unknown: taken as off
                self::$ending = $wasOpen && $kind === Statement::AUTOCOMMIT_UNKNOWN;
                self::$autocommit = false;
        }
        return $query;
    }

    /** Whether the daemon may be read now (no transaction open). */
    public static function readsDaemon(): bool
    {
        if (self::$ending) {
            self::settle();
        }
        return !self::open();
    }

    /** Whether the deletes of objects written now must wait for the end of the transaction. */
    public static function defers(): bool
    {
        if (self::$ending) {
            self::settle();
        }
        return self::open();
    }

    /** Action shutdown: whatever was written in a transaction is deleted before the request ends. */
    public static function atShutdown(): void
    {
        self::$ending = false;
        self::sendDeferred();
    }

    private static function open(): bool
    {
        return self::$explicit || !self::$autocommit;
    }

    private static function settle(): void
    {
        self::$ending = false;  // first: the deletes' own statements come through observe()
        self::sendDeferred();
    }

    /** Only a request that has written has loaded Deletes, and only such a one has deferred any. */
    private static function sendDeferred(): void
    {
        if (class_exists(Deletes::class, false)) {
            Deletes::sendDeferred();
        }
    }
}

foreach (array_keys(TYPES) as $type) {
    add_filter("update_{$type}_metadata_cache",
        fn ($check, $objectIds) => Daemon::prime($check, $objectIds, $type), 10, 2);
    add_filter("delete_{$type}_metadata",
        fn ($check, $objectId, $key, $value, $deleteAll) => writes()::noteBulkDelete($check, $type, (bool) $deleteAll), 10, 5);
    foreach (['added', 'updated', 'deleted'] as $write) {
        add_action("{$write}_{$type}_meta", fn ($metaIds, $objectId) => writes()::forget($type, $objectId), 10, 2);
    }
}
add_action('deleted_user', fn ($id) => writes()::forget('user', $id), 10, 1);
add_action('deleted_post', fn ($id) => writes()::forget('post', $id), 10, 1);

// Hooks of the transaction state, WordPress's own cache cleaning and its database upgrade.
// Last, so that it sees the statement as it is sent.
add_filter('query', [Transaction::class, 'observe'], PHP_INT_MAX, 1);
add_action('shutdown', [Transaction::class, 'atShutdown'], PHP_INT_MAX, 0);
add_action('clean_post_cache', fn ($id) => writes()::clean('post', $id), 10, 1);
add_action('clean_user_cache', fn ($id) => writes()::clean('user', $id), 10, 1);
add_action('wp_upgrade', function (): void {
    foreach (array_keys(TYPES) as $type) {
        writes()::flush($type);
    }
}, 10, 0);
