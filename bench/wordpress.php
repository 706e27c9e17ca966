<?php
// The WordPress benchmark (run it through bench/wordpress): pages of a real WordPress
// with and without metacached's plugin, with the database local (Unix socket) and behind
// delay_proxy (0.25 ms each way: a database on another host), in one run, alternating.
//   php bench/wordpress.php BUILD_DIR
// See bench/wordpress for what is measured and how.

declare(strict_types=1);

require __DIR__ . '/../clients/wordpress/tests/harness.php';

use MetacachedHarness as H;

$build = $argv[1];
$rounds = (int) (getenv('BENCH_ROUNDS') ?: 5);
$perProcess = (int) (getenv('BENCH_PAGES') ?: 40);   // pages per process, of which...
$warmup = 5;                                          // ...the first are not counted
$wholeRequests = (int) (getenv('BENCH_REQUESTS') ?: 10);
$delayMicros = 250;

$db = H\testDb();
$tree = H\wordpressTree("$build/wordpress-dist");
$dir = sys_get_temp_dir() . '/metacached-wp-bench.' . getmypid();
mkdir($dir, 0755);
$name = 'wp_bench_' . getmypid();
$children = [];
register_shutdown_function(function () use ($dir, $db, $name, &$children): void {
    foreach ($children as $child) {
        $child instanceof H\Daemon ? $child->kill() : proc_terminate($child, 9);
    }
    H\run(['rm', '-rf', $dir]);
    H\sql($db, "DROP DATABASE IF EXISTS `$name`;");
});

fwrite(STDERR, "setting up WordPress and the fixture...\n");
H\createDatabase($db, $name);
$local = 'localhost:' . $db['socket'];
$setup = H\makeSite($tree, "$dir/setup", $db, $name, $local, null);
H\page($setup, 'install');
$fixture = H\page($setup, 'fixture')['result'];
// The tests' values over 1 MB are edge cases, not what a site's pages carry.
H\sql($db, "DELETE FROM wp_usermeta WHERE meta_key = 'large'; DELETE FROM wp_postmeta WHERE meta_key = 'large';", $name);
H\grantDaemon($db, $name);

// The delaying proxy in front of MariaDB's TCP port.
$proxy = proc_open(["$build/delay_proxy", '127.0.0.1', $db['port'], (string) $delayMicros],
                   [0 => ['pipe', 'r'], 1 => ['pipe', 'w'], 2 => STDERR], $proxyPipes);
$children[] = $proxy;
$proxyPort = (int) fgets($proxyPipes[1]);

// One daemon per location, each reaching the database the way the site does.
$daemons = [
    'local' => new H\Daemon("$build/metacached", H\daemonDsn($db, $name), "$dir/local.sock", "$dir/local.log"),
    'remote' => new H\Daemon("$build/metacached", "{$db['user']}:{$db['password']}@tcp(127.0.0.1:$proxyPort)/$name",
                             "$dir/remote.sock", "$dir/remote.log"),
];
$sites = [];
foreach (['local' => $local, 'remote' => "127.0.0.1:$proxyPort"] as $where => $host) {
    $daemons[$where]->start();
    $children[] = $daemons[$where];
    $sites[$where] = [
        'no plugin' => H\makeSite($tree, "$dir/plain-$where", $db, $name, $host, null),
        'plugin' => H\makeSite($tree, "$dir/cached-$where", $db, $name, $host, "$dir/$where.sock"),
    ];
}

// Whole requests keep their compiled scripts in a file cache, as a web server's PHP
// keeps them in its opcode cache: a request then compiles nothing after the first.
$opcodeCache = ['-d', 'opcache.enable_cli=1', '-d', "opcache.file_cache=$dir/opcache", '-d', 'opcache.file_cache_only=1'];
mkdir("$dir/opcache");

// 50 of the fixture's posts, written by its seven users.
$posts = array_slice($fixture['posts'], 10, 50);
$pages = [
    'single post' => ['posts', ['posts' => [$posts[0]]]],
    'loop of 10 posts' => ['posts', ['posts' => array_slice($posts, 0, 10)]],
    'loop of 50 posts' => ['posts', ['posts' => $posts]],
    'logged-in user' => ['user', ['user' => $fixture['users'][0], 'posts' => array_slice($posts, 0, 10)]],
];

function percentile(array $xs, float $p): float
{
    sort($xs);
    return $xs[(int) min(count($xs) - 1, floor($p * count($xs)))];
}

