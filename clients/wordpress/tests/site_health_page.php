<?php
// One request of a WordPress site, run by php-cli, that does what Site Health's screens
// do: the direct tests after the filter site_status_tests, and the Info screen's data
// after the filter debug_information. Writes metacached's part of both, serialized, to
// OUTFILE, with every PHP error raised by metacached's files.
//   php site_health_page.php ROOT OUTFILE

declare(strict_types=1);

[, $root, $outFile] = $argv;

$errors = [];
set_error_handler(function (int $no, string $message, string $file, int $line) use (&$errors): bool {
    if ((error_reporting() & $no) && str_contains($file, 'mu-plugins')) {
        $errors[] = "$no $message at " . basename($file) . ":$line";
    }
    return true;
});
$_SERVER['HTTP_HOST'] = 'localhost';
$_SERVER['SERVER_NAME'] = 'localhost';
$_SERVER['REQUEST_URI'] = '/wp-admin/site-health.php';
$_SERVER['REQUEST_METHOD'] = 'GET';
$_SERVER['SERVER_PROTOCOL'] = 'HTTP/1.1';

ob_start();
require $root . '/wp-load.php';
require_once ABSPATH . 'wp-admin/includes/admin.php';
require_once ABSPATH . 'wp-admin/includes/class-wp-debug-data.php';
require_once ABSPATH . 'wp-admin/includes/class-wp-site-health.php';

$tests = WP_Site_Health::get_tests();
$test = $tests['direct']['metacached'] ?? null;
$result = $test !== null ? call_user_func($test['test']) : null;
$info = WP_Debug_Data::debug_data();
ob_end_clean();

file_put_contents($outFile, serialize([
    'registered' => $test !== null ? $test['label'] : null,
    'result' => $result,
    'info' => $info['metacached'] ?? null,
    'errors' => $errors,
]));
