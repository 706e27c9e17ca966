<?php
// metacached in Site Health, inside a real WordPress (Debian's package) with the real
// daemon and the real metacached-follow: the test on the Status screen and the section
// of the Info screen, as Site Health itself gets them through its filters.
//   php site_health_test.php METACACHED_BINARY FOLLOW_BINARY WORDPRESS_CACHE_DIR
// Exit status 77 (skipped) without the test database's environment.

declare(strict_types=1);

require __DIR__ . '/harness.php';
require \MetacachedHarness\CLIENT;

use Metacached\Client;
use MetacachedHarness as H;

[, $binary, $followBinary, $cacheDir] = $argv + [null, null, null, null];
$db = H\testDb();
$followUser = getenv('METACACHED_TEST_FOLLOW_USER');
$followPassword = getenv('METACACHED_TEST_FOLLOW_PASSWORD');
if (!is_string($binary) || !is_executable($binary) || !is_string($followBinary) || !is_executable($followBinary)
    || !is_string($cacheDir) || $followUser === false || $followPassword === false) {
    fwrite(STDERR, "usage: php site_health_test.php METACACHED_BINARY FOLLOW_BINARY WORDPRESS_CACHE_DIR (with the test database)\n");
    exit(2);
}

function contains(string $what, string $part, mixed $text): void
{
    H\check($what, true, is_string($text) && str_contains($text, $part) ? true : "no \"$part\" in: " . var_export($text, true));
}

$tree = H\wordpressTree($cacheDir);
$dir = sys_get_temp_dir() . '/metacached-wp-health.' . getmypid();
mkdir($dir, 0755);
$name = 'wp_health_' . getmypid();
$sock = "$dir/metacached.sock";
$statusFile = "$dir/follow.status";
$daemon = new H\Daemon($binary, H\daemonDsn($db, $name), $sock, "$dir/daemon.log");
$follower = null;
register_shutdown_function(function () use ($dir, $db, $name, &$daemon, &$follower): void {
    if ($follower !== null) {
        proc_terminate($follower, SIGKILL);
        proc_close($follower);
    }
    $daemon->kill();
    H\run(['rm', '-rf', $dir]);
    H\sql($db, "DROP DATABASE IF EXISTS `$name`;");
});

H\createDatabase($db, $name);
$site = H\makeSite($tree, "$dir/site", $db, $name, 'localhost:' . $db['socket'], $sock);
$config = file_get_contents("$site/wp-config.php");
file_put_contents("$site/wp-config.php", preg_replace('/^<\?php\n/', "<?php\ndefine('METACACHED_FOLLOW_STATUS', " .
    var_export($statusFile, true) . ");\n", $config));
H\page($site, 'install');
H\grantDaemon($db, $name);
foreach (['wp_usermeta', 'wp_postmeta'] as $table) {
    H\sql($db, "GRANT SELECT ON `$name`.`$table` TO '$followUser'@'localhost';");
}

