<?php
// The pages that the WordPress tests and the benchmark run inside a loaded WordPress
// (see page.php): the fixture, made with WordPress's own API, reads of everything
// through the meta API, writes, and the benchmark's pages. Each returns plain data that
// is compared byte for byte (serialized) between a site with metacached and one without.

declare(strict_types=1);

namespace MetacachedPages;

require_once __DIR__ . '/network_pages.php';

/** Values that WordPress's meta API must hand back exactly as they went in. */
function awkwardValues(): array
{
    $object = new \stdClass();
    $object->name = "O'Brien";
    $object->list = [1, 'two', ['three' => 3.5]];
    return [
        'apostrophes' => ["it's", "''", "'"],
        'backslashes' => ['C:\\path\\to\\', "a\\'b", '\\\\'],
        'quotes' => ['say "hi"', '"', '`x`'],
        'empty' => [''],
        // Not here: null, which the meta API stores as NULL. WordPress reads it back as
        // null, the daemon holds and sends it as "" (see clients/wordpress/README.md).
        'utf8' => ['Zoë ✓ 😀 日本語', "\u{00A0}"],
        'repeated' => ['one', 'two', 'one'],
        'serialized_array' => [['a' => 1, 'b' => [1, 2], 'c' => "it's"]],
        'serialized_object' => [$object],
        'looks_serialized' => ['a:1:{i:0;s:1:"x";}', 'b:0;', 'N;'],
        'format_chars' => ["a;b}{s:1:\"x\";\n\r\t end"],
        '123' => ['numeric key'],
        "key with ' \" and é" => ['v'],
        'shared_key' => ['bulk'],
    ];
}

/** Adds a value so that it is stored as given: the meta API unslashes what it is passed. */
function addMeta(string $type, int $id, string $key, mixed $value): void
{
    add_metadata($type, $id, wp_slash($key), is_object($value) ? $value : wp_slash($value));
}

function fixture(array $args): array
{
    require_once ABSPATH . 'wp-admin/includes/user.php';
    $users = [];
    foreach (['editor', 'author', 'subscriber', 'contributor', 'editor', 'author'] as $i => $role) {
        $id = wp_insert_user([
            'user_login' => "user$i", 'user_pass' => "pass-$i", 'user_email' => "user$i@example.com",
            'role' => $role, 'first_name' => $i % 2 ? "Zoë $i" : "Ann O'Neil", 'last_name' => 'Back\\slash',
            'description' => "Writes \"things\" and it's fine",
        ]);
        $users[] = $id;
    }
    $users[] = 1;   // the administrator made by the installer
    foreach ($users as $n => $id) {
        foreach (awkwardValues() as $key => $values) {
            foreach ($values as $value) {
                addMeta('user', $id, (string) $key, $value);
            }
        }
        for ($k = 0; $k < 10; $k++) {
            addMeta('user', $id, "setting_$k", "value $k of user $id");
        }
    }
    $posts = [];
    for ($i = 0; $i < 60; $i++) {
        $posts[] = wp_insert_post([
            'post_title' => "Post $i", 'post_content' => "Content of post $i", 'post_status' => 'publish',
            'post_author' => $users[$i % count($users)],
            'post_date' => gmdate('Y-m-d H:i:s', 1_700_000_000 + $i * 3600),
        ]);
    }
    foreach ($posts as $n => $id) {
        foreach (awkwardValues() as $key => $values) {
            foreach ($values as $value) {
                addMeta('post', $id, (string) $key, $value);
            }
        }
        for ($k = 0; $k < 15; $k++) {
            addMeta('post', $id, "field_$k", "field $k of post $id" . str_repeat('.', $k * 7));
        }
        if ($n % 2 === 0) {
            addMeta('post', $id, 'colour', 'blue');
        }
    }
    // A value over 1 MB, with apostrophes and backslashes in it.
    addMeta('post', $posts[5], 'large', str_repeat("it's a \\ value ", 80_000));
    addMeta('user', $users[1], 'large', str_repeat("x'y\\", 300_000));
    // An object without any meta.
    $bare = wp_insert_post(['post_title' => 'Bare', 'post_status' => 'draft']);
    $wpdb = $GLOBALS['wpdb'];
    $wpdb->delete($wpdb->postmeta, ['post_id' => $bare]);
    return ['users' => $users, 'posts' => $posts, 'bare' => $bare];
}

