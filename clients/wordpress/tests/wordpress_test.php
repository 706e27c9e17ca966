<?php
// metacached's must-use plugin inside a real WordPress (Debian's package), against the
// real daemon and the throwaway MariaDB of scripts/test-db. Two sites with the same
// fixture in two databases, one plain and one with the plugin, run the same pages in
// the same order as separate php-cli requests; whatever a page reads must be identical
// byte for byte, with the daemon cold, warm, stopped, frozen and restarted.
//   php wordpress_test.php METACACHED_BINARY WORDPRESS_CACHE_DIR FOLLOWER_BINARY
// Exit status 77 (skipped) without the test database's environment.

declare(strict_types=1);

require __DIR__ . '/harness.php';
require \MetacachedHarness\CLIENT;

use MetacachedHarness as H;

[, $binary, $cacheDir, $followBinary] = $argv + [null, null, null, null];
$db = H\testDb();
if (!is_string($binary) || !is_executable($binary) || !is_string($cacheDir)
    || !is_string($followBinary) || !is_executable($followBinary)) {
    fwrite(STDERR, "usage: php wordpress_test.php METACACHED_BINARY WORDPRESS_CACHE_DIR FOLLOWER_BINARY\n");
    exit(2);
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
$children = [];
register_shutdown_function(function () use ($dir, $db, $plainDb, $cachedDb, &$daemon, &$children): void {
    $daemon->kill();
    array_map(fn (H\Child $c) => $c->stop(), $children);
    H\run(['rm', '-rf', $dir]);
    H\sql($db, "DROP DATABASE IF EXISTS `$plainDb`; DROP DATABASE IF EXISTS `$cachedDb`;");
});

// ---- two sites, one database each, the same fixture in both
$dbHost = 'localhost:' . $db['socket'];
H\createDatabase($db, $plainDb);
$plain = H\makeSite($tree, "$dir/plain", $db, $plainDb, $dbHost, null);
$install = H\page($plain, 'install');
// PHP 8.2 deprecates some of WordPress 6.1's own code; anything else is a fault.
H\check('WordPress installs without a PHP error', [], preg_grep('/^8192 /', $install['errors'], PREG_GREP_INVERT));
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
    H\check("$what: the page reads the same with the plugin", 'the same', $same ? 'the same' : firstDifference($a['result'], $b['result']));
    H\check("$what: the same PHP errors with the plugin", $a['errors'], $b['errors']);
    if ($quiet) {
        H\check("$what: nothing on standard error", '', $b['stderr']);
    }
    return [$a, $b];
}

$largeRows = H\sql($db, "SELECT COUNT(*) FROM wp_postmeta WHERE meta_key = 'large' AND LENGTH(meta_value) > 1048576", $plainDb);
H\check('the fixture holds a value over 1 MB', "1\n", $largeRows);

// ---- the daemon not running at all: the plugin does nothing
[$a, $b] = same('no daemon', 'reads', $fixture);
H\check('no daemon: the plugin leaves the meta queries to WordPress', count($a['metaQueries']), count($b['metaQueries']));

// ---- cold and warm
$daemon->start();
[$a, $b] = same('cold daemon', 'reads', $fixture);
H\check('cold daemon: no page reads meta from the database', [], $b['metaQueries']);
H\check('the plain site does read meta from the database', true, count($a['metaQueries']) > 0);
[$a, $b] = same('warm daemon', 'reads', $fixture);
H\check('warm daemon: no meta query', [], $b['metaQueries']);
$loaded = ['reads' => $b['pluginFiles']];
H\check('a warm page makes fewer queries in all', true, $b['queries'] < $a['queries']);

// ---- writes, read back in the same request and in the next
[$a, $b] = same('writes', 'writes', $fixture);
$loaded['writes'] = $b['pluginFiles'];
H\check('writes: the writes happened', true, $a['result']['update'] !== false && $a['result']['delete user'] === true);
same('after writes, a new request', 'reads', $fixture);
[$a, $b] = same('after writes, warm again', 'reads', $fixture);
H\check('after writes, warm again: no meta query', [], $b['metaQueries']);

// ---- the daemon stopped: its socket stays behind, nobody listens
$daemon->kill();
[$a, $b] = same('daemon stopped', 'reads', $fixture);
// Writes while it is down; it will start empty, so nothing goes stale.
$moreWrites = $fixture;
$moreWrites['posts'] = array_slice($fixture['posts'], 4);
$moreWrites['users'] = array_slice($fixture['users'], 3);
[$a, $b] = same('writes with the daemon stopped', 'writes', $moreWrites, false);
H\check('writes with the daemon stopped: the page logs its first unconfirmed delete, and nothing else',
      1, preg_match('/\Ametacached: the daemon did not confirm the delete of [a-z]+ \d+\n\z/', $b['stderr']));

