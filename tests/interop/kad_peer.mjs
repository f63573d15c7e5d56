// A JavaScript Kademlia peer (the kad-dht package) for the interop tests of our Kademlia.
//
//   node kad_peer.mjs query <our multiaddr with /p2p/> <kad protocol> <identify protocol version> <key hex>
//   node kad_peer.mjs serve <kad protocol>
//   node kad_peer.mjs store <our multiaddr with /p2p/> <kad protocol> <identify protocol version> <record key> <value>
//
// "query": dials us, announcing our chain's identify protocol version so that our network
// keeps the connection, waits until we are in its routing table and runs a closest-peers query
// for the key. For our answer it prints "closer\t<peer id>\t<addr>,<addr>..." for every closer
// peer we sent, then "answered\t<count>".
//
// "serve": two DHT servers on 127.0.0.1, the second connected to the first. Prints "listening"
// (the first one's address with /p2p/), "neighbour" (the second one's peer id) and
// "neighbour_addr" (its listen address), then "ready" once the first one has it in its
// routing table, so that a FIND_NODE sent to the first one has a peer to answer with.
//
// "store": a first JS node (the publisher) dials us, puts the record (key and value as text,
// the key in a "/tesmir/" namespace the nodes accept any value under) and announces itself as
// a provider of the raw CID of the value; a second JS node (the reader) then dials us, gets
// the record and looks for the providers. From our answers only it prints "publisher" (the
// first node's id), "put_echoed" (1 once we echoed the PUT_VALUE), "got_value" and
// "got_time" (the record of our GET_VALUE answer), "provider\t<peer id>\t<addr>,..." for each
// provider of our GET_PROVIDERS answer and "providers\t<count>".
//
// Each finding is one line "<name>\t<value>". Either way it then keeps running until its
// standard input closes.

const { loopbackNode, identify, ping, kadDHT, passthroughMapper, peerIdFromString, multiaddr } =
  await import('./libp2p_env.mjs');

const { CID } = await import('multiformats/cid');
const { sha256 } = await import('multiformats/hashes/sha2');

const say = (name, value) => process.stdout.write(`${name}\t${value}\n`);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function dhtNode(protocol) {
  return loopbackNode({
    identify: identify(),
    ping: ping(),
    // A DHT among loopback peers: serve queries from the start and keep private addresses.
    // Records under /tesmir/ are taken as they come: the test is about carrying them.
    dht: kadDHT({
      protocol,
      clientMode: false,
      peerInfoMapper: passthroughMapper,
      validators: { tesmir: async () => {} },
      selectors: { tesmir: () => 0 },
    }),
  });
}

