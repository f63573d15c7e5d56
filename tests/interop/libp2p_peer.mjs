// A JavaScript libp2p peer for the stack's interop test (TCP, Noise, yamux, identify, ping).
//
//   node libp2p_peer.mjs <our multiaddr with /p2p/> <our identity key file>
//
// It listens on 127.0.0.1, serves the echo protocol, reads the identity file with
// privateKeyFromProtobuf, dials us, waits for our identify, pings us and echoes 1 MiB through
// several streams at once. Each finding is one line "<name>\t<value>". Then it keeps serving
// until its standard input closes.

const { loopbackNode, identify, ping, privateKeyFromProtobuf, peerIdFromPrivateKey, peerIdFromString, multiaddr } = await import('./libp2p_env.mjs');
const { readFileSync } = await import('node:fs');

const ECHO = '/tesmir/test/echo/1.0.0';
const say = (name, value) => process.stdout.write(`${name}\t${value}\n`);

function pattern(size, seed) {
  const b = new Uint8Array(size);
  for (let i = 0; i < size; i++) b[i] = (i * 7 + seed) & 0xff;
  return b;
}

async function serveEcho(stream) {
  try {
    for await (const chunk of stream) {
      if (!stream.send(chunk)) await stream.onDrain();
    }
    await stream.close();
  } catch (e) {
    stream.abort(e);
  }
}

async function echoThrough(node, target, size, seed) {
  const stream = await node.dialProtocol(target, ECHO);
  const data = pattern(size, seed);
  const reading = (async () => {
    const back = new Uint8Array(size);
    let n = 0;
    for await (const chunk of stream) {
      const b = chunk.subarray();
      if (n + b.length > size) return false;
      back.set(b, n);
      n += b.length;
    }
    return n === size && back.every((v, i) => v === data[i]);
  })();
  for (let off = 0; off < size; off += 65536) {
    if (!stream.send(data.subarray(off, Math.min(size, off + 65536)))) await stream.onDrain();
  }
  await stream.close();
  return reading;
}

async function main() {
  const [target, keyFile] = process.argv.slice(2);
  const ours = multiaddr(target);
  const ourPeer = peerIdFromString(ours.getComponents().find((c) => c.name === 'p2p').value);

  const node = await loopbackNode({ identify: identify(), ping: ping() });
  await node.handle(ECHO, (stream) => serveEcho(stream), { maxInboundStreams: 64 });
  say('listening', node.getMultiaddrs()[0].toString());
  say('self', node.peerId.toString());

  const key = privateKeyFromProtobuf(new Uint8Array(readFileSync(keyFile)));
  say('key_peer_id', peerIdFromPrivateKey(key).toString());

  const identified = new Promise((resolve) => {
    node.addEventListener('peer:identify', (evt) => {
      if (evt.detail.peerId.equals(ourPeer)) resolve(evt.detail);
    });
  });
  const conn = await node.dial(ours);
  say('connected', conn.remotePeer.toString());
  const info = await identified;
  say('agent', info.agentVersion);
  say('protocol_version', info.protocolVersion);
  say('protocols', info.protocols.join(','));
  say('rtt_ms', await node.services.ping.ping(ours));

  const results = await Promise.all([0, 1, 2].map((i) => echoThrough(node, ours, 1 << 20, i)));
  say('echo', results.every(Boolean) ? 'intact' : 'damaged');
  say('ready', '1');

  process.stdin.resume();
  await new Promise((resolve) => process.stdin.on('end', resolve));
  await node.stop();
  say('stopped', '1');
}

main().then(() => process.exit(0), (e) => {
  say('error', String(e?.stack ?? e).replaceAll('\n', ' | '));
  process.exit(1);
});