/**
 * Everything a page can read through the meta API about the fixture's objects, in the
 * ways WordPress reads it: one key first (the one-object path), all keys first, WP_Query
 * loops that prime the cache of every post at once, users through get_userdata() and
 * the current user's capabilities.
 */
function reads(array $args): array
{
    $out = [];
    $keys = array_merge(array_map('strval', array_keys(awkwardValues())), ['field_3', 'colour', 'large', 'no_such_key']);
    [$firstHalf, $secondHalf] = array_chunk($args['posts'], (int) ceil(count($args['posts']) / 2));

    // Posts read one at a time, one key first.
    foreach ($firstHalf as $id) {
        foreach ($keys as $key) {
            $out["post $id $key single"] = get_post_meta($id, $key, true);
            $out["post $id $key"] = get_post_meta($id, $key);
        }
        $out["post $id all"] = get_post_meta($id);
    }
    // Posts of a WP_Query loop: their meta is primed in one go.
    $query = new \WP_Query(['post__in' => $secondHalf, 'orderby' => 'post__in', 'posts_per_page' => -1]);
    while ($query->have_posts()) {
        $query->the_post();
        $id = get_the_ID();
        $out["loop $id author"] = get_the_author_meta('nickname') . '|' . get_the_author_meta('first_name');
        foreach ($keys as $key) {
            $out["loop $id $key single"] = get_post_meta($id, $key, true);
        }
        $out["loop $id all"] = get_post_meta($id);
    }
    wp_reset_postdata();
    $out['bare'] = [get_post_meta($args['bare']), get_post_meta($args['bare'], 'colour', true)];
    $out['no such post'] = get_post_meta(999_999, 'colour');

    foreach ($args['users'] as $n => $id) {
        if ($n % 2 === 0) {
            $user = get_userdata($id);
            $out["user $id data"] = $user === false ? false
                : [$user->roles, $user->allcaps, $user->first_name, $user->description, $user->nickname];
        }
        foreach ($keys as $key) {
            $out["user $id $key single"] = get_user_meta($id, $key, true);
            $out["user $id $key"] = get_user_meta($id, $key);
        }
        $out["user $id all"] = get_user_meta($id);
    }
    foreach ([1, $args['users'][0], $args['users'][2]] as $id) {
        wp_set_current_user($id);
        $out["current $id"] = [current_user_can('edit_posts'), current_user_can('manage_options'),
                               current_user_can('edit_post', $args['posts'][0]), wp_get_current_user()->roles];
    }
    return $out;
}

/**
 * Writes through the meta API, each followed by a read of the object in the same
 * request. ARGS come from the fixture.
 */
function writes(array $args): array
{
    require_once ABSPATH . 'wp-admin/includes/user.php';
    [$p0, $p1, $p2, $p3] = $args['posts'];
    [$u0, $u1, $u2] = $args['users'];
    $out = [];
    $read = function (string $what) use (&$out, $args): void {
        foreach (array_slice($args['posts'], 0, 4) as $id) {
            $out["$what: post $id"] = get_post_meta($id);
        }
        foreach (array_slice($args['users'], 0, 3) as $id) {
            $out["$what: user $id"] = get_user_meta($id);
        }
    };
    $read('before');
    $out['update'] = update_post_meta($p0, 'colour', "green's");
    $read('update_post_meta');
    $out['update repeated'] = update_post_meta($p1, 'repeated', 'once', 'two');
    $read('update_post_meta of one of several values');
    $out['add user'] = add_user_meta($u0, 'repeated', 'four') !== false;
    $read('add_user_meta');
    $out['add post'] = add_post_meta($p1, 'new_key', ['an' => 'array']) !== false;
    $read('add_post_meta');
    $out['delete one value'] = delete_post_meta($p2, 'repeated', 'one');
    $read('delete_post_meta of one value');
    $out['delete key'] = delete_post_meta($p2, 'utf8');
    $read('delete_post_meta of a key');
    $out['update user'] = wp_update_user(['ID' => $u1, 'first_name' => 'Renamed', 'description' => "now it's \"new\""]) === $u1;
    $read('wp_update_user');
    $out['set role'] = (new \WP_User($u2))->set_role('editor');
    $read('set_role');
    $out['delete post'] = wp_delete_post($p3, true) !== false;
    $read('wp_delete_post');
    $out['bulk delete'] = delete_metadata('post', 0, 'shared_key', '', true);
    $out['bulk delete users'] = delete_metadata('user', 0, 'shared_key', '', true);
    $read('delete_metadata of a key of every object');
    // Its posts go to the administrator (deleted, they would be trashed with the time of
    // day in their meta, which differs from site to site).
    $out['delete user'] = wp_delete_user($u2, 1);
    $read('wp_delete_user');
    return $out;
}