// Waits, a bounded number of times, until `check` holds.
async function until(check, what) {
  for (let i = 0; i < 600; i++) {
    if (await check()) return;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function query(target, protocol, protocolVersion, keyHex) {
  const ours = multiaddr(target);
  const ourPeer = peerIdFromString(ours.getComponents().find((c) => c.name === 'p2p').value);
  const node = await dhtNode(protocol);
  // The identify record we send carries our chain's protocol version; anything else gets the
  // connection refused by the network before the query runs.
  node.services.identify.host.protocolVersion = protocolVersion;
  say('self', node.peerId.toString());
  await node.dial(ours);
  say('connected', ourPeer.toString());
  await until(async () => node.services.dht.routingTable.size > 0, 'our node in the routing table');

  const key = Uint8Array.from(Buffer.from(keyHex, 'hex'));
  let answered = false;
  for await (const event of node.services.dht.getClosestPeers(key, { signal: AbortSignal.timeout(30000) })) {
    if (event.name === 'QUERY_ERROR' && event.from.equals(ourPeer)) say('query_error', String(event.error));
    if (event.name !== 'PEER_RESPONSE' || !event.from.equals(ourPeer) || answered) continue;
    answered = true;
    say('message_type', event.messageName);
    for (const peer of event.closer) {
      say('closer', `${peer.id.toString()}\t${peer.multiaddrs.map((a) => a.toString()).join(',')}`);
    }
    say('answered', event.closer.length);
  }
  if (!answered) say('answered', 'none');
  return node;
}

// A node of our chain connected to us, with us in its routing table.
async function joinUs(ours, protocol, protocolVersion) {
  const node = await dhtNode(protocol);
  node.services.identify.host.protocolVersion = protocolVersion;
  await node.dial(ours);
  await until(async () => node.services.dht.routingTable.size > 0, 'our node in the routing table');
  return node;
}

// Runs a DHT query to its end and hands `onOurs` every answer we sent in it.
async function fromUs(events, ourPeer, onOurs) {
  for await (const event of events) {
    if (event.name === 'QUERY_ERROR' && event.from?.equals(ourPeer)) say('query_error', String(event.error));
    if (event.name === 'PEER_RESPONSE' && event.from.equals(ourPeer)) onOurs(event);
  }
}

async function store(target, protocol, protocolVersion, keyText, valueText) {
  const ours = multiaddr(target);
  const ourPeer = peerIdFromString(ours.getComponents().find((c) => c.name === 'p2p').value);
  const key = new TextEncoder().encode(keyText);
  const value = new TextEncoder().encode(valueText);
  const cid = CID.create(1, 0x55, await sha256.digest(value));
  const options = () => ({ signal: AbortSignal.timeout(30000) });

  const publisher = await joinUs(ours, protocol, protocolVersion);
  say('publisher', publisher.peerId.toString());
  await fromUs(publisher.services.dht.put(key, value, options()), ourPeer, (e) => {
    if (e.messageName === 'PUT_VALUE') say('put_echoed', '1');
  });
  await fromUs(publisher.services.dht.provide(cid, options()), ourPeer, () => {});

  const reader = await joinUs(ours, protocol, protocolVersion);
  let answered = false;
  await fromUs(reader.services.dht.get(key, options()), ourPeer, (e) => {
    if (e.messageName !== 'GET_VALUE' || e.record == null || answered) return;
    answered = true;
    say('got_value', new TextDecoder().decode(e.record.value));
    say('got_time', e.record.timeReceived?.toISOString?.() ?? String(e.record.timeReceived));
  });
  if (!answered) say('got_value', 'none');
  let listed = false;
  await fromUs(reader.services.dht.findProviders(cid, options()), ourPeer, (e) => {
    if (e.messageName !== 'GET_PROVIDERS' || listed) return;
    listed = true;
    for (const p of e.providers) say('provider', `${p.id.toString()}\t${p.multiaddrs.map((a) => a.toString()).join(',')}`);
    say('providers', e.providers.length);
  });
  if (!listed) say('providers', 'none');
  return [publisher, reader];
}

async function serve(protocol) {
  const first = await dhtNode(protocol);
  const second = await dhtNode(protocol);
  say('listening', `${first.getMultiaddrs()[0].toString()}`);
  say('neighbour', second.peerId.toString());
  say('neighbour_addr', second.getMultiaddrs()[0].toString());
  await second.dial(first.getMultiaddrs()[0]);
  await until(async () => first.services.dht.routingTable.size > 0, 'the neighbour in the routing table');
  say('ready', '1');
  return [first, second];
}

async function main() {
  const [mode, ...args] = process.argv.slice(2);
  let nodes;
  if (mode === 'query') nodes = [await query(...args)];
  else if (mode === 'serve') nodes = await serve(...args);
  else if (mode === 'store') nodes = await store(...args);
  else throw new Error(`unknown mode ${mode}`);
  process.stdin.resume();
  await new Promise((resolve) => process.stdin.on('end', resolve));
  await Promise.all(nodes.map((n) => n.stop()));
  say('stopped', '1');
}

main().then(() => process.exit(0), (e) => {
  say('error', String(e?.stack ?? e).replaceAll('\n', ' | '));
  process.exit(1);
});
