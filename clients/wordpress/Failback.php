<?php
// The note of a delete that the daemon did not confirm, for metacached's must-use plugin:
// loaded when a delete fails, or when a request finds such a note.

declare(strict_types=1);

namespace Metacached\WordPress;

defined('ABSPATH') || exit;

/**
 * A delete that the daemon did not confirm (it hung, or timed out) must not be lost: the
 * type is noted in an autoloaded option (WordPress loads those in its one query of all
 * autoloaded options, so the check costs no query), and the next request that reaches the
 * daemon flushes the type before anything else, then clears the note, unless another
 * request has noted a new failure since (each note is a value of its own).
 */
final class Failback
{
    /** Types noted by this request. */
    private static array $noted = [];

    /**
     * A new value each time, also when the note is there already: a request clearing an
     * older one must not clear this one.
     */
    public static function note(string $metaType): void
    {
        if (!isset(self::$noted[$metaType])) {
            self::$noted[$metaType] = true;
            update_option(UNCONFIRMED . $metaType, bin2hex(random_bytes(8)), true);
        }
    }

    /** Flushes every type noted; false when a flush was not confirmed (the note stays). */
    public static function recover(callable $flush): bool
    {
        global $wpdb;
        $options = wp_load_alloptions();
        foreach (array_keys(TYPES) as $metaType) {
            $note = $options[UNCONFIRMED . $metaType] ?? null;
            if ($note === null) {
                continue;
            }
            if (!$flush($metaType)) {
                return false;
            }
            $wpdb->query($wpdb->prepare("DELETE FROM $wpdb->options WHERE option_name = %s AND option_value = %s",
                                        UNCONFIRMED . $metaType, $note));
            wp_cache_delete('alloptions', 'options');
        }
        return true;
    }
}