// ---- transactions and WordPress's own cache cleaning

/** What the meta API reads of the objects $args['read'] (['post' => ids, 'user' => ids]). */
function readObjects(array $args): array
{
    $out = [];
    foreach ($args['read'] as $type => $ids) {
        foreach ($ids as $id) {
            $out["$type $id"] = get_metadata($type, $id);
        }
    }
    return $out;
}

/**
 * Writes inside a transaction, read back inside it, then its end ($args['end'], a
 * statement, or null: the request ends with the transaction open), and the same reads
 * after it. $args['begin'] holds the statements that open it. With the plugin, another
 * connection reads the written objects from the daemon while the transaction is open,
 * as a second request would (under 'daemon during', which only that site has).
 */
function transaction(array $args): array
{
    global $wpdb;
    require_once ABSPATH . 'wp-admin/includes/user.php';
    [$post, $user, $tag] = [$args['post'], $args['user'], $args['tag']];
    $out = ['before' => readObjects(['read' => ['post' => [$post], 'user' => [$user]]])];
    foreach ($args['begin'] as $statement) {
        $out['begin'][] = $wpdb->query($statement);
    }
    update_post_meta($post, 'colour', "colour $tag");
    add_post_meta($post, 'tx_key', ['in' => $tag]);
    update_user_meta($user, 'tx_key', "user $tag");
    $newPost = wp_insert_post(['post_title' => "tx $tag", 'post_status' => 'publish', 'meta_input' => ['made' => $tag]]);
    $attachment = wp_insert_attachment(['post_title' => "att $tag", 'post_mime_type' => 'image/png', 'post_status' => 'inherit'], false, $post);
    wp_update_attachment_metadata($attachment, ['width' => 3, 'height' => 2, 'file' => "$tag.png"]);
    $newUser = wp_insert_user(['user_login' => "tx_$tag", 'user_pass' => 'pw', 'user_email' => "$tag@example.com", 'role' => 'editor']);
    $written = ['post' => [$post, $newPost, $attachment], 'user' => [$user, $newUser]];
    $out['written'] = $written;
    $daemon = defined('METACACHED_SOCKET') ? new \Metacached\Client(METACACHED_SOCKET) : null;
    if ($daemon !== null) {
        $out['daemon during'] = [$daemon->getObjects(\Metacached\Client::POST, $written['post']),
                                 $daemon->getObjects(\Metacached\Client::USER, $written['user'])];
    }
    // And a second request of the site, a php-cli process of its own, reads them too.
    $outFile = tempnam(sys_get_temp_dir(), 'metacached-page');
    $second = proc_open([PHP_BINARY, __DIR__ . '/page.php', ABSPATH, 'readObjects', json_encode(['read' => $written]), $outFile],
                        [0 => ['file', '/dev/null', 'r'], 1 => ['file', '/dev/null', 'w'], 2 => ['file', '/dev/null', 'w']], $pipes);
    $out['second request'] = proc_close($second) === 0 ? unserialize(file_get_contents($outFile))['result'] : 'failed';
    unlink($outFile);
    wp_cache_flush();
    $out['inside'] = readObjects(['read' => $written]);
    $out['inside attachment'] = wp_get_attachment_metadata($attachment);
    $out['inside roles'] = get_userdata($newUser)->roles;
    if ($args['end'] !== null) {
        $out['end'] = $wpdb->query($args['end']);
        wp_cache_flush();
        $out['after'] = readObjects(['read' => $written]);
    }
    return $out;
}

