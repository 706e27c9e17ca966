<?php
// Sets up real WordPress sites for the tests and the benchmark: Debian's WordPress tree,
// unpacked once, becomes any number of site roots, each with its own wp-config.php and
// database in the throwaway MariaDB of scripts/test-db, with or without metacached's
// must-use plugin; runs pages of them as separate php-cli requests (page.php); starts,
// stops and freezes the daemon.

declare(strict_types=1);

namespace MetacachedHarness;

const PLUGIN_DIR = __DIR__ . '/..';
const CLIENT = __DIR__ . '/../../php/Client.php';
/** The plugin's files beside Client.php in mu-plugins/metacached/, as packaging/ installs them. */
const PLUGIN_PARTS = ['Writes.php', 'Deletes.php', 'Failback.php', 'SiteHealth.php'];

/** What check() counted, for a test script's summary line. */
final class Checks
{
    public static int $passed = 0;
    public static int $failed = 0;

    /** "N passed, M failed"; the exit status for them. */
    public static function finish(): never
    {
        echo self::$passed . ' passed, ' . self::$failed . " failed\n";
        exit(self::$failed === 0 ? 0 : 1);
    }
}

/** Counts a check; a failure prints both values, a long one cut short. */
function check(string $what, mixed $expected, mixed $actual): void
{
    if ($expected === $actual) {
        Checks::$passed++;
        return;
    }
    Checks::$failed++;
    $show = fn ($v) => substr(is_string($v) ? $v : var_export($v, true), 0, 3000);
    echo "FAIL: $what\n  expected: " . $show($expected) . "\n  actual:   " . $show($actual) . "\n";
}

/** The test database's settings from the environment; exits 77 without them. */
function testDb(): array
{
    $db = [];
    foreach (['DIR', 'SOCKET', 'PORT', 'USER', 'PASSWORD', 'ADMIN_USER', 'ADMIN_PASSWORD', 'FOLLOW_USER', 'FOLLOW_PASSWORD'] as $name) {
        $value = getenv("METACACHED_TEST_$name");
        if ($value === false) {
            echo "SKIP: METACACHED_TEST_$name is not set (start the test database with scripts/test-db)\n";
            exit(77);
        }
        $db[strtolower($name)] = $value;
    }
    return $db;
}

/** Runs SQL as the test database's admin; the output of the last statement. */
function sql(array $db, string $statements, string $database = ''): string
{
    return run(['mariadb', '--no-defaults', '--batch', '--skip-column-names', '--socket=' . $db['socket'],
                '-u' . $db['admin_user'], '-p' . $db['admin_password'], $database], $statements);
}

