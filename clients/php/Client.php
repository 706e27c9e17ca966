<?php
// A client of metacached for PHP applications: asks the local daemon for the values of
// one meta key of one user or post, or for all the meta of many objects at once, and
// tells it to forget an object (or every object of a type) after a write.
// Needs nothing beyond PHP's core streams (no ext-sockets). PHP 8.0 or later.

declare(strict_types=1);

namespace Metacached;

/**
 * One client per socket path; each call opens its own short-lived connection, so an
 * instance may be shared freely within a PHP process.
 *
 * Every failure to reach the daemon or to read its reply is reported as false, never
 * as an exception or a PHP warning: the caller then reads the database itself.
 */
final class Client
{
    /** Object type of a user (table wp_usermeta). */
    public const USER = 'u';
    /** Object type of a post (table wp_postmeta). */
    public const POST = 'p';
    /** The most IDs the daemon takes in one request; getObjects() splits longer lists. */
    public const MAX_IDS = 1000;

    private const READ_CHUNK = 1 << 18;

    /**
     * @param string      $socketPath     the daemon's Unix socket
     * @param float       $connectTimeout seconds to wait for the connection
     * @param float       $readTimeout    seconds to wait for the whole reply, which includes
     *                                    the daemon's database load on the first get of an object
     * @param string|null $prefix         the table prefix the caller's tables have; a daemon
     *                                    started with another one does not answer (as if down)
     * @param string|null $database       the same for the database name
     */
    public function __construct(
        private string $socketPath = '/run/metacached/metacached.sock',
        private float $connectTimeout = 0.2,
        private float $readTimeout = 1.0,
        private ?string $prefix = null,
        private ?string $database = null,
    ) {
    }

    /**
     * The members every request carries beside its own: the site ("s", left out for
     * site 1, which the daemon takes when none is named) and what the caller expects of
     * the daemon ("x", "db").
     */
    private function scope(array $request, ?int $site): string|false
    {
        if ($site !== null && $site !== 1) {
            $request['s'] = $site;
        }
        if ($this->prefix !== null) {
            $request['x'] = $this->prefix;
        }
        if ($this->database !== null) {
            $request['db'] = $this->database;
        }
        return json_encode($request, JSON_UNESCAPED_SLASHES);
    }

    /**
     * The values stored under $key for the user or post $id, in the order of the
     * database rows (an array of strings, never empty), exactly as the database holds
     * them; null when the object has no such key; false when the daemon could not be
     * reached or gave no usable reply in time, and for a key that is not valid UTF-8
     * (the wire format cannot carry it unchanged).
     *
     * @param string $type Client::USER or Client::POST
     * @param int    $site the site of a network whose posts are meant (users are the
     *                     same on every site)
     * @return list<string>|null|false
     */
    public function get(string $type, int $id, string $key, int $site = 1): array|null|false
    {
        self::checkType($type);
        $request = $this->scope(['t' => $type, 'i' => $id, 'k' => $key, 'c' => 'g'], $site);
        if ($request === false) {
            return false;
        }
        $reply = $this->exchange($request);
        if ($reply === false) {
            return false;
        }
        if ($reply === '404') {
            return null;
        }
        return self::decodeValues($reply);
    }

    /**
     * Makes the daemon forget the user or post $id, so that its next get loads the
     * object's rows afresh. Call it after every write of that object's meta. True when
     * the daemon confirmed, false when it could not be reached or did not confirm.
     *
     * @param string $type Client::USER or Client::POST
     */
    public function delete(string $type, int $id, int $site = 1): bool
    {
        self::checkType($type);
        $request = $this->scope(['t' => $type, 'i' => $id, 'c' => 'd'], $site);
        return $request !== false && $this->exchange($request) === '200';
    }

    /**
     * Makes the daemon forget the users or posts $ids, as delete() does one: in one
     * request, or one per MAX_IDS of them (a lone ID goes as delete() sends it). True
     * when the daemon confirmed every request (and for no IDs), false as soon as one was
     * not confirmed.
     *
     * @param string    $type Client::USER or Client::POST
     * @param list<int> $ids
     * @param int       $site as for delete()
     */
    public function deleteMany(string $type, array $ids, int $site = 1): bool
    {
        self::checkType($type);
        $ids = array_keys(self::distinctIds($ids));
        if (count($ids) === 1) {
            return $this->delete($type, $ids[0], $site);
        }
        foreach (array_chunk($ids, self::MAX_IDS) as $batch) {
            $request = $this->scope(['t' => $type, 'c' => 'd', 'ids' => $batch], $site);
            if ($request === false || $this->exchange($request) !== '200') {
                return false;
            }
        }
        return true;
    }