/**
 * WordPress's own ways to say that rows changed: writes through the meta API and
 * wp_insert_post(), then clean_post_cache() and clean_user_cache() again and again, and
 * rows changed by direct SQL (WordPress's ticket 54316) after another connection loaded
 * the object into the daemon, followed by clean_*_cache().
 */
function cleans(array $args): array
{
    global $wpdb;
    [$p, $q, $u] = [$args['post'], $args['other'], $args['user']];
    $other = fn (string $type, int $id) => defined('METACACHED_SOCKET')
        ? (new \Metacached\Client($args['daemon']))->getObjects($type, [$id]) : null;
    $out = [];
    update_post_meta($p, 'colour', 'clean 1');
    clean_post_cache($p);
    clean_post_cache($p);
    $out['read'] = get_post_meta($p, 'colour', true);
    clean_post_cache($p);
    // A write after the last delete: clean_post_cache() must send its delete, read or no read.
    $other('p', $p);
    $wpdb->update($wpdb->postmeta, ['meta_value' => 'direct 1'], ['post_id' => $p, 'meta_key' => 'colour']);
    clean_post_cache($p);
    $out['direct after a read'] = get_post_meta($p, 'colour', true);
    update_post_meta($q, 'colour', 'clean 2');
    $other('p', $q);
    $wpdb->update($wpdb->postmeta, ['meta_value' => 'direct 2'], ['post_id' => $q, 'meta_key' => 'colour']);
    clean_post_cache($q);
    $out['direct without a read'] = get_post_meta($q, 'colour', true);
    $other('u', $u);
    $wpdb->update($wpdb->usermeta, ['meta_value' => 'direct user'], ['user_id' => $u, 'meta_key' => 'first_name']);
    clean_user_cache($u);
    clean_user_cache($u);
    $out['direct user'] = get_user_meta($u, 'first_name', true);
    $new = wp_insert_post(['post_title' => 'cleans', 'post_status' => 'publish', 'meta_input' => ['made' => 'here']]);
    $out['new post'] = [get_post_meta($new), $new];
    return $out;
}

/** Meta of $args['post'] and $args['user'] changed by plain SQL, then WordPress's database upgrade. */
function upgrade(array $args): array
{
    global $wpdb, $wp_db_version;
    require_once ABSPATH . 'wp-admin/includes/upgrade.php';
    $wpdb->update($wpdb->postmeta, ['meta_value' => 'upgraded'], ['post_id' => $args['post'], 'meta_key' => 'colour']);
    $wpdb->update($wpdb->usermeta, ['meta_value' => 'upgraded'], ['user_id' => $args['user'], 'meta_key' => 'first_name']);
    update_option('db_version', $wp_db_version - 1);
    wp_upgrade();
    return [get_option('db_version'), $wp_db_version];
}

/** update_post_meta() of one value. */
function setMeta(array $args): array
{
    return [update_post_meta($args['post'], $args['key'], $args['value'])];
}

/** How the plugin reads each statement of $args['statements']. */
function statements(array $args): array
{
    return array_map(fn ($s) => \Metacached\WordPress\Statement::of($s), $args['statements']);
}

// ---- the benchmark's pages: what a theme's templates read for each kind of page

/** The posts of a page: a single post or a loop, with the meta reads a theme makes. */
function postsPage(array $args): array
{
    $query = new \WP_Query(['post__in' => $args['posts'], 'orderby' => 'post__in',
                            'posts_per_page' => count($args['posts']), 'no_found_rows' => true]);
    $seen = [];
    while ($query->have_posts()) {
        $query->the_post();
        $id = get_the_ID();
        $seen[] = [get_the_title(), get_post_meta($id, 'field_1', true), get_post_meta($id, 'field_7', true),
                   get_post_meta($id, 'serialized_array', true), get_post_meta($id, 'colour', true),
                   get_the_author_meta('display_name'), get_the_author_meta('description')];
    }
    wp_reset_postdata();
    return $seen;
}

/** A logged-in user's page: the user's capabilities and profile fields, and a post. */
function userPage(array $args): array
{
    wp_set_current_user($args['user']);
    $user = wp_get_current_user();
    return [current_user_can('edit_posts'), current_user_can('edit_post', $args['posts'][0]),
            get_user_meta($user->ID, 'setting_3', true), get_user_meta($user->ID, 'show_admin_bar_front', true),
            $user->first_name, postsPage($args)];
}

