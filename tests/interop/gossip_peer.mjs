// A JavaScript gossipsub peer for the interop test of our router.
//
//   node gossip_peer.mjs <our peer id> <chain tag>
//
// It speaks "/tesmir/meshsub/<tag>/1.1.0" and "/1.0.0" with strict signing and the chain's
// message id (the decimal SipHash-1-3 of the data's length and the data), subscribes to
// "tesmir-vertices-<tag>", listens on 127.0.0.1 for us to dial and reports on standard output,
// one "<name>\t<value>" line each: "self", "listening" (its address with /p2p/), "subscribed"
// (when we joined the topic), "mesh" (we are in its mesh), and for
// every message it accepts "message\t<author>\t<id>\t<seqno>\t<data hex>". Commands on standard
// input: "publish <hex>" (answered "published\t<recipients>" or "publish_error\t<text>").
// It exits when standard input closes.

const { loopbackNode, identify, ping, gossipsub, peerIdFromString } = await import('./libp2p_env.mjs');
const { createInterface } = await import('node:readline');

const say = (name, value) => process.stdout.write(`${name}\t${value}\n`);
const hex = (b) => Buffer.from(b).toString('hex');

// SipHash-1-3 with the all-zero key, on BigInt lanes.
const M64 = (1n << 64n) - 1n;
const rotl = (x, b) => ((x << BigInt(b)) | (x >> BigInt(64 - b))) & M64;
function siphash13(bytes) {
  let v0 = 0x736f6d6570736575n, v1 = 0x646f72616e646f6dn, v2 = 0x6c7967656e657261n, v3 = 0x7465646279746573n;
  const round = () => {
    v0 = (v0 + v1) & M64; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 = (v2 + v3) & M64; v3 = rotl(v3, 16); v3 ^= v2;
    v0 = (v0 + v3) & M64; v3 = rotl(v3, 21); v3 ^= v0;
    v2 = (v2 + v1) & M64; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const n = bytes.length;
  const full = n - (n % 8);
  for (let i = 0; i < full; i += 8) {
    let m = 0n;
    for (let j = 7; j >= 0; j--) m = (m << 8n) | BigInt(bytes[i + j]);
    v3 ^= m; round(); v0 ^= m;
  }
  let last = BigInt(n & 0xff) << 56n;
  for (let j = n % 8 - 1; j >= 0; j--) last |= BigInt(bytes[full + j]) << BigInt(8 * j);
  v3 ^= last; round(); v0 ^= last;
  v2 ^= 0xffn; round(); round(); round();
  return (v0 ^ v1 ^ v2 ^ v3) & M64;
}
function messageId(msg) {
  const framed = new Uint8Array(8 + msg.data.length);
  new DataView(framed.buffer).setBigUint64(0, BigInt(msg.data.length), true);
  framed.set(msg.data, 8);
  return new TextEncoder().encode(siphash13(framed).toString());
}

const [ourId, tag] = process.argv.slice(2);
const topic = `tesmir-vertices-${tag}`;
const ourPeer = peerIdFromString(ourId);

try {
  const node = await loopbackNode({
    identify: identify(),
    ping: ping(),
    pubsub: gossipsub({
      globalSignaturePolicy: 'StrictSign',
      msgIdFn: messageId,
      msgIdToStrFn: (id) => new TextDecoder().decode(id),
      fallbackToFloodsub: false,
      heartbeatInterval: 200,
      seenTTL: 5000,
      maxInboundDataLength: 524288,
      D: 8, Dlo: 6, Dhi: 12, Dout: 3,
    }),
  }, { start: false });
  const pubsub = node.services.pubsub;
  // This package version takes no protocol option: its list is set before it starts.
  pubsub.protocols = [`/tesmir/meshsub/${tag}/1.1.0`, `/tesmir/meshsub/${tag}/1.0.0`];
  await node.start();
  say('self', node.peerId.toString());
  say('listening', node.getMultiaddrs()[0].toString());
  pubsub.addEventListener('message', (evt) => {
    const m = evt.detail;
    if (m.type !== 'signed') { say('unsigned', hex(m.data)); return; }
    say('message', `${m.from.toString()}\t${new TextDecoder().decode(messageId(m))}\t${m.sequenceNumber}\t${hex(m.data)}`);
  });
  pubsub.addEventListener('subscription-change', (evt) => {
    if (!evt.detail.peerId.equals(ourPeer)) return;
    for (const s of evt.detail.subscriptions) if (s.topic === topic && s.subscribe) say('subscribed', '1');
  });
  pubsub.subscribe(topic);
  // Report once we are in its mesh (it grafts us at a heartbeat).
  const meshed = setInterval(() => {
    if (pubsub.getMeshPeers(topic).some((p) => p === ourPeer.toString())) { say('mesh', '1'); clearInterval(meshed); }
  }, 50);

  const lines = createInterface({ input: process.stdin });
  lines.on('line', async (line) => {
    const [cmd, arg] = line.trim().split(' ');
    if (cmd !== 'publish') return;
    try {
      const r = await pubsub.publish(topic, Buffer.from(arg ?? '', 'hex'));
      say('published', r.recipients.length);
    } catch (e) {
      say('publish_error', e.message ?? String(e));
    }
  });
  await new Promise((resolve) => lines.on('close', resolve));
  clearInterval(meshed);
  await node.stop();
  process.exit(0);
} catch (e) {
  say('error', e.stack ?? String(e));
  process.exit(1);
}
