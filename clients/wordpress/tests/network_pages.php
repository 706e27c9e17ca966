<?php
// The pages of the network test (network_test.php): a network of three sites is made
// with WordPress's own API, its sites' posts and the shared users are read and written,
// each site reached with switch_to_blog() from the main site's request.

declare(strict_types=1);

namespace MetacachedPages;

/** The network's sites, and the posts each reads: post 5 is on sites 1 and 2. */
const SITES = [1, 2, 3];
const SITE_POSTS = [1, 2, 3, 5, 6];

/** Makes the network's global tables of a single site just installed, and its network. */
function networkInstall(array $args): array
{
    global $wpdb;
    require_once ABSPATH . 'wp-admin/includes/upgrade.php';
    // As wp-admin/network.php does: the network's tables get their names first.
    foreach ($wpdb->tables('ms_global') as $table => $prefixed) {
        $wpdb->$table = $prefixed;
    }
    install_network();
    $made = populate_network(1, 'localhost', 'admin@example.com', 'metacached network', '/', false);
    return ['network' => $made === true ? true : $made->get_error_message()];
}

/** Sites 2 and 3, and post 5 on sites 1 and 2 with meta of its own on each. */
function networkFixture(array $args): array
{
    global $wpdb;
    $made = [];
    $_SERVER['REMOTE_ADDR'] = '127.0.0.1';   // a new site records its creator's address
    foreach (['two', 'three'] as $path) {
        $made[] = wpmu_create_blog('localhost', "/$path/", ucfirst($path), 1);
    }
    foreach ([1 => 'red', 2 => 'green'] as $site => $colour) {
        switch_to_blog($site);
        $id = wp_insert_post(['import_id' => 5, 'post_title' => "five of site $site", 'post_status' => 'publish']);
        add_post_meta($id, 'colour', "$colour on site $site");
        add_post_meta($id, 'list', ['site' => $site, 'empty' => '', 'null' => null]);
        add_post_meta($id, 'list', "second of $site");
        add_post_meta($id, '0', '0');
        // A NULL meta_value, as only direct SQL leaves it.
        $wpdb->insert($wpdb->postmeta, ['post_id' => $id, 'meta_key' => 'nothing', 'meta_value' => null]);
        wp_cache_delete($id, 'post_meta');
        $made[] = $id;
        restore_current_blog();
    }
    switch_to_blog(3);
    $made[] = wp_insert_post(['import_id' => 6, 'post_title' => 'six of site 3', 'post_status' => 'publish']);
    add_post_meta(6, 'colour', 'blue on site 3');
    restore_current_blog();
    // Users are the network's: a setting of site 2, in the shared usermeta table.
    update_user_meta(1, $wpdb->get_blog_prefix(2) . 'pref', 'two');
    return ['made' => $made];
}

/** Everything the sites read: each site's posts whole and by key, a query's, the users'. */
function networkReads(array $args): array
{
    $out = [];
    foreach (SITES as $site) {
        switch_to_blog($site);
        $posts = [];
        // One query primes the site's posts, as a page's loop does.
        $query = new \WP_Query(['post_type' => 'any', 'post_status' => 'any', 'posts_per_page' => -1, 'orderby' => 'ID',
                                'order' => 'ASC']);
        foreach ($query->posts as $post) {
            $posts[$post->ID] = ['title' => $post->post_title, 'colour' => get_post_meta($post->ID, 'colour', true)];
        }
        foreach (SITE_POSTS as $id) {
            $posts["all $id"] = get_post_meta($id);
            $posts["list $id"] = get_post_meta($id, 'list');
            $posts["nothing $id"] = get_post_meta($id, 'nothing', true);
        }
        $out["site $site"] = [
            'blog' => get_current_blog_id(),
            'posts' => $posts,
            'user' => get_user_meta(1),
            'pref' => get_user_meta(1, $GLOBALS['wpdb']->get_blog_prefix(2) . 'pref', true),
        ];
        restore_current_blog();
    }
    return $out;
}

/** Writes on site 2 only, each read back at once, and site 1's post 5 after them. */
function networkWrites(array $args): array
{
    global $wpdb;
    $out = [];
    switch_to_blog(2);
    update_post_meta(5, 'colour', 'yellow on site 2');
    add_post_meta(5, 'added', 'on site 2');
    delete_post_meta(5, 'list', "second of 2");
    update_user_meta(1, $wpdb->get_blog_prefix(2) . 'pref', 'two, changed');
    $out['site 2'] = get_post_meta(5);
    restore_current_blog();
    $out['site 1'] = get_post_meta(5);
    switch_to_blog(3);
    // A delete of a key on every post of site 3.
    delete_post_meta_by_key('colour');
    $out['site 3'] = get_post_meta(6);
    restore_current_blog();
    $out['user'] = get_user_meta(1, $wpdb->get_blog_prefix(2) . 'pref', true);
    return $out;
}