    /**
     * All the meta of the users or posts $ids, as WordPress's own meta loading builds it:
     * ID => meta key => list of values (strings exactly as stored, null for a SQL NULL,
     * keys in the order of their first row, values in row order); [] for an object
     * without rows. Entries come in the order of the IDs' first appearance. IDs the daemon did not answer (their
     * load failed) are left out, and so is everything of a reply that was not
     * well-formed: read those from the database. False when the daemon could not be
     * reached or did not answer in time; the IDs of requests sent before that are not
     * lost, but the caller should then read every ID itself. More than MAX_IDS IDs go in
     * several requests.
     *
     * @param string    $type Client::USER or Client::POST
     * @param list<int> $ids
     * @param int       $site as for get()
     * @return array<int, array<int|string, list<string|null>>>|false
     */
    public function getObjects(string $type, array $ids, int $site = 1): array|false
    {
        self::checkType($type);
        $wanted = self::distinctIds($ids);
        $objects = [];
        foreach (array_chunk(array_keys($wanted), self::MAX_IDS) as $batch) {
            $request = $this->scope(['t' => $type, 'c' => 'm', 'ids' => $batch], $site);
            $reply = $request === false ? false : $this->exchange($request, $closedEmpty);
            if ($reply === false) {
                if ($closedEmpty) {
                    continue;   // the daemon was reached, but none of these loads succeeded
                }
                return false;
            }
            $objects += self::decodeObjects($reply, $wanted);
        }
        return $objects;
    }

    /**
     * Makes the daemon forget every user (Client::USER) or every post (Client::POST),
     * for a write that touched many objects at once: the posts of site $site, or of
     * every site when it is null. True when the daemon confirmed.
     */
    public function flush(string $type, ?int $site = null): bool
    {
        self::checkType($type);
        $request = ['t' => $type, 'c' => 'f'];
        if ($site !== null) {
            $request['s'] = $site;   // site 1 named too: only its posts
        }
        $request = $this->scope($request, null);
        return $request !== false && $this->exchange($request) === '200';
    }

    /**
     * The daemon's figures: the stats object it answers to {"c":"s"}, decoded (version,
     * pid, uptime_seconds, max_memory, bytes_held, then "users" and "posts" with their
     * objects, bytes, gets, hits, misses, loads, failed_loads, load times and request
     * counts, then "connections" and "database"; docs/operations.md says what each
     * means). False when the daemon could not be reached or gave no such object.
     *
     * @return array<string, mixed>|false
     */
    public function stats(): array|false
    {
        $reply = $this->exchange('{"c":"s"}');
        if ($reply === false) {
            return false;
        }
        $stats = json_decode($reply, true, 8);
        return is_array($stats) && isset($stats['users'], $stats['posts']) ? $stats : false;
    }

    /** ID => true for each distinct ID of $ids, in the order of first appearance. */
    private static function distinctIds(array $ids): array
    {
        $distinct = [];
        foreach ($ids as $id) {
            if (!is_int($id)) {
                throw new \InvalidArgumentException('object IDs must be integers, not ' . get_debug_type($id));
            }
            $distinct[$id] = true;
        }
        return $distinct;
    }

    private static function checkType(string $type): void
    {
        if ($type !== self::USER && $type !== self::POST) {
            throw new \InvalidArgumentException("object type must be Client::USER or Client::POST, not '$type'");
        }
    }

    /**
     * Sends one request and reads until the daemon closes the connection, which marks
     * the end of the reply. False on any failure or when $readTimeout runs out;
     * $closedEmpty then tells whether the daemon closed the connection without a byte.
     */
    private function exchange(string $request, ?bool &$closedEmpty = null): string|false
    {
        $closedEmpty = false;
        $errno = 0;
        $errstr = '';
        // @: a daemon that is down must not put a warning into the application's log.
        $stream = @stream_socket_client('unix://' . $this->socketPath, $errno, $errstr, $this->connectTimeout);
        if ($stream === false) {
            return false;
        }
        try {
            // Reads of up to 256 KiB at a time, not PHP's default 8 KiB: a reply of many
            // objects then takes a few reads instead of dozens. Unbuffered, so that each
            // goes straight into the reply rather than through a stream buffer of that size.
            stream_set_chunk_size($stream, self::READ_CHUNK);
            stream_set_read_buffer($stream, 0);
            $deadline = microtime(true) + $this->readTimeout;
            for ($sent = 0; $sent < strlen($request); $sent += $n) {
                if (!self::armTimeout($stream, $deadline)) {
                    return false;
                }
                $n = @fwrite($stream, substr($request, $sent));
                if ($n === false || $n === 0) {
                    return false;
                }
            }
            // Nothing more will come from this side; the daemon may take that as the
            // end of the request.
            @stream_socket_shutdown($stream, STREAM_SHUT_WR);

            $reply = '';
            while (!feof($stream)) {
                if (!self::armTimeout($stream, $deadline)) {
                    return false;
                }
                $chunk = @fread($stream, self::READ_CHUNK);
                // A read that timed out returns no bytes.
                if ($chunk === false || ($chunk === '' && stream_get_meta_data($stream)['timed_out'])) {
                    return false;
                }
                $reply .= $chunk;
            }
            // A closed connection without a single byte is no reply.
            $closedEmpty = $reply === '';
            return $closedEmpty ? false : $reply;
        } finally {
            fclose($stream);
        }
    }

