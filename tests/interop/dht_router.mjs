// A BitTorrent Mainline DHT node (the bittorrent-dht package) on 127.0.0.1 that serves as the
// only router of the nodes under test. It bootstraps from nobody.
//
//   node dht_router.mjs
//
// Prints "listening\t<udp port>" once bound, then "node\t<host>:<port>" for every DHT node it
// learns and "announce\t<infohash hex>\t<host>:<port>" for every announce it stores (one
// "<name>\t<value>" line each). It runs until it is stopped by a signal, and at most ten
// minutes.

const { default: DHT } = await import('bittorrent-dht');

const say = (name, value) => process.stdout.write(`${name}\t${value}\n`);

const dht = new DHT({ bootstrap: false });
dht.on('error', (e) => {
  say('error', String(e?.stack ?? e).replaceAll('\n', ' | '));
  process.exit(1);
});
dht.on('warning', (e) => say('warning', String(e)));
dht.on('node', (n) => say('node', `${n.host}:${n.port}`));
dht.on('announce', (peer, infoHash) => say('announce', `${Buffer.from(infoHash).toString('hex')}\t${peer.host}:${peer.port}`));
dht.listen(0, '127.0.0.1', () => say('listening', dht.address().port));

const stop = () => dht.destroy(() => process.exit(0));
process.on('SIGTERM', stop);
setTimeout(stop, 10 * 60 * 1000).unref();
