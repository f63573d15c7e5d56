// Decoding, encoding and hashing the id of the 3,990-byte one-transfer transaction (one
// parent, one plain Transfer, a scheme-1 witness and one ML-DSA-44 signature), beside a plain
// copy of the same bytes in the same run, and beneath them the allocations and copies that
// no codec can avoid. The aim is decode plus encode within ten copies.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/actions/transfer.hpp"
#include "core/transaction_record.hpp"

namespace {

using namespace tesmir;

Transaction one_transfer() {
  Transaction tx;
  TxId parent;
  parent.bytes.fill(0x11);
  tx.parents = {parent};
  tx.timestamp = 1'789'040'100;
  tx.nonce = 3;
  tx.from.bytes.fill(0x22);
  Transfer t;
  t.to.bytes.fill(0x33);
  t.amount = 250'000;
  tx.actions.emplace_back(t);
  tx.pow_witness = PowWitness::blake3_nonce(77);
  tx.signatures.push_back(TaggedSignature::ml_dsa_44(Bytes(1312, 0x44), Bytes(2420, 0x55)));
  tx.tx_id = tx.compute_tx_id();
  return tx;
}

const Bytes& wire_bytes() {
  static const Bytes wire = encode_transaction_wire(one_transfer());
  return wire;
}

void BM_Memcpy(benchmark::State& state) {
  const Bytes& src = wire_bytes();
  std::vector<std::uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_Memcpy);

// A copy into a fresh buffer, as the decoder's output is fresh memory too.
void BM_CopyToNewBuffer(benchmark::State& state) {
  const Bytes& src = wire_bytes();
  for (auto _ : state) {
    Bytes dst(src.begin(), src.end());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_CopyToNewBuffer);

void BM_Decode(benchmark::State& state) {
  const Bytes& src = wire_bytes();
  for (auto _ : state) {
    auto tx = decode_wire(src);
    benchmark::DoNotOptimize(tx);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_Decode);

void BM_Encode(benchmark::State& state) {
  const Transaction tx = one_transfer();
  for (auto _ : state) {
    Bytes out = encode_transaction_wire(tx);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire_bytes().size()));
}
BENCHMARK(BM_Encode);

void BM_DecodeEncode(benchmark::State& state) {
  const Bytes& src = wire_bytes();
  for (auto _ : state) {
    auto tx = decode_wire(src);
    Bytes out = encode_transaction_wire(*tx);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_DecodeEncode);

// What decoding and encoding this transaction cannot avoid, without any field logic: the
// seven buffers the decoded record and the output own (the witness, the parent list, the
// action list, the signature list, the key, the signature and the output), each byte copied
// once into the record and once out. The floor under BM_DecodeEncode.
void BM_AllocationsAndCopies(benchmark::State& state) {
  const Bytes& src = wire_bytes();
  const Transaction model = one_transfer();
  const TaggedSignature& sig = model.signatures[0];
  for (auto _ : state) {
    Transaction tx;
    tx.pow_witness.witness.assign(model.pow_witness.witness.begin(), model.pow_witness.witness.end());
    tx.parents.assign(model.parents.begin(), model.parents.end());
    tx.actions.reserve(1);
    tx.actions.emplace_back(Action::ZeroOf{0});
    tx.signatures.reserve(1);
    TaggedSignature& s = tx.signatures.emplace_back();
    s.public_key.assign(sig.public_key.begin(), sig.public_key.end());
    s.signature.assign(sig.signature.begin(), sig.signature.end());
    benchmark::DoNotOptimize(tx);
    Bytes out;
    out.reserve(src.size());
    out.insert(out.end(), src.begin(), src.end());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_AllocationsAndCopies);

// The id: the body (163 bytes) measured, written and hashed.
void BM_TxId(benchmark::State& state) {
  const Transaction tx = one_transfer();
  for (auto _ : state) {
    TxId id = tx.compute_tx_id();
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_TxId);

}  // namespace

BENCHMARK_MAIN();
