<?php
// One request of a WordPress site, run by php-cli: loads the site at ROOT (its own
// wp-config.php and mu-plugins), runs one page of pages.php and writes what it saw to
// OUTFILE as a serialized array: the page's result, every PHP error raised while the
// site loaded and ran, the SQL queries of the meta tables (WordPress's own query log),
// the plugin's files it loaded and the time the page took.
//   php page.php ROOT PAGE ARGS_JSON OUTFILE
// PAGE "install" runs WordPress's own installer instead.

declare(strict_types=1);

[, $root, $page, $argsJson, $outFile] = $argv;
$args = json_decode($argsJson, true, 512, JSON_THROW_ON_ERROR);

// Every error, notice and deprecation, also those WordPress's error level would hide;
// silenced ones (@) excepted.
$errors = [];
set_error_handler(function (int $no, string $message, string $file, int $line) use (&$errors): bool {
    if (error_reporting() & $no) {
        $errors[] = "$no $message at " . basename($file) . ":$line";
    }
    return true;
});

$_SERVER['HTTP_HOST'] = 'localhost';
$_SERVER['SERVER_NAME'] = 'localhost';
$_SERVER['REQUEST_URI'] = '/';
$_SERVER['REQUEST_METHOD'] = 'GET';
$_SERVER['SERVER_PROTOCOL'] = 'HTTP/1.1';
// The benchmark's pages go without WordPress's query log, which costs a backtrace per
// query (repeated pages count their meta queries themselves).
if (!isset($args['repeat']) && empty($args['noQueryLog'])) {
    define('SAVEQUERIES', true);
}
if ($page === 'install') {
    define('WP_INSTALLING', true);
}

$started = hrtime(true);
ob_start();
require $root . '/wp-load.php';
require_once __DIR__ . '/pages.php';
$result = \MetacachedPages\run($page, $args);
ob_end_clean();
$elapsed = (hrtime(true) - $started) / 1e9;

global $wpdb;
$metaQueries = [];
// The plugin's files that the request loaded, relative to mu-plugins/.
$muPlugins = realpath($root) . '/wp-content/mu-plugins/';
$pluginFiles = [];
foreach (get_included_files() as $file) {
    if (str_starts_with($file, $muPlugins)) {
        $pluginFiles[] = substr($file, strlen($muPlugins));
    }
}
sort($pluginFiles);
foreach ($wpdb->queries ?? [] as $query) {
    if (preg_match(\MetacachedPages\META_QUERY, $query[0])) {
        $metaQueries[] = $query[0];
    }
}
file_put_contents($outFile, serialize([
    'result' => $result,
    'errors' => $errors,
    'metaQueries' => $metaQueries,
    'queries' => count($wpdb->queries ?? []),
    'pluginFiles' => $pluginFiles,
    'elapsed' => $elapsed,
]));
