<?php
/**
 * metacached in WordPress's Site Health: a test on the Status screen and a section of
 * the Info screen, from the daemon's stats request and the status file of
 * metacached-follow (metacachedctl's sources too). metacached.php loads this file from
 * the filters site_status_tests and debug_information, which only Site Health runs.
 *
 * The test is "recommended" when the daemon cannot be reached, or the follower is not
 * running (no fresh status file) or is not following the binary log or is more than
 * FOLLOWER_BEHIND_SECONDS behind; otherwise "good", with the hit ratio. The follower's
 * status file is the constant METACACHED_FOLLOW_STATUS (define it in wp-config.php to
 * change it), by default where the package's unit keeps it.
 */

declare(strict_types=1);

namespace Metacached\WordPress;

use Metacached\Client;

defined('ABSPATH') || exit;

final class SiteHealth
{
    /** A follower this far behind leaves the cache serving older rows that long. */
    public const FOLLOWER_BEHIND_SECONDS = 10;
    /** A running follower rewrites its status file every second. */
    public const FOLLOWER_STALE_SECONDS = 10;
    public const DEFAULT_FOLLOW_STATUS = '/run/metacached-follow/status';

    private static array|false|null $stats = null;

    /** Filter site_status_tests: the test runs directly, on the page. */
    public static function addTest(array $tests): array
    {
        $tests['direct']['metacached'] = ['label' => 'metacached', 'test' => [self::class, 'test']];
        return $tests;
    }

    /** The test's result, as Site Health wants it. */
    public static function test(): array
    {
        $stats = self::stats();
        $follower = self::follower();
        $problems = [];
        if ($stats === false) {
            $problems[] = sprintf('The metacached daemon does not answer at %s: WordPress reads all meta from the database.',
                '<code>' . esc_html(self::socket()) . '</code>');
        }
        if ($follower['problem'] !== null) {
            $problems[] = esc_html($follower['problem']) . ' Changes made outside WordPress (by SQL, by another host) are then not deleted from the cache.';
        }
        $result = [
            'label' => 'metacached serves user and post meta from memory',
            'status' => 'good',
            'badge' => ['label' => 'Performance', 'color' => 'blue'],
            'description' => '',
            'actions' => '',
            'test' => 'metacached',
        ];
        if ($problems !== []) {
            $result['label'] = $stats === false ? 'metacached cannot be reached' : 'metacached-follow is not keeping the cache fresh';
            $result['status'] = 'recommended';
            $result['description'] = '<p>' . implode('</p><p>', $problems) . '</p>';
            $result['actions'] = '<p>Check <code>systemctl status metacached metacached-follow</code> and <code>metacachedctl stats</code>.</p>';
            return $result;
        }
        $result['description'] = '<p>' . esc_html(sprintf(
            'Hit ratio %s (users %s, posts %s) since the daemon started %s ago; metacached-follow is %s s behind.',
            self::ratio(self::sum($stats, 'hits'), self::sum($stats, 'gets')),
            self::ratio($stats['users']['hits'] ?? 0, $stats['users']['gets'] ?? 0),
            self::ratio($stats['posts']['hits'] ?? 0, $stats['posts']['gets'] ?? 0),
            human_time_diff(time() - (int) ($stats['uptime_seconds'] ?? 0), time()),
            (string) ($follower['status']['lag_seconds'] ?? 0),
        )) . '</p>';
        return $result;
    }

