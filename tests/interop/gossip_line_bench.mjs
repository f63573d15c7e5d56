// The JavaScript side of the gossip line benchmark: five libp2p nodes with gossipsub in one
// process, connected in a line over loopback TCP; the first publishes <count> messages of
// <size> bytes on one topic, the last counts them. Prints "rate\t<messages per second at the
// last node>" and "median_ms\t<median publish-to-delivery delay>".
//
//   node gossip_line_bench.mjs <count> <size>

const { createLibp2p, tcp, noise, yamux, identify, gossipsub } = await import('./libp2p_env.mjs');
const count = Number(process.argv[2] ?? 2000);
const size = Number(process.argv[3] ?? 4096);
const topic = 'bench-line';
const say = (name, value) => process.stdout.write(`${name}\t${value}\n`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const nodes = [];
for (let i = 0; i < 5; i++) {
  nodes.push(await createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: {
      identify: identify(),
      pubsub: gossipsub({ globalSignaturePolicy: 'StrictSign', heartbeatInterval: 100, fallbackToFloodsub: false }),
    },
  }));
}
for (const n of nodes) n.services.pubsub.subscribe(topic);
for (let i = 0; i + 1 < 5; i++) await nodes[i].dial(nodes[i + 1].getMultiaddrs()[0]);
// Wait until every link of the line is in both meshes.
for (;;) {
  let ok = true;
  for (let i = 0; i + 1 < 5; i++) {
    const a = nodes[i], b = nodes[i + 1];
    if (!a.services.pubsub.getMeshPeers(topic).includes(b.peerId.toString())) ok = false;
    if (!b.services.pubsub.getMeshPeers(topic).includes(a.peerId.toString())) ok = false;
  }
  if (ok) break;
  await sleep(20);
}

const sent = new Float64Array(count);
const delays = [];
let received = 0;
let lastAt = 0;
const done = Promise.withResolvers();
nodes[4].services.pubsub.addEventListener('message', (evt) => {
  const d = evt.detail.data;
  const k = new DataView(d.buffer, d.byteOffset, d.byteLength).getUint32(0, true);
  const now = performance.now();
  delays.push(now - sent[k]);
  lastAt = now;
  if (++received === count) done.resolve();
});

const start = performance.now();
for (let k = 0; k < count; k++) {
  const data = new Uint8Array(size);
  new DataView(data.buffer).setUint32(0, k, true);
  sent[k] = performance.now();
  await nodes[0].services.pubsub.publish(topic, data);
  if (k % 16 === 15) await sleep(0);
}
const timeout = setTimeout(() => done.resolve(), 60000);
await done.promise;
clearTimeout(timeout);
delays.sort((a, b) => a - b);
say('delivered', received);
say('rate', (received / ((lastAt - start) / 1000)).toFixed(1));
say('median_ms', (delays[Math.floor(delays.length / 2)] ?? NaN).toFixed(3));
for (const n of nodes) await n.stop();
process.exit(0);
