// The JavaScript side of the gossip line benchmark: five libp2p nodes with gossipsub connected
// in a line over loopback TCP; the first publishes <count> messages of <size> bytes on one
// topic, the last counts them. Prints "delivered\t<n>", "rate\t<messages per second at the
// last node>" and "median_ms\t<median publish-to-delivery delay>".
//
// As on the C++ side, the publisher keeps at most <window> messages published and not yet
// delivered at the last node, and <warmup> messages go first without being measured. By
// default the five nodes share this process's one event loop; with --per-node each runs in a
// worker thread of its own (times are then taken on the shared wall-clock origin, and the
// delivery count is shared memory).
//
//   node gossip_line_bench.mjs <count> <size> <window> <warmup> [--per-node]

import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

const topic = 'bench-line';
const say = (name, value) => process.stdout.write(`${name}\t${value}\n`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => performance.timeOrigin + performance.now();

async function makeNode() {
  const { loopbackNode, identify, gossipsub } = await import('./libp2p_env.mjs');
  const node = await loopbackNode({
    identify: identify(),
    pubsub: gossipsub({ globalSignaturePolicy: 'StrictSign', heartbeatInterval: 100, fallbackToFloodsub: false }),
  });
  node.services.pubsub.subscribe(topic);
  return node;
}

// The message of index k: the index in its first and last four bytes.
function message(k, size) {
  const data = new Uint8Array(size);
  for (let i = 0; i < size; i++) data[i] = (i * 7) & 0xff;
  const view = new DataView(data.buffer);
  view.setUint32(0, k, true);
  view.setUint32(size - 4, k, true);
  return data;
}

// Deliveries so far, in memory shared with the publisher.
const newCounter = () => new Int32Array(new SharedArrayBuffer(4));

// Records each whole message once: the arrival times by index.
function receiver(node, count, size, arrived, delivered, onAll) {
  let n = 0;
  node.services.pubsub.addEventListener('message', (evt) => {
    const d = evt.detail.data;
    if (d.length !== size) return;
    const view = new DataView(d.buffer, d.byteOffset, d.byteLength);
    const k = view.getUint32(0, true);
    if (k >= count || view.getUint32(size - 4, true) !== k || arrived[k] !== 0) return;
    arrived[k] = now();
    Atomics.add(delivered, 0, 1);
    Atomics.notify(delivered, 0);
    if (++n === count) onAll();
  });
}

// Publishes every message; marks[0] is when the measured part began, once every warm-up
// message had arrived.
async function publishAll(node, total, warmup, size, window, delivered, sent, marks) {
  for (let k = 0; k < total; k++) {
    const data = message(k, size);
    const allowed = k === warmup ? 1 : window;
    for (;;) {
      const seen = Atomics.load(delivered, 0);
      if (k < seen + allowed) break;
      await Atomics.waitAsync(delivered, 0, seen, 1000).value;
    }
    sent[k] = now();
    if (k === warmup) marks[0] = sent[k];
    await node.services.pubsub.publish(topic, data);
  }
}

function figures(start, warmup, sent, arrived) {
  const delays = [];
  let last = start;
  for (let k = warmup; k < sent.length; k++) {
    if (arrived[k] === 0) continue;
    delays.push(arrived[k] - sent[k]);
    if (arrived[k] > last) last = arrived[k];
  }
  delays.sort((a, b) => a - b);
  say('delivered', delays.length);
  say('rate', (delays.length / ((last - start) / 1000)).toFixed(1));
  say('median_ms', (delays[Math.floor(delays.length / 2)] ?? NaN).toFixed(3));
}

// ---- one node per worker thread ----

if (!isMainThread) {
  const { total, warmup, size, window, delivered } = workerData;
  const node = await makeNode();
  const sent = new Float64Array(total);
  const arrived = new Float64Array(total);
  const marks = new Float64Array(1);
  parentPort.on('message', async (cmd) => {
    if (cmd.op === 'dial') {
      const { multiaddr } = await import('./libp2p_env.mjs');
      await node.dial(multiaddr(cmd.addr));
      parentPort.postMessage({ op: 'dialled' });
    } else if (cmd.op === 'mesh') {
      parentPort.postMessage({ op: 'mesh', peers: node.services.pubsub.getMeshPeers(topic).map(String) });
    } else if (cmd.op === 'receive') {
      receiver(node, total, size, arrived, delivered, () => parentPort.postMessage({ op: 'received' }));
      parentPort.postMessage({ op: 'receiving' });
    } else if (cmd.op === 'publish') {
      await publishAll(node, total, warmup, size, window, delivered, sent, marks);
      parentPort.postMessage({ op: 'published' });
    } else if (cmd.op === 'times') {
      parentPort.postMessage({ op: 'times', sent, arrived, start: marks[0] });
    } else if (cmd.op === 'stop') {
      await node.stop();
      parentPort.postMessage({ op: 'stopped' });
    }
  });
  parentPort.postMessage({ op: 'ready', addr: node.getMultiaddrs()[0].toString(), peer: node.peerId.toString() });
} else {
  const count = Number(process.argv[2] ?? 2000);
  const size = Math.max(8, Number(process.argv[3] ?? 4096));
  const window = Math.max(1, Number(process.argv[4] ?? 64));
  const warmup = Math.max(0, Number(process.argv[5] ?? 1000));
  const total = count + warmup;
  const perNode = process.argv.includes('--per-node');
  const delivered = newCounter();

  if (perNode) {
    const workers = [];
    const inbox = [];
    for (let i = 0; i < 5; i++) {
      const w = new Worker(new URL(import.meta.url), { workerData: { total, warmup, size, window, delivered } });
      const queue = [];
      let wake = null;
      w.on('message', (m) => { queue.push(m); if (wake) { wake(); wake = null; } });
      workers.push(w);
      inbox.push(async (op) => {
        for (;;) {
          const at = queue.findIndex((m) => m.op === op);
          if (at >= 0) return queue.splice(at, 1)[0];
          await new Promise((r) => { wake = r; });
        }
      });
    }
    const ready = [];
    for (let i = 0; i < 5; i++) ready.push(await inbox[i]('ready'));
    for (let i = 0; i + 1 < 5; i++) {
      workers[i].postMessage({ op: 'dial', addr: ready[i + 1].addr });
      await inbox[i]('dialled');
    }
    for (;;) {
      let ok = true;
      for (let i = 0; i < 5; i++) {
        workers[i].postMessage({ op: 'mesh' });
        const { peers } = await inbox[i]('mesh');
        if (i > 0 && !peers.includes(ready[i - 1].peer)) ok = false;
        if (i < 4 && !peers.includes(ready[i + 1].peer)) ok = false;
      }
      if (ok) break;
      await sleep(20);
    }
    workers[4].postMessage({ op: 'receive' });
    await inbox[4]('receiving');
    workers[0].postMessage({ op: 'publish' });
    await Promise.race([inbox[4]('received'), sleep(120000)]);
    await inbox[0]('published');
    workers[0].postMessage({ op: 'times' });
    const { sent, start } = await inbox[0]('times');
    workers[4].postMessage({ op: 'times' });
    const { arrived } = await inbox[4]('times');
    figures(start, warmup, sent, arrived);
    for (let i = 0; i < 5; i++) {
      workers[i].postMessage({ op: 'stop' });
      await inbox[i]('stopped');
    }
    process.exit(0);
  }

  const nodes = [];
  for (let i = 0; i < 5; i++) nodes.push(await makeNode());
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
  const sent = new Float64Array(total);
  const arrived = new Float64Array(total);
  const marks = new Float64Array(1);
  const done = Promise.withResolvers();
  receiver(nodes[4], total, size, arrived, delivered, () => done.resolve());
  await publishAll(nodes[0], total, warmup, size, window, delivered, sent, marks);
  const timeout = setTimeout(() => done.resolve(), 60000);
  await done.promise;
  clearTimeout(timeout);
  figures(marks[0], warmup, sent, arrived);
  for (const n of nodes) await n.stop();
  process.exit(0);
}