// ---- restarted
$daemon->start();
[$a, $b] = same('daemon restarted', 'reads', $fixture);
$loaded['reads after an unconfirmed delete'] = $b['pluginFiles'];
[$a, $b] = same('daemon restarted, warm', 'reads', $fixture);
H\check('daemon restarted, warm: no meta query', [], $b['metaQueries']);

// ---- frozen: connections are accepted but never answered; each page waits for one
// read timeout (1 s), then reads the database for everything
$daemon->freeze(true);
[$a, $b] = same('daemon frozen', 'reads', $fixture);
H\check('daemon frozen: the page waits for one timeout, not one per batch (under 4 s more than the plain page)',
      true, $b['wall'] - $a['wall'] < 4.0);
H\check('daemon frozen: the page waited for the timeout at least once', true, $b['wall'] - $a['wall'] > 0.5);
$daemon->freeze(false);
[$a, $b] = same('daemon thawed', 'reads', $fixture);
H\check('daemon thawed: no meta query', [], $b['metaQueries']);

// A page loads of the plugin only what it runs: the rest is loaded on first need.
$reading = ['metacached.php', 'metacached/Client.php'];
foreach (['reads' => $reading,
          'writes' => [...$reading, 'metacached/Deletes.php', 'metacached/Writes.php'],
          'reads after an unconfirmed delete' => [...$reading, 'metacached/Failback.php']] as $what => $files) {
    sort($files);
    H\check("$what: the plugin's files loaded", $files, $loaded[$what]);
}

H\check('the daemon wrote nothing to standard error', '', file_get_contents("$dir/daemon.log"));

// ---- loads failing: the daemon may no longer read the meta tables; whatever it cannot
// load, WordPress reads itself
H\grantDaemon($db, $cachedDb, false);
$control = new Metacached\Client($daemon->socket);
H\check('the daemon forgets everything', [true, true], [$control->flush(Metacached\Client::USER), $control->flush(Metacached\Client::POST)]);
[$a, $b] = same('loads failing', 'reads', $fixture);
H\check('loads failing: WordPress reads the meta itself', count($a['metaQueries']), count($b['metaQueries']));
H\check('loads failing: the daemon logs them', true, str_contains(file_get_contents("$dir/daemon.log"), 'wp_usermeta'));
H\grantDaemon($db, $cachedDb);
[$a, $b] = same('loads working again', 'reads', $fixture);
H\check('loads working again: no meta query', [], $b['metaQueries']);

// ---- transactions: reads inside one are the database's, and whatever was written in it
// is deleted from the daemon once it has ended (and not before: another connection
// reading meanwhile caches the committed rows)
$written = [];
/**
 * Runs the transaction page at both sites and checks: inside, it reads what it wrote,
 * as without the plugin; the next request reads the rows of the end ($committed: the
 * new ones, else the old ones); the daemon holds no other rows then.
 */
function transactionCase(string $what, array $args, bool $committed): void
{
    global $plain, $cached, $control, $written;
    $a = H\page($plain, 'transaction', $args);
    $b = H\page($cached, 'transaction', $args);
    $during = $b['result']['daemon during'] ?? null;
    unset($b['result']['daemon during']);
    H\check("$what: the page reads the same with the plugin", 'the same',
          $a['result'] == $b['result'] ? 'the same' : firstDifference($a['result'], $b['result']));
    H\check("$what: no PHP error, nothing on standard error", [[], ''], [$b['errors'], $b['stderr']]);
    $post = $args['post'];
    H\check("$what: inside, the post reads as written", "colour {$args['tag']}", $b['result']['inside']["post $post"]['colour'][0] ?? null);
    H\check("$what: inside, the user made in it has its role", ['editor'], $b['result']['inside roles']);
    H\check("$what: inside, the attachment's metadata reads as written", "{$args['tag']}.png", $b['result']['inside attachment']['file'] ?? null);
    H\check("$what: meanwhile another connection read the old rows from the daemon", true,
          is_array($during) && ($during[0][$post]['colour'][0] ?? null) !== "colour {$args['tag']}");
    H\check("$what: meanwhile a second request read the old rows", $a['result']['before']["post $post"],
          $b['result']['second request']["post $post"] ?? null);
    $next = ['read' => $b['result']['written']];
    [$na, $nb] = [H\page($plain, 'readObjects', $next), H\page($cached, 'readObjects', $next)];
    H\check("$what: the next request reads the same with the plugin", 'the same',
          $na['result'] === $nb['result'] ? 'the same' : firstDifference($na['result'], $nb['result']));
    H\check("$what: the next request reads the " . ($committed ? 'new' : 'old') . ' rows',
          $committed ? "colour {$args['tag']}" : $a['result']['before']["post $post"]['colour'][0],
          $nb['result']["post $post"]['colour'][0] ?? null);
    $fromDaemon = $control->getObjects(Metacached\Client::POST, $next['read']['post'])
                + $control->getObjects(Metacached\Client::USER, $next['read']['user']);
    $fromDatabase = [];
    foreach ($next['read'] as $type => $ids) {
        foreach ($ids as $id) {
            $fromDatabase[$id] = $na['result']["$type $id"];
        }
    }
    $postIds = $next['read']['post'];
    H\check("$what: the daemon serves the rows of the database", 'the same',
          array_intersect_key($fromDaemon, array_flip($postIds)) == array_intersect_key($fromDatabase, array_flip($postIds))
          ? 'the same' : 'differs');
    $written[] = $b['result']['written'];
}

