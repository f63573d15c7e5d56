// The JavaScript pair for the stack's throughput benchmark: two libp2p nodes in this process
// on 127.0.0.1 (TCP, Noise, yamux), one stream carrying <MiB> mebibytes to a sink that answers
// one byte at the end, and then <dials> fresh connections dialled and closed one after another.
//
//   node libp2p_throughput.mjs <MiB> <dials>
//
// Prints "throughput_mib_s\t<n>", "cpu_s_per_gib\t<n>" (both nodes) and "handshakes_per_s\t<n>".

const { loopbackNode } = await import('./libp2p_env.mjs');
const SINK = '/tesmir/bench/sink/1.0.0';
const CHUNK = 64 * 1024;

const make = () => loopbackNode({}, {
  connectionManager: { maxConnections: 10000, inboundConnectionThreshold: 100000, maxIncomingPendingConnections: 1000 },
});

async function main() {
  const mib = Number(process.argv[2] ?? 64);
  const dials = Number(process.argv[3] ?? 50);
  const total = mib * 1024 * 1024;
  const a = await make();
  const b = await make();
  await a.handle(SINK, async (stream) => {
    let n = 0;
    for await (const chunk of stream) n += chunk.byteLength;
    stream.send(new Uint8Array([n === total ? 1 : 0]));
    await stream.close();
  });
  const target = a.getMultiaddrs()[0];

  const chunk = new Uint8Array(CHUNK).fill(0x5a);
  const stream = await b.dialProtocol(target, SINK);
  const start = process.hrtime.bigint();
  const cpu0 = process.cpuUsage();
  for (let sent = 0; sent < total; sent += CHUNK) {
    if (!stream.send(chunk)) await stream.onDrain();
  }
  await stream.close();
  let ok = 0;
  for await (const c of stream) ok = c.subarray()[0];
  const secs = Number(process.hrtime.bigint() - start) / 1e9;
  const cpu = process.cpuUsage(cpu0);
  if (ok !== 1) throw new Error('sink did not receive everything');
  process.stdout.write(`throughput_mib_s\t${(mib / secs).toFixed(1)}\n`);
  process.stdout.write(`cpu_s_per_gib\t${((cpu.user + cpu.system) / 1e6 / (mib / 1024)).toFixed(2)}\n`);

  await b.hangUp(a.peerId);
  const hs = process.hrtime.bigint();
  for (let i = 0; i < dials; i++) {
    const conn = await b.dial(target, { force: true });
    await conn.close();
  }
  const hsecs = Number(process.hrtime.bigint() - hs) / 1e9;
  process.stdout.write(`handshakes_per_s\t${(dials / hsecs).toFixed(1)}\n`);
  await b.stop();
  await a.stop();
}

main().then(() => process.exit(0), (e) => {
  process.stdout.write(`error\t${String(e?.stack ?? e).replaceAll('\n', ' | ')}\n`);
  process.exit(1);
});
