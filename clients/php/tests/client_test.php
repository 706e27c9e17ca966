<?php
// Tests of Metacached\Client with php-cli: against the real daemon on a temporary socket,
// connected to the throwaway test database (rows created here and removed afterwards),
// and against small fake servers for replies the daemon never sends.
//   php client_test.php METACACHED_BINARY
// Exit status 77 (skipped) without the test database's environment.

declare(strict_types=1);

require __DIR__ . '/../Client.php';

use Metacached\Client;

$binary = $argv[1] ?? getenv('METACACHED_BIN');
foreach (['METACACHED_TEST_DSN', 'METACACHED_TEST_SOCKET', 'METACACHED_TEST_DATABASE',
          'METACACHED_TEST_ADMIN_USER', 'METACACHED_TEST_ADMIN_PASSWORD'] as $name) {
    if (getenv($name) === false) {
        echo "SKIP: $name is not set (start the test database with scripts/test-db)\n";
        exit(77);
    }
}
if (!is_string($binary) || !is_executable($binary)) {
    fwrite(STDERR, "usage: php client_test.php METACACHED_BINARY\n");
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
    $show = fn($v) => substr(var_export($v, true), 0, 2000);   // the large value stays readable
    echo "FAIL: $what\n  expected: " . $show($expected) . "\n  actual:   " . $show($actual) . "\n";
}

// Any warning or notice from the client is a fault: a down daemon must stay quiet.
// (Handlers see silenced ones too; those are the ones error_reporting() masks.)
$warnings = [];
set_error_handler(function (int $no, string $message) use (&$warnings): bool {
    if (!(error_reporting() & $no)) {
        return false;
    }
    $warnings[] = $message;
    return true;
});

/** Runs SQL as the test database's admin, through the mariadb client. */
function sql(string $statements): void
{
    $cmd = ['mariadb', '--no-defaults', '--socket=' . getenv('METACACHED_TEST_SOCKET'),
            '-u' . getenv('METACACHED_TEST_ADMIN_USER'), '-p' . getenv('METACACHED_TEST_ADMIN_PASSWORD'),
            getenv('METACACHED_TEST_DATABASE')];
    $p = proc_open($cmd, [0 => ['pipe', 'r'], 1 => ['file', '/dev/null', 'w'], 2 => ['pipe', 'w']], $pipes);
    fwrite($pipes[0], $statements);
    fclose($pipes[0]);
    $err = stream_get_contents($pipes[2]);
    if (proc_close($p) !== 0) {
        fwrite(STDERR, "SQL failed: $err\n");
        exit(1);
    }
}

function hexLiteral(?string $bytes): string
{
    return $bytes === null ? 'NULL' : ($bytes === '' ? "''" : '0x' . bin2hex($bytes));
}

