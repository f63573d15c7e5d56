// The Noise XX handshake: handshakes per second and CPU per handshake, both sides in one
// process (so one iteration is the work of a dialer and a listener together), next to the
// primitives it is made of, measured in the same run: the ratio shows where the time goes.
//   X25519: one key generation and three key agreements per side
//   Ed25519: one verification per side (our signature over the static key is made once)
//   SHA-256 / HMAC: the hash chain and HKDF, a few microseconds
#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

#include "crypto/ed25519.hpp"
#include "crypto/x25519.hpp"
#include "p2p/libp2p/noise.hpp"
#include "p2p/libp2p/noise_io.hpp"

namespace {

using namespace tesmir;
using namespace tesmir::libp2p;

template <class A, class B>
std::pair<A, B> run_pair(asio::io_context& io, asio::awaitable<A> a, asio::awaitable<B> b) {
  std::optional<A> ra;
  std::optional<B> rb;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { ra.emplace(co_await std::move(a)); }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { rb.emplace(co_await std::move(b)); }, asio::detached);
  io.run();
  io.restart();
  return {std::move(*ra), std::move(*rb)};
}

struct Side {
  IdentityKey id = *IdentityKey::generate();
  crypto::X25519KeyPair s = *crypto::X25519KeyPair::generate();
  std::vector<std::uint8_t> payload = *encode_handshake_payload(id, s.public_key);
};

// The whole exchange without I/O: three messages, both identity checks, both splits.
void BM_NoiseXXHandshake(benchmark::State& state) {
  Side a, b;
  for (auto _ : state) {
    auto init = *XXHandshake::create(true, a.s);
    auto resp = *XXHandshake::create(false, b.s);
    auto m1 = *init.write_message({});
    (void)*resp.read_message(m1);
    auto m2 = *resp.write_message(b.payload);
    auto p2 = *init.read_message(m2);
    if (!verify_handshake_payload(p2, *init.remote_static())) state.SkipWithError("payload 2");
    auto m3 = *init.write_message(a.payload);
    auto p3 = *resp.read_message(m3);
    if (!verify_handshake_payload(p3, *resp.remote_static())) state.SkipWithError("payload 3");
    auto k1 = init.split();
    auto k2 = resp.split();
    benchmark::DoNotOptimize(k1);
    benchmark::DoNotOptimize(k2);
  }
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NoiseXXHandshake)->Unit(benchmark::kMicrosecond);

// The same over the secure-channel code and in-memory streams: framing, coroutines and buffers.
void BM_NoiseChannelHandshake(benchmark::State& state) {
  auto a = *NoiseIdentity::create(*IdentityKey::generate());
  auto b = *NoiseIdentity::create(*IdentityKey::generate());
  asio::io_context io;
  for (auto _ : state) {
    auto [x, y] = memory_stream_pair(io.get_executor());
    auto [out, in] = run_pair(io, noise_secure_outbound(std::move(x), a, b->peer_id()),
                                     noise_secure_inbound(std::move(y), b));
    if (!out || !in) state.SkipWithError("handshake failed");
  }
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NoiseChannelHandshake)->Unit(benchmark::kMicrosecond);

void BM_X25519Agreement(benchmark::State& state) {
  auto a = *crypto::X25519KeyPair::generate();
  auto b = *crypto::X25519KeyPair::generate();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::x25519(a.secret.span(), b.public_key));
}
BENCHMARK(BM_X25519Agreement)->Unit(benchmark::kMicrosecond);

void BM_Ed25519Verify(benchmark::State& state) {
  auto k = *crypto::Ed25519KeyPair::generate();
  std::vector<std::uint8_t> msg(56, 7);
  auto sig = *k.sign(msg);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ed25519_verify(k.public_key, msg, sig));
}
BENCHMARK(BM_Ed25519Verify)->Unit(benchmark::kMicrosecond);

// One full transport message each way: encryption and decryption of 65519 bytes.
void BM_NoiseTransportMessage(benchmark::State& state) {
  std::array<std::uint8_t, 32> key{};
  CipherState enc(key), dec(key);
  std::vector<std::uint8_t> plain(kNoiseMaxPlaintext, 1), ct(kNoiseMaxMessage), out;
  for (auto _ : state) {
    (void)enc.encrypt_to(plain, ct.data());
    out.clear();
    (void)dec.decrypt_with_ad({}, ct, out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_NoiseTransportMessage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