/**
 * The cost of loading the meta of $args['posts'] (warm in the daemon) both ways, one
 * after the other $args['rounds'] times: one "m" request through the client (reply
 * read and checked), against WordPress's own IN (...) query and the loop that builds
 * its cache from the rows (update_meta_cache() without its cache lookups; its rows
 * are freed inside, as there). The result of the round before is freed before either
 * is timed: in a page it lives on in WordPress's cache.
 */
function batch(array $args): array
{
    global $wpdb;
    $client = new \Metacached\Client(METACACHED_SOCKET);
    $ids = $args['posts'];
    $idList = implode(',', $ids);
    $times = ['m' => [], 'query' => []];
    for ($i = 0; $i < $args['rounds']; $i++) {
        $objects = null;
        $started = hrtime(true);
        $objects = $client->getObjects(\Metacached\Client::POST, $ids);
        $times['m'][] = (hrtime(true) - $started) / 1e9;

        $cache = null;
        $started = hrtime(true);
        $rows = $wpdb->get_results("SELECT post_id, meta_key, meta_value FROM $wpdb->postmeta WHERE post_id IN ($idList) ORDER BY meta_id ASC", ARRAY_A);
        $cache = [];
        foreach ($rows as $row) {
            $cache[(int) $row['post_id']][$row['meta_key']][] = $row['meta_value'];
        }
        $rows = null;
        $times['query'][] = (hrtime(true) - $started) / 1e9;
        if ($i === 0 && $objects != $cache) {
            throw new \RuntimeException('the daemon and the database disagree on the batch');
        }
    }
    return $times;
}

/** A query that reads a meta table, of any prefix and site. */
const META_QUERY = '/^\s*SELECT\b.*\bFROM\s+`?\w*(user|post)meta\b/is';

const PAGES = [
    'install' => 'MetacachedPages\install',
    'fixture' => 'MetacachedPages\fixture',
    'reads' => 'MetacachedPages\reads',
    'writes' => 'MetacachedPages\writes',
    'posts' => 'MetacachedPages\postsPage',
    'user' => 'MetacachedPages\userPage',
    'batch' => 'MetacachedPages\batch',
    'readObjects' => 'MetacachedPages\readObjects',
    'transaction' => 'MetacachedPages\transaction',
    'cleans' => 'MetacachedPages\cleans',
    'upgrade' => 'MetacachedPages\upgrade',
    'setMeta' => 'MetacachedPages\setMeta',
    'statements' => 'MetacachedPages\statements',
    'networkInstall' => 'MetacachedPages\networkInstall',
    'networkFixture' => 'MetacachedPages\networkFixture',
    'networkReads' => 'MetacachedPages\networkReads',
    'networkWrites' => 'MetacachedPages\networkWrites',
];

function install(array $args): array
{
    require_once ABSPATH . 'wp-admin/includes/upgrade.php';
    $result = wp_install('metacached test', 'admin', 'admin@example.com', false, '', 'admin-password');
    return ['user' => $result['user_id']];
}

/**
 * Runs PAGE once, or, with $args['repeat'], that many times as separate requests inside
 * this process (WordPress's per-request cache emptied before each), and then returns
 * the seconds each took under 'times'.
 */
function run(string $page, array $args): mixed
{
    $function = PAGES[$page] ?? throw new \InvalidArgumentException("no page $page");
    $repeat = $args['repeat'] ?? 0;
    if ($repeat === 0) {
        return $function($args);
    }
    // Counted as they go (WordPress's query log costs a backtrace per query).
    $metaQueries = 0;
    add_filter('query', function ($query) use (&$metaQueries) {
        $metaQueries += preg_match(META_QUERY, $query);
        return $query;
    });
    $times = [];
    $counts = [];
    for ($i = 0; $i < $repeat; $i++) {
        wp_cache_flush();
        wp_set_current_user(0);
        $metaQueries = 0;
        $started = hrtime(true);
        $function($args);
        $times[] = (hrtime(true) - $started) / 1e9;
        $counts[] = $metaQueries;
    }
    return ['times' => $times, 'metaQueries' => $counts];
}