$fx = $fixture;
$transactions = [
    // what, statements that open it, the statement that ends it (null: the request ends), committed
    ['START TRANSACTION, COMMIT', ['START TRANSACTION'], 'COMMIT', true],
    ['begin, rollback', ['begin'], 'rollback', false],
    ["WordPress's test case: autocommit off, START TRANSACTION, ROLLBACK", ['SET autocommit = 0;', 'START TRANSACTION;'], 'ROLLBACK;', false],
    ['autocommit off, COMMIT', ['SET autocommit=0'], 'COMMIT', true],
    ['autocommit off, then on', ['SET @@session.autocommit = OFF'], 'SET autocommit = 1', true],
    ['with comments and spacing', ["/* opens */ Start\n  Transaction -- here\n"], "  commit /* all */ ;", true],
    ['a transaction the request leaves open', ['START TRANSACTION'], null, false],
];
foreach ($transactions as $n => [$what, $begin, $end, $committed]) {
    transactionCase("transaction, $what", ['post' => $fx['posts'][10 + 2 * $n], 'user' => $fx['users'][0],
                                           'tag' => "t$n", 'begin' => $begin, 'end' => $end], $committed);
}
$follower = $children[] = H\follower($followBinary, $db, $cachedDb, $daemon->socket, "$dir/follower.log");
transactionCase('transaction with the follower, COMMIT', ['post' => $fx['posts'][30], 'user' => $fx['users'][1],
                'tag' => 'f1', 'begin' => ['START TRANSACTION'], 'end' => 'COMMIT'], true);
transactionCase('transaction with the follower, ROLLBACK', ['post' => $fx['posts'][32], 'user' => $fx['users'][1],
                'tag' => 'f2', 'begin' => ['START TRANSACTION'], 'end' => 'ROLLBACK'], false);
$follower->stop();

// ---- how the plugin reads statements
$statementCases = [
    ['START TRANSACTION', 'begin'], ['start transaction read only', 'begin'],
    ['START TRANSACTION WITH CONSISTENT SNAPSHOT;', 'begin'], ['BEGIN', 'begin'], ['begin work;', 'begin'],
    ["  /* a */ -- b\n # c\n BEGIN", 'begin'], ['BEGIN NOT ATOMIC SELECT 1; END', null],
    ['COMMIT', 'end'], ['commit work', 'end'], ['COMMIT AND NO CHAIN', 'end'], ['COMMIT RELEASE', 'end'],
    ['Rollback', 'end'], ['ROLLBACK WORK;', 'end'], ['COMMIT AND CHAIN', 'chain'], ['rollback and chain', 'chain'],
    ['ROLLBACK TO SAVEPOINT s1', null], ['ROLLBACK WORK TO s1', null], ['SAVEPOINT s1', null], ['RELEASE SAVEPOINT s1', null],
    ['SET autocommit = 0', 'autocommit off'], ['set AUTOCOMMIT=OFF;', 'autocommit off'], ['SET SESSION autocommit = false', 'autocommit off'],
    ['SET @@autocommit := 0', 'autocommit off'], ['SET @@session.autocommit=0', 'autocommit off'], ["SET autocommit = '0'", 'autocommit off'],
    ['SET autocommit = 1', 'autocommit on'], ['SET LOCAL autocommit = ON', 'autocommit on'], ["SET NAMES utf8mb4, autocommit = true", 'autocommit on'],
    ['SET autocommit = @saved', 'autocommit unknown'], ['SET autocommit = DEFAULT', 'autocommit unknown'],
    ['SET GLOBAL autocommit = 0', null], ['SET NAMES utf8mb4', null], ["SET SESSION sql_mode = 'ANSI'", null],
    ['SET TRANSACTION ISOLATION LEVEL READ COMMITTED', null], ['/*!40101 SET autocommit = 0 */', null],
    ["SELECT 'COMMIT'", 'read'], ['select * from wp_postmeta', 'read'], ['  SHOW TABLES', 'read'], ['DESCRIBE wp_usermeta', 'read'],
    ["UPDATE wp_postmeta SET meta_value = 'x' WHERE meta_id = 1", 'meta write'], ['DELETE FROM wp_7_usermeta', 'meta write'],
    ["INSERT INTO wp_options (option_name) VALUES ('begin')", null], ['UPDATE wp_posts SET post_title = 1', null],
    ['-- COMMIT', null], ['COMMITTED', null], ['BEGINNING', null],
];
$read = H\page($cached, 'statements', ['statements' => array_column($statementCases, 0)])['result'];
foreach ($statementCases as $i => [$statement, $expected]) {
    H\check('statement "' . addcslashes($statement, "\n") . '"', $expected, $read[$i]);
}