/** Runs a program to its end; its standard output. Exits on failure. */
function run(array $command, string $input = ''): string
{
    $p = proc_open($command, [0 => ['pipe', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
    fwrite($pipes[0], $input);
    fclose($pipes[0]);
    $out = stream_get_contents($pipes[1]);
    $err = stream_get_contents($pipes[2]);
    if (proc_close($p) !== 0) {
        fwrite(STDERR, implode(' ', array_map('escapeshellarg', $command)) . " failed:\n$err\n");
        exit(1);
    }
    return $out;
}

/** Debian's WordPress tree, unpacked under $cacheDir on first use. */
function wordpressTree(string $cacheDir): string
{
    return realpath(trim(run([__DIR__ . '/fetch-wordpress', $cacheDir])));
}

/** A new, empty database of that name. */
function createDatabase(array $db, string $name): void
{
    sql($db, "DROP DATABASE IF EXISTS `$name`;
              CREATE DATABASE `$name` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_520_ci;");
}

/**
 * Lets the daemon's read-only user (or $user, such as the follower's) SELECT from the two
 * meta tables of WordPress's database $name, or takes that away ($grant false). Table
 * privileges, unlike those on a whole database, bind connections that are open already.
 */
function grantDaemon(array $db, string $name, bool $grant = true, ?string $user = null): void
{
    $user ??= $db['user'];
    $statements = '';
    foreach (['wp_usermeta', 'wp_postmeta'] as $table) {
        foreach (['localhost', '127.0.0.1'] as $host) {
            $statements .= $grant ? "GRANT SELECT ON `$name`.`$table` TO '$user'@'$host';\n"
                                  : "REVOKE SELECT ON `$name`.`$table` FROM '$user'@'$host';\n";
        }
    }
    sql($db, $statements);
}

function copyDatabase(array $db, string $from, string $to): void
{
    createDatabase($db, $to);
    $dump = run(['mariadb-dump', '--no-defaults', '--socket=' . $db['socket'], '-u' . $db['admin_user'],
                 '-p' . $db['admin_password'], '--single-transaction', '--skip-extended-insert', $from]);
    sql($db, $dump, $to);
}

/** The daemon's connection string for the WordPress database $name. */
function daemonDsn(array $db, string $name): string
{
    return "{$db['user']}:{$db['password']}@unix({$db['socket']})/$name";
}

/**
 * A site root at $dir: WordPress's top-level files copied (WordPress finds its root
 * from wp-load.php's own path), wp-admin and wp-includes linked, a wp-content of its
 * own, and a wp-config.php for database $name at $dbHost ('localhost:/path/to.sock' or
 * '127.0.0.1:port'). With $socket, metacached's plugin is in wp-content/mu-plugins, laid
 * out as the installation steps say, with METACACHED_SOCKET set to it.
 */
function makeSite(string $tree, string $dir, array $db, string $name, string $dbHost, ?string $socket,
                  string $prefix = 'wp_'): string
{
    mkdir("$dir/wp-content/mu-plugins", 0755, true);
    foreach (scandir($tree) as $entry) {
        $path = "$tree/$entry";
        // .htaccess: a link to Debian's /etc/wordpress, of no use without a web server.
        if ($entry[0] === '.' || $entry === 'wp-content' || $entry === 'wp-config.php') {
            continue;
        }
        is_dir($path) ? symlink($path, "$dir/$entry") : copy($path, "$dir/$entry");
    }
    if ($socket !== null) {
        copy(PLUGIN_DIR . '/metacached.php', "$dir/wp-content/mu-plugins/metacached.php");
        mkdir("$dir/wp-content/mu-plugins/metacached");
        copy(CLIENT, "$dir/wp-content/mu-plugins/metacached/Client.php");
        foreach (PLUGIN_PARTS as $part) {
            copy(PLUGIN_DIR . "/$part", "$dir/wp-content/mu-plugins/metacached/$part");
        }
    }
    $constants = [
        'DB_NAME' => $name, 'DB_USER' => $db['admin_user'], 'DB_PASSWORD' => $db['admin_password'],
        'DB_HOST' => $dbHost, 'DB_CHARSET' => 'utf8mb4', 'DB_COLLATE' => '',
        'WP_HOME' => 'http://localhost', 'WP_SITEURL' => 'http://localhost',
        // A php-cli page must not start cron or update checks over HTTP.
        'DISABLE_WP_CRON' => true, 'WP_HTTP_BLOCK_EXTERNAL' => true, 'AUTOMATIC_UPDATER_DISABLED' => true,
        'WP_DEBUG' => true, 'WP_DEBUG_DISPLAY' => false, 'WP_DEBUG_LOG' => false,
    ];
    foreach (['AUTH', 'SECURE_AUTH', 'LOGGED_IN', 'NONCE'] as $salt) {
        $constants["{$salt}_KEY"] = "test key $salt";
        $constants["{$salt}_SALT"] = "test salt $salt";
    }
    if ($socket !== null) {
        $constants['METACACHED_SOCKET'] = $socket;
    }
    $config = "<?php\n";
    foreach ($constants as $constant => $value) {
        $config .= "define('$constant', " . var_export($value, true) . ");\n";
    }
    $config .= "\$table_prefix = '$prefix';\n"
        . "if (!defined('ABSPATH')) { define('ABSPATH', __DIR__ . '/'); }\n"
        . "require_once ABSPATH . 'wp-settings.php';\n";
    file_put_contents("$dir/wp-config.php", $config);
    return $dir;
}

/** Turns the site at $root into a network of sites at localhost/ (its tables made already). */
function enableMultisite(string $root): void
{
    $constants = "define('MULTISITE', true);\ndefine('SUBDOMAIN_INSTALL', false);\n"
        . "define('DOMAIN_CURRENT_SITE', 'localhost');\ndefine('PATH_CURRENT_SITE', '/');\n"
        . "define('SITE_ID_CURRENT_SITE', 1);\ndefine('BLOG_ID_CURRENT_SITE', 1);\n";
    $config = file_get_contents("$root/wp-config.php");
    file_put_contents("$root/wp-config.php", str_replace('$table_prefix = ', $constants . '$table_prefix = ', $config));
}

/**
 * Runs one page of pages.php at $root in a new php-cli process (given $phpOptions, such
 * as ['-d', 'name=value']): what page.php wrote, plus 'stderr' and 'wall' (seconds,
 * process included).
 */
function page(string $root, string $name, array $args = [], array $phpOptions = []): array
{
    $outFile = tempnam(sys_get_temp_dir(), 'metacached-page');
    $started = microtime(true);
    $p = proc_open([PHP_BINARY, ...$phpOptions, __DIR__ . '/page.php', $root, $name, json_encode($args), $outFile],
                   [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
    $stdout = stream_get_contents($pipes[1]);
    $stderr = stream_get_contents($pipes[2]);
    $status = proc_close($p);
    $wall = microtime(true) - $started;
    $out = @unserialize((string) file_get_contents($outFile));
    unlink($outFile);
    if ($status !== 0 || !is_array($out)) {
        fwrite(STDERR, "page $name at $root failed (status $status):\n$stdout$stderr\n");
        exit(1);
    }
    return $out + ['stderr' => $stderr, 'wall' => $wall];
}

/** The daemon as a child process; null once it has gone. */
final class Daemon
{
    private $process = null;
    public int $pid = 0;

    /** @param list<string> $args more arguments, such as ['-prefix', 'x7q_'] */
    public function __construct(private string $binary, private string $dsn, public string $socket, private string $log,
                                public array $args = [])
    {
    }

    public function start(): void
    {
        $this->process = proc_open([$this->binary, '-dsn', $this->dsn, '-sock', $this->socket, ...$this->args],
            [0 => ['file', '/dev/null', 'r'], 1 => ['file', '/dev/null', 'w'], 2 => ['file', $this->log, 'a']], $pipes);
        $this->pid = proc_get_status($this->process)['pid'];
        for ($i = 0; $i < 400; $i++) {
            if (@filetype($this->socket) === 'socket' && self::answers($this->socket)) {
                return;
            }
            if (!proc_get_status($this->process)['running']) {
                break;
            }
            usleep(25_000);
        }
        fwrite(STDERR, "the daemon did not start:\n" . file_get_contents($this->log));
        exit(1);
    }

    private static function answers(string $socket): bool
    {
        $s = @stream_socket_client("unix://$socket", $errno, $errstr, 0.5);
        if ($s === false) {
            return false;
        }
        fwrite($s, '{"t":"u","i":1,"c":"d"}');
        stream_socket_shutdown($s, STREAM_SHUT_WR);
        $reply = stream_get_contents($s);
        fclose($s);
        return $reply === '200';
    }

    /** Ends it by its PID; the socket file stays behind, as after a crash. */
    public function kill(): void
    {
        if ($this->process !== null) {
            posix_kill($this->pid, SIGCONT);
            proc_terminate($this->process, SIGKILL);
            proc_close($this->process);
            $this->process = null;
        }
    }

    /** Freezes it: connections are still accepted into the backlog, but never answered. */
    public function freeze(bool $frozen): void
    {
        posix_kill($this->pid, $frozen ? SIGSTOP : SIGCONT);
    }
}

/**
 * Another program of the test as a child process (the follower, the relay): started with
 * its standard error to $log, then waited for until $ready() is true; ended by its PID.
 */
final class Child
{
    private $process;

    public function __construct(array $command, private string $log, callable $ready)
    {
        $this->process = proc_open($command, [0 => ['file', '/dev/null', 'r'], 1 => ['file', '/dev/null', 'w'],
                                              2 => ['file', $log, 'a']], $pipes);
        while (!$ready()) {
            if (!proc_get_status($this->process)['running']) {
                fwrite(STDERR, implode(' ', $command) . " ended:\n" . file_get_contents($log));
                exit(1);
            }
            usleep(20_000);
        }
    }

    /** Freezes it (SIGSTOP) or thaws it. */
    public function freeze(bool $frozen): void
    {
        posix_kill(proc_get_status($this->process)['pid'], $frozen ? SIGSTOP : SIGCONT);
    }

    public function stop(): void
    {
        if ($this->process !== null) {
            proc_terminate($this->process, SIGKILL);
            proc_close($this->process);
            $this->process = null;
        }
    }
}

/** metacached-follow for database $name, sending its deletes to the daemon at $socket. */
function follower(string $binary, array $db, string $name, string $socket, string $log): Child
{
    grantDaemon($db, $name, true, $db['follow_user']);
    $dsn = "{$db['follow_user']}:{$db['follow_password']}@unix({$db['socket']})/$name";
    return new Child([$binary, '-dsn', $dsn, '-sock', $socket], $log,
                     fn () => str_contains((string) @file_get_contents($log), "following the binary log of database $name"));
}

/** relay.php between $listen and the daemon at $daemon, writing its requests to $requestLog. */
function relay(string $listen, string $daemon, string $requestLog, string $log): Child
{
    @unlink($listen);
    @unlink("$listen.ready");
    return new Child([PHP_BINARY, __DIR__ . '/relay.php', $listen, $daemon, $requestLog], $log,
                     fn () => file_exists("$listen.ready"));
}