/** What Site Health gets from metacached: the test's result and the Info section. */
function health(string $site): array
{
    $outFile = tempnam(sys_get_temp_dir(), 'metacached-health');
    $p = proc_open([PHP_BINARY, __DIR__ . '/site_health_page.php', $site, $outFile],
                   [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
    $output = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
    $status = proc_close($p);
    $out = @unserialize((string) file_get_contents($outFile));
    unlink($outFile);
    if ($status !== 0 || !is_array($out)) {
        fwrite(STDERR, "the Site Health page failed (status $status):\n$output\n");
        exit(1);
    }
    H\check('Site Health: metacached raises no PHP error', [], $out['errors']);
    H\check('Site Health: the test is registered', 'metacached', $out['registered']);
    $fields = [];
    foreach ($out['info']['fields'] ?? [] as $key => $field) {
        $fields[$key] = $field['value'];
    }
    return ['result' => $out['result'], 'fields' => $fields];
}

/** Waits (a minute at most) until the follower's status file shows `state`. */
function followerState(string $path, string $state): bool
{
    for ($deadline = microtime(true) + 60; microtime(true) < $deadline; usleep(20_000)) {
        $status = json_decode((string) @file_get_contents($path), true);
        if (is_array($status) && ($status['state'] ?? '') === $state) {
            return true;
        }
    }
    return false;
}

// ---- no daemon at all (no socket): recommended, and the Info screen says so
$h = health($site);
H\check('no daemon: recommended', 'recommended', $h['result']['status'] ?? null);
H\check('no daemon: the label', 'metacached cannot be reached', $h['result']['label'] ?? null);
contains('no daemon: the description names the socket', $sock, $h['result']['description'] ?? null);
H\check('no daemon: Info shows it', 'not reachable', $h['fields']['daemon'] ?? null);
H\check('no daemon: Info shows the socket', $sock, $h['fields']['socket'] ?? null);
H\check('no daemon: Info shows the follower absent', "not running: no status file at $statusFile", $h['fields']['follower'] ?? null);

// ---- the daemon, no follower: recommended for the follower's sake
$daemon->start();
$h = health($site);
H\check('no follower: recommended', 'recommended', $h['result']['status'] ?? null);
H\check('no follower: the label', 'metacached-follow is not keeping the cache fresh', $h['result']['label'] ?? null);
contains('no follower: the description says why', 'metacached-follow is not running (no status file at', $h['result']['description'] ?? null);
contains('no follower: Info shows the daemon', 'metacached 0.1.0, process ' . $daemon->pid, $h['fields']['daemon'] ?? null);

// ---- the daemon and the follower: good, with the hit ratio
$followDsn = "$followUser:$followPassword@unix({$db['socket']})/$name";
$follower = proc_open([$followBinary, '-dsn', $followDsn, '-sock', $sock, '-status', $statusFile],
    [0 => ['file', '/dev/null', 'r'], 1 => ['file', '/dev/null', 'w'], 2 => ['file', "$dir/follow.log", 'a']], $pipes);
H\check('the follower follows', true, followerState($statusFile, 'following') ?: file_get_contents("$dir/follow.log"));
// Three gets of user 1 (installed by WordPress): one miss, two hits.
$client = new Client($sock, 1.0, 5.0);
for ($i = 0; $i < 3; $i++) {
    H\check('user 1 is served', true, is_array($client->getObjects(Client::USER, [1])[1] ?? null));
}
$stats = $client->stats();
$h = health($site);
H\check('all well: good', 'good', $h['result']['status'] ?? null);
H\check('all well: the label', 'metacached serves user and post meta from memory', $h['result']['label'] ?? null);
$ratio = sprintf('%.1f %%', 100 * $stats['users']['hits'] / $stats['users']['gets']);
contains('all well: the description gives the hit ratio', "(users $ratio, posts", $h['result']['description'] ?? null);
contains('all well: Info shows the users\' hit ratio', "$ratio of {$stats['users']['gets']} gets", $h['fields']['users_hits'] ?? null);
contains('all well: Info shows the follower following', 'following, confirmed up to GTID ', $h['fields']['follower'] ?? null);
H\check('all well: Info shows no follower error', 'none', $h['fields']['follower_last_error'] ?? null);
foreach (['uptime', 'memory', 'users_objects', 'users_loads', 'posts_hits', 'connections', 'database', 'follower_last_event'] as $key) {
    H\check("all well: Info has $key", true, ($h['fields'][$key] ?? '') !== '');
}

// ---- the follower stopped, behind, or not following: each recommended, saying why
proc_terminate($follower, SIGKILL);
proc_close($follower);
$follower = null;
$now = time();
$cases = [
    'stopped' => [['updated' => $now - 60, 'state' => 'following', 'lag_seconds' => 0], 'it has stopped: its status was last written'],
    'behind' => [['updated' => $now, 'state' => 'following', 'lag_seconds' => 300], 'metacached-follow is 300 s behind the database.'],
    'reconnecting' => [['updated' => $now, 'state' => 'reconnecting', 'lag_seconds' => null, 'last_error' => '2013 Lost connection'],
                       'metacached-follow is not following the binary log (reconnecting; last error: 2013 Lost connection).'],
    'not a status file' => [['state' => 'following'], 'is not a status file of metacached-follow'],
];
foreach ($cases as $what => [$status, $why]) {
    file_put_contents($statusFile, json_encode($status));
    $h = health($site);
    H\check("follower $what: recommended", 'recommended', $h['result']['status'] ?? null);
    contains("follower $what: the description says why", htmlspecialchars($why, ENT_QUOTES), $h['result']['description'] ?? null);
}
file_put_contents($statusFile, json_encode(['updated' => $now, 'state' => 'following', 'lag_seconds' => 10]));
H\check('a follower 10 s behind is still good', 'good', health($site)['result']['status'] ?? null);

H\check('the daemon wrote nothing to standard error', '', file_get_contents("$dir/daemon.log"));
H\Checks::finish();