// ---- clean_post_cache() and clean_user_cache(): each object's delete once, unless a
// meta table was written since; direct SQL then clean_*_cache() (WordPress's ticket
// 54316) reads the new rows even after another connection loaded the object. The plugin
// talks to the daemon through a relay that writes down what it sent.
$relayed = H\makeSite($tree, "$dir/relayed", $db, $cachedDb, $dbHost, "$dir/relay.sock");
$relay = $children[] = H\relay("$dir/relay.sock", $daemon->socket, "$dir/requests.log", "$dir/relay.log");
$cleanArgs = ['post' => $fx['posts'][40], 'other' => $fx['posts'][42], 'user' => $fx['users'][3], 'daemon' => $daemon->socket];
$a = H\page($plain, 'cleans', $cleanArgs);
$b = H\page($relayed, 'cleans', $cleanArgs);
H\check('clean_*_cache(): the page reads the same with the plugin', 'the same',
      $a['result'] === $b['result'] ? 'the same' : firstDifference($a['result'], $b['result']));
H\check("clean_*_cache() after direct SQL: the new value (ticket 54316)", ['direct 1', 'direct 2', 'direct user'],
      [$b['result']['direct after a read'], $b['result']['direct without a read'], $b['result']['direct user']]);
$new = $b['result']['new post'][1];
// Each request as its type, ID and command (the plugin adds its site, prefix and database).
$requestsSent = fn () => array_map(function (string $line): string {
    $r = json_decode($line, true);
    return json_encode(array_intersect_key(is_array($r) ? $r : [], ['t' => 0, 'i' => 0, 'c' => 0]));
}, file("$dir/requests.log", FILE_IGNORE_NEW_LINES));
$deletes = array_count_values(array_filter($requestsSent(), fn ($r) => str_contains($r, '"c":"d"')));
[$p, $q, $u] = [$cleanArgs['post'], $cleanArgs['other'], $cleanArgs['user']];
$expectedDeletes = [
    "post $p: after its write and after the direct SQL, not for clean_post_cache() in between" => [$p, 'p', 2],
    "post $q: after its write and after the direct SQL" => [$q, 'p', 2],
    "user $u: once, clean_user_cache() twice" => [$u, 'u', 1],
    "the new post $new: before its meta is written and after, not for clean_post_cache() then" => [$new, 'p', 2],
];
foreach ($expectedDeletes as $what => [$id, $type, $times]) {
    H\check("clean_*_cache(): deletes of $what", $times, $deletes[json_encode(['t' => $type, 'i' => $id, 'c' => 'd'])] ?? 0);
}
[$na, $nb] = [H\page($plain, 'readObjects', ['read' => ['post' => [$p, $q, $new], 'user' => [$u]]]),
              H\page($cached, 'readObjects', ['read' => ['post' => [$p, $q, $new], 'user' => [$u]]])];
H\check('clean_*_cache(): the next request reads the same with the plugin', 'the same',
      $na['result'] === $nb['result'] ? 'the same' : firstDifference($na['result'], $nb['result']));