$dir = sys_get_temp_dir() . '/metacached-php-test.' . getmypid();
mkdir($dir, 0700);
$sock = "$dir/metacached.sock";
$user = random_int(900_000_000, 1_900_000_000);  // IDs no other test uses
$daemon = null;
register_shutdown_function(function () use (&$daemon, $dir, $user): void {
    if (is_resource($daemon)) {
        proc_terminate($daemon, 9);
        proc_close($daemon);
    }
    array_map('unlink', glob("$dir/*") ?: []);
    @rmdir($dir);
    sql("DELETE FROM wp_usermeta WHERE user_id IN ($user, " . ($user + 1) . ");
         DELETE FROM wp_postmeta WHERE post_id = $user;");
});

// ---- fixture rows: key => values in row order (null is a NULL meta_value)
$userRows = [
    'nickname' => ['admin'],
    'apostrophes' => ["it's", "''", "'"],
    'backslashes' => ["a\\'b", "\\\\'", "c:\\path\\"],
    'repeated' => ['one', 'two', 'one'],
    'empty' => [''],
    'null_value' => [null],
    'format_chars' => ["a\"b;c}{s:1:\"x\";\n\r\t\0end", "é ✓ 😀"],
    "key with ' \" / and é" => ['v'],
    'large' => [str_repeat("x'y", 100_000)],
];
$inserts = [];
foreach ($userRows as $key => $values) {
    foreach ($values as $value) {
        $inserts[] = "($user, " . hexLiteral($key) . ', ' . hexLiteral($value) . ')';
    }
}
sql('INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES ' . implode(', ', $inserts) . ";
     INSERT INTO wp_postmeta (post_id, meta_key, meta_value) VALUES ($user, 'nickname', 'a post');");

// ---- the daemon
$daemon = proc_open([$binary, '-dsn', getenv('METACACHED_TEST_DSN'), '-sock', $sock],
                    [0 => ['file', '/dev/null', 'r'], 1 => ['file', '/dev/null', 'w'], 2 => ['file', "$dir/stderr", 'w']],
                    $pipes);
for ($i = 0; $i < 200 && !(file_exists($sock) && filetype($sock) === 'socket'); $i++) {
    if (!proc_get_status($daemon)['running']) {
        break;
    }
    usleep(50_000);
}
if (!file_exists($sock)) {
    echo "FAIL: the daemon did not start:\n" . file_get_contents("$dir/stderr");
    exit(1);
}

$client = new Client($sock, 1.0, 5.0);

// ---- get: values as stored, in row order, with the added backslashes removed
foreach ($userRows as $key => $values) {
    $expected = array_map(fn($v) => $v ?? '', $values);
    check("get of user key \"" . addcslashes(substr((string) $key, 0, 30), "\0..\37\177..\377") . "\"", $expected, $client->get(Client::USER, $user, (string) $key));
}
check('a second get is served the same (from memory)', ["it's", "''", "'"], $client->get(Client::USER, $user, 'apostrophes'));
check('the post with the same ID is another object', ['a post'], $client->get(Client::POST, $user, 'nickname'));
check('an absent key is null', null, $client->get(Client::USER, $user, 'no_such_key'));
check('an object without rows is null', null, $client->get(Client::USER, $user + 1, 'nickname'));
check('a key that is not UTF-8 cannot be asked for: false', false, $client->get(Client::USER, $user, "bad\xFFkey"));

// ---- delete: stale until deleted, fresh after
sql("UPDATE wp_usermeta SET meta_value = 'grace' WHERE user_id = $user AND meta_key = 'nickname';");
check('a database write is not seen before the delete', ['admin'], $client->get(Client::USER, $user, 'nickname'));
check('delete is confirmed', true, $client->delete(Client::USER, $user));
check('after the delete the next get loads afresh', ['grace'], $client->get(Client::USER, $user, 'nickname'));
check('delete of an object never cached is confirmed', true, $client->delete(Client::USER, $user + 1));
check('delete of a post is confirmed', true, $client->delete(Client::POST, $user));

// ---- deleteMany: every object named is forgotten, in one request per MAX_IDS
sql("INSERT INTO wp_postmeta (post_id, meta_key, meta_value) VALUES ($user + 1, 'nickname', 'one'), ($user + 2, 'nickname', 'two'), ($user + 3, 'nickname', 'three');");
check('deleteMany: the posts are cached', [['one'], ['two'], ['three']],
      [$client->get(Client::POST, $user + 1, 'nickname'), $client->get(Client::POST, $user + 2, 'nickname'), $client->get(Client::POST, $user + 3, 'nickname')]);
sql("UPDATE wp_postmeta SET meta_value = CONCAT(meta_value, ' after') WHERE post_id BETWEEN $user + 1 AND $user + 3;");
$spread = array_merge([$user + 1], range($user + 10_000, $user + 9_000 + 2 * Client::MAX_IDS), [$user + 2, $user + 1]);
check('deleteMany of more than MAX_IDS IDs is confirmed', true, $client->deleteMany(Client::POST, $spread));
check('... each named post is forgotten, the others kept', [['one after'], ['two after'], ['three']],
      [$client->get(Client::POST, $user + 1, 'nickname'), $client->get(Client::POST, $user + 2, 'nickname'), $client->get(Client::POST, $user + 3, 'nickname')]);
check('deleteMany of one ID and of none are confirmed', [true, true],
      [$client->deleteMany(Client::POST, [$user + 3]), $client->deleteMany(Client::POST, [])]);
check('... the one is forgotten', ['three after'], $client->get(Client::POST, $user + 3, 'nickname'));
sql("DELETE FROM wp_postmeta WHERE post_id BETWEEN $user + 1 AND $user + 3;");
check('deleteMany of a site\'s posts is confirmed', true, $client->deleteMany(Client::POST, [$user + 1, $user + 2], 2));

// ---- getObjects: every key of many objects in one request, as WordPress builds it
$expectedUser = [];
foreach ($userRows as $key => $values) {
    $expectedUser[$key] = $values;   // a NULL stays null, as WordPress reads it
}
$expectedUser['nickname'] = ['grace'];   // the update above
check('getObjects: each distinct ID once, in first-appearance order, rows as stored, [] without rows',
      [$user => $expectedUser, $user + 1 => []],
      $client->getObjects(Client::USER, [$user, $user + 1, $user]));
check('getObjects of a post', [$user => ['nickname' => ['a post']]], $client->getObjects(Client::POST, [$user]));
check('getObjects of no IDs asks nothing', [], (new Client("$dir/nobody-listens.sock"))->getObjects(Client::USER, []));
// ---- the members every request carries: the caller's prefix and database, the site
$db = getenv('METACACHED_TEST_DATABASE');
$own = new Client($sock, 1.0, 5.0, 'wp_', $db);
check('a client of the daemon\'s own prefix and database is served', ['grace'], $own->get(Client::USER, $user, 'nickname'));
check('... whole objects too', [$user => ['nickname' => ['a post']]], $own->getObjects(Client::POST, [$user]));
check('... and its deletes', true, $own->delete(Client::POST, $user + 1));
foreach ([['x7q_', $db], ['WP_', $db], ['wp_', "$db-other"]] as [$prefix, $database]) {
    $other = new Client($sock, 1.0, 5.0, $prefix, $database);
    check("a client of prefix $prefix, database $database is refused: get", false, $other->get(Client::USER, $user, 'nickname'));
    check("... getObjects leaves the objects out", [], $other->getObjects(Client::USER, [$user]));
    check("... delete", false, $other->delete(Client::USER, $user));
    check("... flush", false, $other->flush(Client::POST));
}
check('users are the same on every site', ['grace'], $own->get(Client::USER, $user, 'nickname', 2));
check('the posts of a site without a table: get is false', false, $own->get(Client::POST, $user, 'nickname', 2));
check('... getObjects leaves them out', [], $own->getObjects(Client::POST, [$user], 2));
check('... a delete and a flush there are confirmed', [true, true], [$own->delete(Client::POST, $user, 2), $own->flush(Client::POST, 2)]);
// More IDs than one request takes: split, and the answer is still one array in order.
$many = array_merge(range($user + 2, $user + 1 + Client::MAX_IDS), [$user]);
$objects = $client->getObjects(Client::USER, $many);
check('getObjects of more than MAX_IDS IDs answers each in order', [$many, $expectedUser],
      [is_array($objects) ? array_keys($objects) : $objects, $objects[$user] ?? null]);

// ---- flush: every cached object of the type is forgotten, the other type is kept
sql("UPDATE wp_usermeta SET meta_value = 'flushed' WHERE user_id = $user AND meta_key = 'nickname';
     UPDATE wp_postmeta SET meta_value = 'post after' WHERE post_id = $user;");
check('before a flush the cached object is served', ['grace'], $client->getObjects(Client::USER, [$user])[$user]['nickname'] ?? null);
check('flush is confirmed', true, $client->flush(Client::USER));
check('after a flush of users the next load is fresh', ['flushed'], $client->getObjects(Client::USER, [$user])[$user]['nickname'] ?? null);
check('a flush of users keeps the posts', ['a post'], $client->get(Client::POST, $user, 'nickname'));
check('flush of posts is confirmed', true, $client->flush(Client::POST));
check('after a flush of posts the post is fresh', ['post after'], $client->get(Client::POST, $user, 'nickname'));

$threw = false;
try {
    $client->getObjects(Client::USER, [$user, (string) $user]);
} catch (InvalidArgumentException) {
    $threw = true;
}
check('an ID that is not an integer is a programming error', true, $threw);

$threw = false;
try {
    $client->get('user', $user, 'nickname');
} catch (InvalidArgumentException) {
    $threw = true;
}
check('an unknown object type is a programming error', true, $threw);

// ---- stats: the daemon's figures, counters that move with the requests
$before = $client->stats();
$client->delete(Client::USER, $user);
$client->get(Client::USER, $user, 'nickname');
$client->get(Client::USER, $user, 'nickname');
$client->flush(Client::POST);
$stats = $client->stats();
check('stats is an object with both caches', true, is_array($stats) && is_array($stats['users'] ?? null) && is_array($stats['posts'] ?? null));
$moved = fn (string $cache, string $figure) => ($stats[$cache][$figure] ?? 0) - ($before[$cache][$figure] ?? 0);
check('stats counts a delete, two gets (a miss, a hit), a load and a flush', [1, 2, 1, 1, 1, 1],
      [$moved('users', 'deletes'), $moved('users', 'gets'), $moved('users', 'misses'), $moved('users', 'hits'),
       $moved('users', 'loads'), $moved('posts', 'flushes')]);
check('stats: the gets are hits and misses', $stats['users']['gets'] ?? -1, ($stats['users']['hits'] ?? 0) + ($stats['users']['misses'] ?? 0));
check('stats names its process', proc_get_status($daemon)['pid'], $stats['pid'] ?? null);
check('stats without a daemon is false', false, (new Client("$dir/nobody-listens.sock"))->stats());

// ---- the daemon cannot be reached
$gone = new Client("$dir/nobody-listens.sock", 0.2, 0.5);
check('get without a daemon is false', false, $gone->get(Client::USER, $user, 'nickname'));
check('delete without a daemon is false', false, $gone->delete(Client::USER, $user));
check('getObjects without a daemon is false', false, $gone->getObjects(Client::USER, [$user]));
check('flush without a daemon is false', false, $gone->flush(Client::USER));
check('deleteMany without a daemon is false', false, $gone->deleteMany(Client::USER, [$user, $user + 1]));

// A server that accepts into its backlog but never answers: the read timeout ends it.
$silent = stream_socket_server("unix://$dir/silent.sock", $errno, $errstr);
$started = microtime(true);
check('get from a server that never answers is false', false, (new Client("$dir/silent.sock", 0.2, 0.3))->get(Client::USER, 1, 'k'));
check('the read timeout bounds the wait (under 5 s)', true, microtime(true) - $started < 5.0);
check('getObjects from a server that never answers is false', false, (new Client("$dir/silent.sock", 0.2, 0.3))->getObjects(Client::USER, [1]));
fclose($silent);

// ---- replies the daemon never sends, from a fake server (one reply per connection)
$fakeReplies = [
    ['a:1:{i:0;s:5:"admin";}', ['admin'], 'a well-formed reply, as a baseline'],
    ['a:2:{i:0;s:5:"it\\\'s";i:1;s:0:"";}', ["it's", ''], 'apostrophe and empty value'],
    ['', false, 'connection closed without a reply'],
    ['hello', false, 'not a value list'],
    ['a:1:{i:0;s:5:"adm', false, 'a truncated reply'],
    ['a:1:{i:0;s:9:"admin";}', false, 'a length longer than the string'],
    ['a:1:{i:0;s:3:"admin";}', false, 'a length shorter than the string'],
    ['a:1:{i:0;s:5:"admin";}x', false, 'bytes after the closing brace'],
    ['a:2:{i:0;s:1:"a";}', false, 'fewer values than announced'],
    ['a:1:{i:1;s:1:"a";}', false, 'a wrong index'],
    ['a:01:{i:0;s:1:"a";}', false, 'a leading zero'],
    ['a:1:{i:0;i:5;}', false, 'a value that is not a string'],
    ['200', false, 'a status word that is not 404'],
];
$serverCode = <<<'PHP'
$server = stream_socket_server('unix://' . $argv[1], $errno, $errstr);
touch($argv[1] . '.ready');
foreach (json_decode(file_get_contents($argv[2]), true) as $reply) {
    $c = stream_socket_accept($server, 10);
    if ($c === false) { exit(1); }
    fread($c, 65536);
    fwrite($c, $reply);
    fclose($c);
}
PHP;
// Replies to getObjects(USER, [1, 2]): what a malformed one gives is no objects, so
// that the caller reads them all from the database.
$fakeObjectReplies = [
    ['a:2:{i:1;a:2:{s:1:"k";a:2:{i:0;s:1:"v";i:1;s:0:"";}s:3:"123";a:1:{i:0;s:2:"\\\'";}}i:2;a:0:{}}',
     [1 => ['k' => ['v', ''], 123 => ["\\'"]], 2 => []], 'a well-formed reply; a numeric key becomes an integer, as in WordPress'],
    ['a:1:{i:2;a:0:{}}', [2 => []], 'a reply without a failed ID'],
    ['a:1:{i:1;a:1:{s:1:"k";a:1:{i:0;s:600000:"' . str_repeat('x', 600000) . '";}}}',
     [1 => ['k' => [str_repeat('x', 600000)]]], 'a reply that takes several reads'],
    ['', [], 'connection closed without a reply: reached, nothing answered'],
    ['hello', [], 'not a serialized array'],
    ['a:1:{i:1;a:1:{s:1:"k";a:1:{i:0;s:1:"v', [], 'a truncated reply'],
    ['a:1:{i:3;a:0:{}}', [], 'an ID that was not asked for'],
    ['a:1:{i:1;a:1:{s:1:"k";s:1:"v";}}', [], 'a value instead of a list of values'],
    ['a:1:{i:1;a:2:{s:1:"k";a:1:{i:0;s:1:"v";}s:1:"j";s:1:"v";}}', [], 'a later key with a value instead of a list'],
    ['a:1:{i:1;a:1:{s:1:"k";a:1:{i:1;s:1:"v";}}}', [], 'a value list without a first value'],
    ['a:1:{i:1;a:1:{s:1:"k";a:0:{}}}', [], 'a key without values'],
    ['a:1:{i:1;O:8:"stdClass":0:{}}', [], 'an object instead of an array'],
    ['a:1:{i:1;a:1:{s:1:"k";O:8:"stdClass":1:{s:1:"0";s:1:"v";}}}', [], 'an object with a property 0 instead of a list'],
    ['a:2:{i:1;a:0:{}i:2;a:1:{s:1:"k";i:5;}}', [], 'a later object with a value instead of a list'],
    // The daemon writes every value as a string: the client does not look at each one
    // (see decodeObjects), so values of another type in a list pass as they are.
    ['a:1:{i:1;a:1:{s:1:"k";a:1:{i:0;i:5;}}}', [1 => ['k' => [5]]], 'a value that is not a string'],
    // A SQL NULL meta_value comes as N; (PHP's null), first in its list or later.
    ['a:1:{i:1;a:2:{s:1:"k";a:2:{i:0;s:1:"v";i:1;N;}s:1:"n";a:1:{i:0;N;}}}', [1 => ['k' => ['v', null], 'n' => [null]]], 'SQL NULL values, first and later in a list'],
    ['a:2:{i:1;a:1:{s:1:"n";a:2:{i:0;N;i:1;N;}}i:2;a:0:{}}', [1 => ['n' => [null, null]], 2 => []], 'a list of SQL NULLs only'],
    ['a:1:{i:1;a:1:{s:1:"k";a:1:{i:0;a:0:{}}}}', [1 => ['k' => [[]]]], 'an empty array as a value'],
    ['a:1:{i:1;a:1:{s:1:"k";a:1:{i:0;a:1:{i:0;s:1:"v";}}}}', [], 'nested deeper than values'],
    ['200', [], 'a status word'],
];
$replyFile = "$dir/replies.json";
file_put_contents($replyFile, json_encode(array_merge(array_column($fakeReplies, 0), array_column($fakeObjectReplies, 0), ['404']), JSON_UNESCAPED_SLASHES));
$fakeSock = "$dir/fake.sock";
$fake = proc_open([PHP_BINARY, '-r', $serverCode, $fakeSock, $replyFile], [], $fakePipes);
for ($i = 0; $i < 200 && !file_exists("$fakeSock.ready"); $i++) {
    usleep(25_000);
}
$fakeClient = new Client($fakeSock, 1.0, 5.0);
foreach ($fakeReplies as [$reply, $expected, $what]) {
    check("fake reply: $what", $expected, $fakeClient->get(Client::USER, 1, 'k'));
}
foreach ($fakeObjectReplies as [$reply, $expected, $what]) {
    check("fake reply to getObjects: $what", $expected, $fakeClient->getObjects(Client::USER, [1, 2]));
}
check('fake reply: delete answered with 404 is not confirmed', false, $fakeClient->delete(Client::USER, 1));
proc_close($fake);

check('the client raised no PHP warning', [], $warnings);
// Only the loads from the table of a site that does not exist failed.
$logged = preg_split('/\n/', file_get_contents("$dir/stderr"), -1, PREG_SPLIT_NO_EMPTY);
check('the daemon wrote only its failed loads of site 2 to standard error', [true],
      array_values(array_unique(array_map(fn($l) => str_contains($l, ".wp_N_postmeta' doesn't exist"), $logged))));

echo "$passed passed, $failed failed\n";
exit($failed === 0 ? 0 : 1);
