<?php
// metacached's must-use plugin inside a real WordPress (Debian's package), against the
// real daemon and the throwaway MariaDB of scripts/test-db. Two sites with the same
// fixture in two databases, one plain and one with the plugin, run the same pages in
// the same order as separate php-cli requests; whatever a page reads must be identical
// byte for byte, with the daemon cold, warm, stopped, frozen and restarted.
//   php wordpress_test.php METACACHED_BINARY WORDPRESS_CACHE_DIR
// Exit status 77 (skipped) without the test database's environment.

declare(strict_types=1);

require __DIR__ . '/harness.php';
require \MetacachedHarness\CLIENT;

use MetacachedHarness as H;

[, $binary, $cacheDir] = $argv + [null, null, null];
$db = H\testDb();
if (!is_string($binary) || !is_executable($binary) || !is_string($cacheDir)) {
    fwrite(STDERR, "usage: php wordpress_test.php METACACHED_BINARY WORDPRESS_CACHE_DIR\n");
    exit(2);
}

$passed = 0;
$failed = 0;
function check(string $what, mixed $expected, mixed $actual): void
{
    global $passed, $failed;
    if ($expected === $actual) {
        $passed++;
        return;
    }
    $failed++;
    $show = fn ($v) => substr(is_string($v) ? $v : var_export($v, true), 0, 3000);
    echo "FAIL: $what\n  expected: " . $show($expected) . "\n  actual:   " . $show($actual) . "\n";
}

/** The first differing entry of two pages' results, for a readable failure. */
function firstDifference(array $a, array $b): string
{
    foreach ($a + $b as $key => $_) {
        if (!array_key_exists($key, $a) || !array_key_exists($key, $b) || serialize($a[$key]) !== serialize($b[$key])) {
            $show = fn ($v) => substr(json_encode($v, JSON_UNESCAPED_UNICODE | JSON_INVALID_UTF8_SUBSTITUTE), 0, 400);
            return "at \"$key\": " . $show($a[$key] ?? '(none)') . ' <> ' . $show($b[$key] ?? '(none)');
        }
    }
    return 'none';
}

$tree = H\wordpressTree($cacheDir);
$dir = sys_get_temp_dir() . '/metacached-wp-test.' . getmypid();
mkdir($dir, 0755);
$plainDb = 'wp_plain_' . getmypid();
$cachedDb = 'wp_cached_' . getmypid();
$daemon = new H\Daemon($binary, H\daemonDsn($db, $cachedDb), "$dir/metacached.sock", "$dir/daemon.log");
register_shutdown_function(function () use ($dir, $db, $plainDb, $cachedDb, &$daemon): void {
    $daemon->kill();
    H\run(['rm', '-rf', $dir]);
    H\sql($db, "DROP DATABASE IF EXISTS `$plainDb`; DROP DATABASE IF EXISTS `$cachedDb`;");
});

// ---- two sites, one database each, the same fixture in both
$dbHost = 'localhost:' . $db['socket'];
H\createDatabase($db, $plainDb);
$plain = H\makeSite($tree, "$dir/plain", $db, $plainDb, $dbHost, null);
$install = H\page($plain, 'install');
// PHP 8.2 deprecates some of WordPress 6.1's own code; anything else is a fault.
check('WordPress installs without a PHP error', [], preg_grep('/^8192 /', $install['errors'], PREG_GREP_INVERT));
$fixture = H\page($plain, 'fixture')['result'];
H\copyDatabase($db, $plainDb, $cachedDb);
H\grantDaemon($db, $cachedDb);
$cached = H\makeSite($tree, "$dir/cached", $db, $cachedDb, $dbHost, "$dir/metacached.sock");

/**
 * Runs the page at both sites and checks that the plugin changes nothing a page sees:
 * result, PHP errors (the plugin adds none), and nothing on standard error unless
 * $quiet is false. Returns both runs.
 */
function same(string $what, string $page, array $args, bool $quiet = true): array
{
    global $plain, $cached;
    $a = H\page($plain, $page, $args);
    $b = H\page($cached, $page, $args);
    $same = serialize($a['result']) === serialize($b['result']);
    check("$what: the page reads the same with the plugin", 'the same', $same ? 'the same' : firstDifference($a['result'], $b['result']));
    check("$what: the same PHP errors with the plugin", $a['errors'], $b['errors']);
    if ($quiet) {
        check("$what: nothing on standard error", '', $b['stderr']);
    }
    return [$a, $b];
}