// ---- WordPress's database upgrade flushes both types (its routines write by plain SQL)
file_put_contents("$dir/requests.log", '');
$upArgs = ['post' => $fx['posts'][44], 'user' => $fx['users'][4]];
$warm = ['read' => ['post' => [$upArgs['post']], 'user' => [$upArgs['user']]]];
H\page($cached, 'readObjects', $warm);
$b = H\page($relayed, 'upgrade', $upArgs);
H\page($plain, 'upgrade', $upArgs);
H\check('wp_upgrade: the upgrade ran', true, $b['result'][0] == $b['result'][1]);
H\check('wp_upgrade: both types flushed', ['{"t":"u","c":"f"}', '{"t":"p","c":"f"}'],
      array_values(array_filter($requestsSent(), fn ($r) => str_contains($r, '"c":"f"'))));
[$na, $nb] = [H\page($plain, 'readObjects', $warm), H\page($cached, 'readObjects', $warm)];
H\check('wp_upgrade: the next request reads the rows written behind the daemon', 'the same',
      $na['result'] === $nb['result'] ? 'the same' : firstDifference($na['result'], $nb['result']));

// ---- the deletes of a transaction go out at its end in one request per type, which
// names every object written in it
file_put_contents("$dir/requests.log", '');
$b = H\page($relayed, 'transaction', ['post' => $fx['posts'][48], 'user' => $fx['users'][5], 'tag' => 'r1',
                                      'begin' => ['START TRANSACTION'], 'end' => 'COMMIT']);
$deleted = ['post' => [], 'user' => []];
$deleteRequests = ['post' => 0, 'user' => 0];
foreach (file("$dir/requests.log", FILE_IGNORE_NEW_LINES) as $line) {
    $r = json_decode($line, true);
    if (is_array($r) && ($r['c'] ?? null) === 'd') {
        $type = $r['t'] === 'u' ? 'user' : 'post';
        $deleteRequests[$type]++;
        array_push($deleted[$type], ...($r['ids'] ?? [$r['i']]));
    }
}
H\check('transaction through the relay: the page ran to its end', true, isset($b['result']['after']));
H\check('transaction through the relay: one delete request per type', ['post' => 1, 'user' => 1], $deleteRequests);
$txWritten = $b['result']['written'] ?? ['post' => [], 'user' => []];
H\check('... naming every object written in it (none left out)', [[], []],
      [array_values(array_diff($txWritten['post'], $deleted['post'])), array_values(array_diff($txWritten['user'], $deleted['user']))]);

// ---- a delete that the daemon did not confirm is not lost: frozen while a page writes,
// thawed, and the next page reads what was written
$frozenPost = $fx['posts'][46];
$fresh = 0;
$notes = 0;
for ($run = 0; $run < 20; $run++) {
    H\page($cached, 'readObjects', ['read' => ['post' => [$frozenPost]]]);  // warm in the daemon
    $daemon->freeze(true);
    $w = H\page($cached, 'setMeta', ['post' => $frozenPost, 'key' => 'colour', 'value' => "frozen $run"]);
    $notes += (int) str_contains(H\sql($db, "SELECT option_name FROM wp_options WHERE option_name LIKE 'metacached%'", $cachedDb), 'metacached_unconfirmed_post');
    $daemon->freeze(false);
    $r = H\page($cached, 'readObjects', ['read' => ['post' => [$frozenPost]]]);
    $fresh += (int) (($r['result']["post $frozenPost"]['colour'][0] ?? null) === "frozen $run");
}
H\check('frozen daemon: each unconfirmed delete was noted', 20, $notes);
H\check('frozen daemon: the next request read the new value, in 20 runs', 20, $fresh);
// The same with the delete lost on its way: the relay in front of the daemon is frozen,
// then ended with the connection in its backlog, and started again.
$fresh = 0;
for ($run = 0; $run < 20; $run++) {
    H\page($relayed, 'readObjects', ['read' => ['post' => [$frozenPost]]]);
    $relay->freeze(true);
    H\page($relayed, 'setMeta', ['post' => $frozenPost, 'key' => 'colour', 'value' => "lost $run"]);
    $relay->stop();
    $relay = $children[] = H\relay("$dir/relay.sock", $daemon->socket, "$dir/requests.log", "$dir/relay.log");
    $r = H\page($relayed, 'readObjects', ['read' => ['post' => [$frozenPost]]]);
    $fresh += (int) (($r['result']["post $frozenPost"]['colour'][0] ?? null) === "lost $run");
}
H\check('a delete lost on its way: the next request read the new value, in 20 runs', 20, $fresh);
H\check('frozen daemon: the note is cleared once the daemon flushed', '',
      H\sql($db, "SELECT option_name FROM wp_options WHERE option_name LIKE 'metacached%'", $cachedDb));

H\Checks::finish();