    /** Gives the next read or write what is left of the time; false once none is. */
    private static function armTimeout($stream, float $deadline): bool
    {
        $left = $deadline - microtime(true);
        if ($left <= 0) {
            return false;
        }
        $seconds = (int) $left;
        return stream_set_timeout($stream, $seconds, (int) (($left - $seconds) * 1e6));
    }

    /**
     * Reads a reply of the form a:N:{i:0;s:L:"...";...} strictly, taking each string
     * by its byte length, and removes the backslash that the daemon writes before every
     * apostrophe of a value. False for anything else.
     *
     * @return list<string>|false
     */
    private static function decodeValues(string $reply): array|false
    {
        $pos = 0;
        $count = self::expectNumber($reply, $pos, 'a:', ':{');
        if ($count === false) {
            return false;
        }
        $values = [];
        for ($i = 0; $i < $count; $i++) {
            if (self::expectNumber($reply, $pos, 'i:', ';') !== $i) {
                return false;
            }
            $length = self::expectNumber($reply, $pos, 's:', ':"');
            if ($length === false || $pos + $length + 2 > strlen($reply)
                || substr($reply, $pos + $length, 2) !== '";') {
                return false;
            }
            $values[] = str_replace("\\'", "'", substr($reply, $pos, $length));
            $pos += $length + 2;
        }
        return ($pos === strlen($reply) - 1 && $reply[$pos] === '}') ? $values : false;
    }

    /**
     * Reads the reply to an "m" request: a serialized array of requested ID => (key =>
     * list of strings, N; for a SQL NULL). PHP's own unserialize() reads it, then the
     * shape is checked as far as WordPress depends on it; anything else gives no objects
     * at all.
     *
     * The daemon's replies have that shape whatever the data (every value is written as
     * a string or N;, every list from index 0), and one cut short does not unserialize. So
     * the check is for bytes that are not such a reply (another program at the socket,
     * another format), and it looks at what WordPress would trip over: IDs that were not
     * asked for, an object that is not an array, a key whose values are not an array
     * with a first value (null included: array_column() keeps a null). It runs in PHP's
     * own array functions, one call per object, not in a loop over every key and value:
     * a loop costs about half as much again as unserialize() itself.
     *
     * @param array<int, true> $wanted
     * @return array<int, array<int|string, list<string|null>>>
     */
    private static function decodeObjects(string $reply, array $wanted): array
    {
        // @: a malformed reply must not put a notice into the application's log. At
        // most three levels of arrays (or objects, which allowed_classes leaves
        // incomplete, never of a real class).
        $objects = @unserialize($reply, ['allowed_classes' => false, 'max_depth' => 3]);
        if (!is_array($objects) || array_diff_key($objects, $wanted) !== []) {
            return [];
        }
        foreach ($objects as $meta) {
            // array_column() takes value 0 of every key's list that is an array and has
            // one; a key whose values are anything else (a string, an incomplete object,
            // an empty array) leaves it short. @: it warns about incomplete objects.
            if (!is_array($meta) || count(@array_column($meta, 0)) !== count($meta)) {
                return [];
            }
        }
        return $objects;
    }

    /**
     * Matches $prefix, a decimal number without sign or leading zeros, and $suffix at
     * $pos, and moves $pos past them. The number, or false when they do not match.
     */
    private static function expectNumber(string $s, int &$pos, string $prefix, string $suffix): int|false
    {
        if (substr($s, $pos, strlen($prefix)) !== $prefix) {
            return false;
        }
        $start = $pos + strlen($prefix);
        $digits = $start < strlen($s) ? strspn($s, '0123456789', $start) : 0;
        if ($digits === 0 || $digits > 18 || ($digits > 1 && $s[$start] === '0')) {
            return false;
        }
        $end = $start + $digits;
        if (substr($s, $end, strlen($suffix)) !== $suffix) {
            return false;
        }
        $pos = $end + strlen($suffix);
        return (int) substr($s, $start, $digits);
    }
}
