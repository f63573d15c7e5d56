// Outside reference for the node's foreign-chain checks, on bitcoinjs-lib.
//
//   node foreign_chain.mjs <jobs.json>
//
// The jobs file holds `headers` (80-byte headers in hex), `locks` (gift-lock terms:
// `beneficiary`, `gifter`, `hashlock` in hex and `locktime`) and `preimages` (hex). One JSON
// object is printed: per header its hash in digest order, the target of its bits (32 bytes
// big-endian) and whether its double-SHA-256 proof of work meets them; per lock the witness
// script compiled from the template's opcodes and its P2WSH output script; per preimage its
// HASH160.
import { readFileSync } from 'node:fs';
import * as bitcoin from 'bitcoinjs-lib';

const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => Buffer.from(h, 'hex');
const jobs = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const ops = bitcoin.opcodes;

const headers = (jobs.headers ?? []).map((h) => {
  const block = bitcoin.Block.fromHex(h);
  return { hash: hex(block.getHash()), target: hex(bitcoin.Block.calculateTarget(block.bits)), pow: block.checkProofOfWork() };
});

const locks = (jobs.locks ?? []).map((l) => {
  const witness = bitcoin.script.compile([
    ops.OP_IF, ops.OP_HASH160, bytes(l.hashlock), ops.OP_EQUALVERIFY, bytes(l.beneficiary), ops.OP_CHECKSIG,
    ops.OP_ELSE, bitcoin.script.number.encode(l.locktime), ops.OP_CHECKLOCKTIMEVERIFY, ops.OP_DROP,
    bytes(l.gifter), ops.OP_CHECKSIG, ops.OP_ENDIF,
  ]);
  const p2wsh = bitcoin.payments.p2wsh({ redeem: { output: witness } });
  return { witness: hex(witness), spk: hex(p2wsh.output) };
});

const hash160 = (jobs.preimages ?? []).map((p) => hex(bitcoin.crypto.hash160(bytes(p))));

process.stdout.write(JSON.stringify({ headers, locks, hash160 }) + '\n');