    /** Filter debug_information: the section "metacached" of the Info screen. */
    public static function addInfo(array $info): array
    {
        $stats = self::stats();
        $follower = self::follower();
        $fields = [];
        $field = function (string $key, string $label, mixed $value) use (&$fields): void {
            $fields[$key] = ['label' => $label, 'value' => (string) $value, 'debug' => $value];
        };
        $field('socket', 'Socket', self::socket());
        if ($stats === false) {
            $field('daemon', 'Daemon', 'not reachable');
        } else {
            $field('daemon', 'Daemon', sprintf('metacached %s, process %d', $stats['version'] ?? '?', $stats['pid'] ?? 0));
            $field('uptime', 'Uptime', human_time_diff(time() - (int) ($stats['uptime_seconds'] ?? 0), time()));
            $bound = (int) ($stats['max_memory'] ?? 0);
            $field('memory', 'Memory held', self::mib($stats['bytes_held'] ?? 0) . ($bound > 0 ? ' of ' . self::mib($bound) : ', no bound'));
            foreach (['users' => 'Users', 'posts' => 'Posts'] as $cache => $name) {
                $c = $stats[$cache] ?? [];
                $field("{$cache}_objects", "$name: objects", sprintf('%d (%s)', $c['objects'] ?? 0, self::mib($c['bytes'] ?? 0)));
                $field("{$cache}_hits", "$name: hit ratio", ($c['gets'] ?? 0) > 0
                    ? sprintf('%s of %d gets', self::ratio($c['hits'] ?? 0, $c['gets']), $c['gets']) : 'no gets yet');
                $field("{$cache}_loads", "$name: loads", sprintf('%d, %d failed; p50 %.2f ms, p99 %.2f ms', $c['loads'] ?? 0,
                    $c['failed_loads'] ?? 0, ($c['load_time_p50_us'] ?? 0) / 1000, ($c['load_time_p99_us'] ?? 0) / 1000));
                $field("{$cache}_forgotten", "$name: evicted, deleted, flushed", sprintf('%d, %d, %d',
                    $c['evictions'] ?? 0, $c['deletes'] ?? 0, $c['flushes'] ?? 0));
                $field("{$cache}_objects_requests", "$name: whole-object requests", sprintf('%d, %d IDs asked',
                    $c['object_requests'] ?? 0, $c['ids_asked'] ?? 0));
            }
            $field('connections', 'Client connections', sprintf('%d open, %d accepted',
                $stats['connections']['open'] ?? 0, $stats['connections']['accepted'] ?? 0));
            $field('database', 'Database connections', sprintf('%d open, %d logins, %d failed',
                $stats['database']['connections_open'] ?? 0, $stats['database']['logins'] ?? 0, $stats['database']['login_failures'] ?? 0));
        }
        $status = $follower['status'];
        if ($follower['running']) {
            $field('follower', 'Follower', sprintf('%s, confirmed up to GTID %s, %s s behind', $status['state'] ?? '?',
                ($status['position'] ?? '') === '' ? '(none)' : $status['position'], $status['lag_seconds'] ?? '-'));
            $field('follower_last_event', 'Follower: last event',
                isset($status['last_event']) ? wp_date('Y-m-d H:i:s', (int) $status['last_event']) : 'none');
            $field('follower_last_error', 'Follower: last error', isset($status['last_error'])
                ? wp_date('Y-m-d H:i:s', (int) ($status['last_error_time'] ?? 0)) . ': ' . $status['last_error'] : 'none');
        } else {
            $field('follower', 'Follower', 'not running: ' . $follower['absence']);
        }
        $info['metacached'] = [
            'label' => 'metacached',
            'description' => 'The local meta cache daemon and its binary-log follower.',
            'fields' => $fields,
        ];
        return $info;
    }

    private static function socket(): string
    {
        return defined('METACACHED_SOCKET') ? METACACHED_SOCKET : '/run/metacached/metacached.sock';
    }

    /** The daemon's figures, asked once per request; false when it cannot be reached. */
    private static function stats(): array|false
    {
        if (self::$stats === null) {
            require_once __DIR__ . '/Client.php';
            self::$stats = file_exists(self::socket()) ? (new Client(self::socket(), 0.5, 2.0))->stats() : false;
        }
        return self::$stats;
    }

    /**
     * The follower's status file, judged: 'running' (fresh), 'absence' (why not),
     * 'status' (the file's object, or []), 'problem' (what makes the test recommend, or null).
     */
    private static function follower(): array
    {
        $path = defined('METACACHED_FOLLOW_STATUS') ? METACACHED_FOLLOW_STATUS : self::DEFAULT_FOLLOW_STATUS;
        $text = is_readable($path) ? @file_get_contents($path) : false;
        $status = is_string($text) ? json_decode($text, true, 4) : null;
        $result = ['running' => false, 'absence' => '', 'status' => is_array($status) ? $status : [], 'problem' => null];
        if ($text === false) {
            $result['absence'] = "no status file at $path";
        } elseif (!is_array($status) || !is_int($status['updated'] ?? null)) {
            $result['absence'] = "$path is not a status file of metacached-follow";
        } elseif (time() - $status['updated'] > self::FOLLOWER_STALE_SECONDS) {
            $result['absence'] = sprintf('it has stopped: its status was last written %d s ago', time() - $status['updated']);
        } else {
            $result['running'] = true;
        }
        if (!$result['running']) {
            $result['problem'] = 'metacached-follow is not running (' . $result['absence'] . ').';
        } elseif (($status['state'] ?? '') !== 'following') {
            $result['problem'] = sprintf('metacached-follow is not following the binary log (%s; last error: %s).',
                $status['state'] ?? '?', $status['last_error'] ?? 'none');
        } elseif (($status['lag_seconds'] ?? 0) > self::FOLLOWER_BEHIND_SECONDS) {
            $result['problem'] = sprintf('metacached-follow is %d s behind the database.', $status['lag_seconds']);
        }
        return $result;
    }

    private static function sum(array $stats, string $figure): int
    {
        return (int) ($stats['users'][$figure] ?? 0) + (int) ($stats['posts'][$figure] ?? 0);
    }

    private static function ratio(int|float $part, int|float $whole): string
    {
        return $whole > 0 ? sprintf('%.1f %%', 100 * $part / $whole) : 'no gets yet';
    }

    private static function mib(int|float $bytes): string
    {
        return sprintf('%.1f MiB', $bytes / (1024 * 1024));
    }
}
