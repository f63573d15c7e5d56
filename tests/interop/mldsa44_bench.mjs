// Times @noble/post-quantum's ML-DSA-44 on inputs given by the C++ benchmark, so both sides
// are measured on the same key, message and signature in one run.
//
//   node mldsa44_bench.mjs <input-file>
//
// The input file holds four hexadecimal lines: seed, secret key, message, signature (the
// public key is derived from the seed). Prints one JSON object with microseconds per call.
import { readFileSync } from 'node:fs';
import { ml_dsa44 } from '@noble/post-quantum/ml-dsa.js';

const [seedHex, skHex, msgHex, sigHex] = readFileSync(process.argv[2], 'utf8').trim().split('\n');
const fromHex = (h) => Uint8Array.from(Buffer.from(h === '-' ? '' : h, 'hex'));
const seed = fromHex(seedHex), sk = fromHex(skHex), msg = fromHex(msgHex), sig = fromHex(sigHex);
const { publicKey } = ml_dsa44.keygen(seed);
if (!ml_dsa44.verify(sig, msg, publicKey)) {
  console.error('noble does not accept the benchmark signature');
  process.exit(1);
}

// Median over rounds of the mean processor time per call (user and system, all of the
// process's threads, so garbage collection counts), after a warm-up that lets the JIT
// settle. Processor time rather than elapsed time, as on the C++ side, so a busy machine
// does not tilt the comparison.
function time(fn, perRound, rounds = 9) {
  for (let i = 0; i < perRound; i++) fn();
  const means = [];
  for (let r = 0; r < rounds; r++) {
    const t0 = process.cpuUsage();
    for (let i = 0; i < perRound; i++) fn();
    const d = process.cpuUsage(t0);
    means.push((d.user + d.system) / perRound);
  }
  means.sort((a, b) => a - b);
  return means[Math.floor(rounds / 2)];
}

const result = {
  verify_us: time(() => ml_dsa44.verify(sig, msg, publicKey), 200),
  sign_us: time(() => ml_dsa44.sign(msg, sk, { extraEntropy: false }), 60),
  keygen_us: time(() => ml_dsa44.keygen(seed), 100),
};
console.log(JSON.stringify(result));