// ---- pages inside a running WordPress, then whole requests, alternating
$samples = [];
$whole = [];
$variants = ['no plugin', 'plugin'];
for ($round = 0; $round < $rounds; $round++) {
    fwrite(STDERR, "round " . ($round + 1) . " of $rounds\n");
    foreach ($pages as $page => [$kind, $args]) {
        foreach ($sites as $where => $roots) {
            foreach ($round % 2 ? array_reverse($variants) : $variants as $variant) {
                $out = H\page($roots[$variant], $kind, $args + ['repeat' => $perProcess]);
                foreach (array_slice($out['result']['times'], $warmup) as $i => $t) {
                    $samples[$page][$where][$variant]['times'][] = $t;
                    $samples[$page][$where][$variant]['meta'][] = $out['result']['metaQueries'][$warmup + $i];
                }
            }
            // Whole requests one by one, alternating, so that a change in the machine's
            // load reaches both variants alike.
            for ($i = 0; $i < $wholeRequests; $i++) {
                foreach (($round + $i) % 2 ? array_reverse($variants) : $variants as $variant) {
                    $whole[$page][$where][$variant][] = H\page($roots[$variant], $kind, $args + ['noQueryLog' => true],
                                                               $opcodeCache)['wall'];
                }
            }
        }
    }
}

// ---- one "m" request for 50 warm posts against WordPress's own IN (...) query
$batch = [];
foreach ($sites as $where => $roots) {
    $times = H\page($roots['plugin'], 'batch', ['posts' => $posts, 'rounds' => 300, 'noQueryLog' => true])['result'];
    $batch[$where] = [percentile(array_slice($times['m'], 20), 0.5), percentile(array_slice($times['query'], 20), 0.5)];
}

// ---- the report
$metaRows = trim(H\sql($db, "SELECT CONCAT(
    (SELECT COUNT(*) FROM wp_postmeta WHERE post_id IN (" . implode(',', $posts) . ")) DIV 50, ' meta rows per post (',
    (SELECT SUM(LENGTH(meta_value)) FROM wp_postmeta WHERE post_id IN (" . implode(',', $posts) . ")) DIV 50, ' bytes of values), ',
    (SELECT COUNT(*) FROM wp_usermeta) DIV (SELECT COUNT(DISTINCT user_id) FROM wp_usermeta), ' per user')", $name));
$ms = fn (float $s) => sprintf('%.2f', $s * 1e3);
echo "\nPages of WordPress " . trim(H\run([PHP_BINARY, '-r', "include '$tree/wp-includes/version.php'; echo \$wp_version;"]))
    . " (php-cli " . PHP_VERSION . "), $rounds rounds alternating, " . ($perProcess - $warmup)
    . " pages per round and cell inside one process; database local or behind a proxy adding 0.25 ms each way.\n"
    . "Fixture: $metaRows.\n\n";
echo "| page | database | no plugin: pages/s | p50 ms | p99 ms | meta queries | plugin: pages/s | p50 ms | p99 ms | meta queries | plugin/no plugin, time per page (p50) | whole request, plugin/no plugin (p50) |\n";
echo "|---|---|---|---|---|---|---|---|---|---|---|---|\n";
foreach ($samples as $page => $byWhere) {
    foreach ($byWhere as $where => $byVariant) {
        $row = "| $page | $where |";
        $p50 = [];
        foreach ($variants as $variant) {
            $t = $byVariant[$variant]['times'];
            $p50[$variant] = percentile($t, 0.5);
            $row .= sprintf(' %.0f | %s | %s | %s |', count($t) / array_sum($t), $ms($p50[$variant]),
                            $ms(percentile($t, 0.99)), percentile($byVariant[$variant]['meta'], 0.5));
        }
        $wholeRatio = percentile($whole[$page][$where]['plugin'], 0.5) / percentile($whole[$page][$where]['no plugin'], 0.5);
        $row .= sprintf(' %.2f | %.2f |', $p50['plugin'] / $p50['no plugin'], $wholeRatio);
        echo "$row\n";
    }
}
echo "\nLoading the meta of 50 warm posts (median of 280):\n\n";
echo "| database | one \"m\" request | WordPress's IN (...) query and cache loop | ratio |\n|---|---|---|---|\n";
foreach ($batch as $where => [$m, $query]) {
    printf("| %s | %s ms | %s ms | %.2f |\n", $where, $ms($m), $ms($query), $m / $query);
}
