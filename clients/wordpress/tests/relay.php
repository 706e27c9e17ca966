<?php
// Stands between the plugin and the daemon and writes down every request it passes on,
// one a line, so that a test sees what a page sent: takes each connection at LISTEN,
// reads the request to its end, sends it to the daemon at DAEMON and the reply back.
// One connection at a time, as one page makes them. Touches LISTEN.ready once listening.
//   php relay.php LISTEN DAEMON LOG

declare(strict_types=1);

[, $listen, $daemon, $log] = $argv;
$server = stream_socket_server("unix://$listen", $errno, $errstr);
if ($server === false) {
    fwrite(STDERR, "relay: $errstr\n");
    exit(1);
}
touch("$listen.ready");
while (true) {
    $client = @stream_socket_accept($server, -1);
    if ($client === false) {
        continue;
    }
    $request = stream_get_contents($client);
    file_put_contents($log, $request . "\n", FILE_APPEND);
    $upstream = stream_socket_client("unix://$daemon", $errno, $errstr, 5);
    if ($upstream !== false) {
        fwrite($upstream, $request);
        stream_socket_shutdown($upstream, STREAM_SHUT_WR);
        fwrite($client, stream_get_contents($upstream));
        fclose($upstream);
    }
    fclose($client);
}
