<?php
// metacached's plugin on a network of three WordPress sites with the table prefix x7q_
// (Debian's WordPress, the real daemon started with -prefix x7q_, the throwaway
// MariaDB): post 5 exists on sites 1 and 2 with meta of its own on each. A plain
// network and one with the plugin, in two databases, run the same pages in the same
// order; every page reads the same as without the plugin, warm pages make no meta query
// on any site, and writes on one site never change another's reads.
//   php network_test.php METACACHED_BINARY WORDPRESS_CACHE_DIR
// Exit status 77 (skipped) without the test database's environment.

declare(strict_types=1);

require __DIR__ . '/harness.php';

use MetacachedHarness as H;

[, $binary, $cacheDir] = $argv + [null, null, null];
$db = H\testDb();
if (!is_string($binary) || !is_executable($binary) || !is_string($cacheDir)) {
    fwrite(STDERR, "usage: php network_test.php METACACHED_BINARY WORDPRESS_CACHE_DIR\n");
    exit(2);
}

const PREFIX = 'x7q_';
$tree = H\wordpressTree($cacheDir);
$dir = sys_get_temp_dir() . '/metacached-wp-network.' . getmypid();
mkdir($dir, 0755);
$plainDb = 'wp_net_plain_' . getmypid();
$cachedDb = 'wp_net_cached_' . getmypid();
$socket = "$dir/metacached.sock";
$daemon = new H\Daemon($binary, H\daemonDsn($db, $cachedDb), $socket, "$dir/daemon.log", ['-prefix', PREFIX]);
register_shutdown_function(function () use ($dir, $db, $plainDb, $cachedDb, &$daemon): void {
    $daemon->kill();
    H\run(['rm', '-rf', $dir]);
    H\sql($db, "DROP DATABASE IF EXISTS `$plainDb`; DROP DATABASE IF EXISTS `$cachedDb`;");
});

// ---- the network: installed as one site, its network made, then sites 2 and 3
$dbHost = 'localhost:' . $db['socket'];
H\createDatabase($db, $plainDb);
$plain = H\makeSite($tree, "$dir/plain", $db, $plainDb, $dbHost, null, PREFIX);
H\page($plain, 'install');
H\check('the network is made', true, H\page($plain, 'networkInstall')['result']['network']);
H\enableMultisite($plain);
$fixture = H\page($plain, 'networkFixture');
H\check('the fixture raises no PHP error but deprecations', [], preg_grep('/^8192 /', $fixture['errors'], PREG_GREP_INVERT));
H\check('post 5 exists on sites 1 and 2, post 6 on site 3', [2, 3, 5, 5, 6], $fixture['result']['made']);
H\check('each site has its own posts table', PREFIX . "2_postmeta\n",
      H\sql($db, "SHOW TABLES LIKE '" . PREFIX . "2\\_postmeta'", $plainDb));
H\copyDatabase($db, $plainDb, $cachedDb);
foreach (['localhost', '127.0.0.1'] as $host) {
    H\sql($db, "GRANT SELECT ON `$cachedDb`.* TO '{$db['user']}'@'$host'");
}
$cached = H\makeSite($tree, "$dir/cached", $db, $cachedDb, $dbHost, $socket, PREFIX);
H\enableMultisite($cached);

/** Runs the page at both networks; both runs, after checking that they read the same. */
function same(string $what, string $page): array
{
    global $plain, $cached;
    $a = H\page($plain, $page);
    $b = H\page($cached, $page);
    H\check("$what: the page reads the same with the plugin", serialize($a['result']), serialize($b['result']));
    H\check("$what: the same PHP errors with the plugin", $a['errors'], $b['errors']);
    H\check("$what: nothing on standard error", '', $b['stderr']);
    return [$a, $b];
}

// The meta queries of a page, by table.
$tables = fn (array $run) => array_values(array_unique(array_map(
    fn ($q) => preg_match('/\bFROM\s+`?(\w+)/i', $q, $m) ? $m[1] : $q, $run['metaQueries'])));

// ---- cold, warm, and what each site reads
$daemon->start();
[$a, $b] = same('cold daemon', 'networkReads');
H\check('the plain network reads every site\'s meta table and the users\'',
      [PREFIX . 'postmeta', PREFIX . 'usermeta', PREFIX . '2_postmeta', PREFIX . '3_postmeta'],
      array_values(array_intersect([PREFIX . 'postmeta', PREFIX . 'usermeta', PREFIX . '2_postmeta', PREFIX . '3_postmeta'], $tables($a))));
H\check('cold daemon: no meta query on any site', [], $b['metaQueries']);
$reads = $b['result'];
H\check('post 5 of site 1 is its own', 'red on site 1', $reads['site 1']['posts']['all 5']['colour'][0] ?? null);
H\check('post 5 of site 2 is its own', 'green on site 2', $reads['site 2']['posts']['all 5']['colour'][0] ?? null);
H\check('site 3 has no post 5', [], $reads['site 3']['posts']['all 5']);
H\check('a NULL meta_value reads as null', [null], $reads['site 1']['posts']['all 5']['nothing'] ?? 'missing');
H\check('the users are the same on every site', $reads['site 1']['user'], $reads['site 3']['user']);
[$a, $b] = same('warm daemon', 'networkReads');
H\check('warm daemon: no meta query on any site', [], $b['metaQueries']);

// ---- writes on sites 2 and 3: the next pages read them there, and nothing else changed
[$a, $b] = same('writes on sites 2 and 3', 'networkWrites');
H\check('the writes happened on site 2', 'yellow on site 2', $b['result']['site 2']['colour'][0] ?? null);
H\check('site 1\'s post 5 is untouched', 'red on site 1', $b['result']['site 1']['colour'][0] ?? null);
[$a, $b] = same('after the writes', 'networkReads');
$after = $b['result'];
H\check('site 1 reads as before the writes', $reads['site 1']['posts'], $after['site 1']['posts']);
H\check('site 2 reads its write', 'yellow on site 2', $after['site 2']['posts']['all 5']['colour'][0] ?? null);
H\check('site 3 reads its delete of a key', '', $after['site 3']['posts']['all 6']['colour'][0] ?? '');
H\check('a user\'s write on site 2 is read on site 1', 'two, changed', $after['site 1']['pref']);
[$a, $b] = same('after the writes, warm', 'networkReads');
H\check('after the writes, warm: no meta query on any site', [], $b['metaQueries']);
H\check('the daemon wrote nothing to standard error', '', file_get_contents("$dir/daemon.log"));

// ---- a daemon of another prefix on the same socket: refused, so WordPress reads itself
$daemon->kill();
$other = new H\Daemon($binary, H\daemonDsn($db, $cachedDb), $socket, "$dir/other.log", ['-prefix', 'wp_']);
$other->start();
[$a, $b] = same('a daemon of another prefix', 'networkReads');
H\check('a daemon of another prefix: WordPress reads every meta itself', count($a['metaQueries']), count($b['metaQueries']));
$other->kill();

H\Checks::finish();