$largeRows = H\sql($db, "SELECT COUNT(*) FROM wp_postmeta WHERE meta_key = 'large' AND LENGTH(meta_value) > 1048576", $plainDb);
check('the fixture holds a value over 1 MB', "1\n", $largeRows);

// ---- the daemon not running at all: the plugin does nothing
[$a, $b] = same('no daemon', 'reads', $fixture);
check('no daemon: the plugin leaves the meta queries to WordPress', count($a['metaQueries']), count($b['metaQueries']));

// ---- cold and warm
$daemon->start();
[$a, $b] = same('cold daemon', 'reads', $fixture);
check('cold daemon: no page reads meta from the database', [], $b['metaQueries']);
check('the plain site does read meta from the database', true, count($a['metaQueries']) > 0);
[$a, $b] = same('warm daemon', 'reads', $fixture);
check('warm daemon: no meta query', [], $b['metaQueries']);
check('a warm page makes fewer queries in all', true, $b['queries'] < $a['queries']);

// ---- writes, read back in the same request and in the next
[$a, $b] = same('writes', 'writes', $fixture);
check('writes: the writes happened', true, $a['result']['update'] !== false && $a['result']['delete user'] === true);
same('after writes, a new request', 'reads', $fixture);
[$a, $b] = same('after writes, warm again', 'reads', $fixture);
check('after writes, warm again: no meta query', [], $b['metaQueries']);

// ---- the daemon stopped: its socket stays behind, nobody listens
$daemon->kill();
[$a, $b] = same('daemon stopped', 'reads', $fixture);
// Writes while it is down; it will start empty, so nothing goes stale.
$moreWrites = $fixture;
$moreWrites['posts'] = array_slice($fixture['posts'], 4);
$moreWrites['users'] = array_slice($fixture['users'], 3);
[$a, $b] = same('writes with the daemon stopped', 'writes', $moreWrites, false);
check('writes with the daemon stopped: the page logs its first unconfirmed delete, and nothing else',
      1, preg_match('/\Ametacached: the daemon did not confirm the delete of [a-z]+ \d+\n\z/', $b['stderr']));

// ---- restarted
$daemon->start();
same('daemon restarted', 'reads', $fixture);
[$a, $b] = same('daemon restarted, warm', 'reads', $fixture);
check('daemon restarted, warm: no meta query', [], $b['metaQueries']);

// ---- frozen: connections are accepted but never answered; each page waits for one
// read timeout (1 s), then reads the database for everything
$daemon->freeze(true);
[$a, $b] = same('daemon frozen', 'reads', $fixture);
check('daemon frozen: the page waits for one timeout, not one per batch (under 4 s more than the plain page)',
      true, $b['wall'] - $a['wall'] < 4.0);
check('daemon frozen: the page waited for the timeout at least once', true, $b['wall'] - $a['wall'] > 0.5);
$daemon->freeze(false);
[$a, $b] = same('daemon thawed', 'reads', $fixture);
check('daemon thawed: no meta query', [], $b['metaQueries']);

check('the daemon wrote nothing to standard error', '', file_get_contents("$dir/daemon.log"));

// ---- loads failing: the daemon may no longer read the meta tables; whatever it cannot
// load, WordPress reads itself
H\grantDaemon($db, $cachedDb, false);
$control = new Metacached\Client($daemon->socket);
check('the daemon forgets everything', [true, true], [$control->flush(Metacached\Client::USER), $control->flush(Metacached\Client::POST)]);
[$a, $b] = same('loads failing', 'reads', $fixture);
check('loads failing: WordPress reads the meta itself', count($a['metaQueries']), count($b['metaQueries']));
check('loads failing: the daemon logs them', true, str_contains(file_get_contents("$dir/daemon.log"), 'wp_usermeta'));
H\grantDaemon($db, $cachedDb);
[$a, $b] = same('loads working again', 'reads', $fixture);
check('loads working again: no meta query', [], $b['metaQueries']);
echo "$passed passed, $failed failed\n";
exit($failed === 0 ? 0 : 1);
