/*
 * Builds, signs and posts the periodic telemetry report, and hashes the running executable. The
 * spawned task runs on a strand; each tick gathers a fresh report there, renders its unsigned
 * form, and hands the signing and the post to the blocking executor. The signature covers exactly
 * the rendered bytes, which the posted form then extends, so the two form builders must stay in
 * step. A failed report is logged and dropped, while a stop seen by the clock or by the request
 * ends the task.
 */
#include "node/heartbeat.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/json/writer.hpp"
#include "crypto/encoding.hpp"
#include "node/fleet_state.hpp"
#include "node/http.hpp"
#include "node/log.hpp"
#include "node/runtime_impl.hpp"

namespace tesmir::node {

namespace {

using log::Field;
using log::Level;

// What one report's post came to, on the blocking pool.
struct Posted {
  bool sent = false;
  bool stopped = false;  // the node began to stop while the request was in flight
  long status = 0;
  std::string error;
};

}  // namespace

TipHealth tip_health(const FleetState& state) {
  TipHealth h;
  if (auto tips = state.dag_tips()) h.vertex_count = tips->size();
  h.invariant_holds = state.dag_tips().has_value();
  return h;
}

// The members are written by hand in a fixed order because the signature is over these bytes:
// reordering, renaming or adding a member changes what is signed.
std::string telemetry_unsigned_form(const TelemetryReport& r) {
  std::string out;
  json::Writer w(out);
  w.ch('{');
  w.key("operator_wallet");
  w.string(r.operator_wallet);
  w.ch(',');
  w.key("operator_pubkey");
  w.string(r.operator_pubkey);
  w.ch(',');
  w.key("peer_id");
  w.string(r.peer_id);
  w.ch(',');
  w.key("version");
  w.string(r.version);
  w.ch(',');
  w.key("binary_sha256");
  w.string(r.binary_sha256);
  w.ch(',');
  w.key("uptime_s");
  w.u64(r.uptime_s);
  w.ch(',');
  w.key("peer_count");
  w.u64(r.peer_count);
  w.ch(',');
  w.key("vertex_count");
  w.u64(r.vertex_count);
  w.ch(',');
  w.key("invariant_holds");
  w.boolean(r.invariant_holds);
  w.ch(',');
  w.key("ts");
  w.i64(r.ts);
  w.ch('}');
  return out;
}

std::string telemetry_posted_form(std::string_view unsigned_form, std::string_view sig_hex) {
  // Drops the closing brace and lets the writer append behind what is left, so the signed bytes
  // are carried over, not rendered again: {"ts":5} with ab becomes {"ts":5,"sig":"ab"}. An empty
  // form has no brace to drop.
  std::string out(unsigned_form.substr(0, unsigned_form.empty() ? 0 : unsigned_form.size() - 1));
  json::Writer w(out);
  w.ch(',');
  w.key("sig");
  w.string(sig_hex);
  w.ch('}');
  return out;
}

void heartbeat_rejected_event(long status) {
  log::event(Level::Warn, kHeartbeatTarget, "heartbeat rejected", {Field("status", status)});
}

std::expected<std::string, NodeError> own_binary_sha256() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink cuts a long path without an error, so a result that fills all 4096 bytes is refused
  // as possibly incomplete; 4095 is the longest accepted.
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size())
    return std::unexpected(NodeError::plain("failed to get current executable path"));
  path.resize(static_cast<std::size_t>(n));
  // Read in pieces: the executable is large, and only its digest is kept.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::unexpected(NodeError::caused("failed to read current executable", std::strerror(errno)));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // A context that could not be allocated leaves ok false, which skips both the loop and the final
  // digest call.
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::vector<unsigned char> buf(1 << 20);
  while (ok) {
    const std::size_t got = std::fread(buf.data(), 1, buf.size(), f);
    if (got > 0) ok = EVP_DigestUpdate(ctx.get(), buf.data(), got) == 1;
    // A short read is the end of the file or an error, told apart by ferror below. A file of 2.5
    // MiB reads as 1, 1 and 0.5 MiB; one of exactly 2 MiB needs a third read, which gives 0 bytes.
    if (got < buf.size()) break;
  }
  // Has to be asked before fclose, after which the stream may not be used.
  const bool read_error = std::ferror(f) != 0;
  std::fclose(f);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (read_error) return std::unexpected(NodeError::caused("failed to read current executable", "read error"));
  if (!ok || EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1 || len != 32)
    return std::unexpected(NodeError::caused("failed to read current executable", "SHA-256 unavailable"));
  return crypto::hex_encode(std::span<const std::uint8_t>(md.data(), len));
}

asio::awaitable<void> run_heartbeat_telemetry(HeartbeatTelemetry t) {
  TaskClock& clock = *t.clock;
  const std::string pubkey = crypto::hex_encode(t.key->keys.public_key);
  if (!co_await clock.sleep_for(std::chrono::seconds(clock.random_upto(119)))) co_return;
  Interval ticks(clock, std::chrono::seconds(900));
  for (;;) {
    if (!co_await ticks.tick()) co_return;
    const TipHealth health = tip_health(*t.state);
    TelemetryReport r;
    r.operator_wallet = t.operator_wallet;
    r.operator_pubkey = pubkey;
    r.peer_id = t.peer_id;
    r.version = t.version;
    r.binary_sha256 = t.binary_sha256;
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(clock.mono_now() - t.started).count();
    r.uptime_s = up < 0 ? 0 : static_cast<std::uint64_t>(up);
    r.peer_count = t.peer_count ? t.peer_count->load(std::memory_order_relaxed) : 0;
    r.vertex_count = health.vertex_count;
    r.invariant_holds = health.invariant_holds;
    r.ts = clock.wall_seconds();
    const std::string unsigned_form = telemetry_unsigned_form(r);

    // Signing and the request run on the blocking pool; the request waits up to its time-out.
    auto job = [&]() -> asio::awaitable<Posted> {
      // The job borrows unsigned_form and t by reference, which holds because the loop awaits its
      // end before either goes out of scope.
      Posted p;
      auto sig = t.key->sign(std::span(reinterpret_cast<const std::uint8_t*>(unsigned_form.data()), unsigned_form.size()));
      if (!sig) {
        p.error = "signing the heartbeat failed";
        co_return p;
      }
      if (!t.client) {
        p.error = "outbound suppressed (--offline/--no-telemetry)";
        co_return p;
      }
      const std::string posted = telemetry_posted_form(unsigned_form, crypto::hex_encode(*sig));
      auto status = t.client->post(t.url, "application/json", posted, t.stop);
      if (!status) {
        p.stopped = status.error().kind == http::Failure::Kind::Stopped;
        p.error = status.error().text;
        co_return p;
      }
      p.sent = true;
      p.status = *status;
      co_return p;
    };
    const Posted p = co_await asio::co_spawn(t.blocking, job, asio::use_awaitable);
    // A report cut short by the node's stop is no failure to tell the operator about.
    if (p.stopped) co_return;
    if (!p.sent) {
      log::event(Level::Error, kHeartbeatTarget, "heartbeat send failed (continuing)", {Field("error", p.error)});
      continue;
    }
    // Sent means answered: 204 is logged as accepted and 503 as rejected, and both go on to the
    // sent line.
    if (p.status >= 200 && p.status <= 299)
      log::event(Level::Debug, kHeartbeatTarget, "heartbeat accepted", {Field("status", p.status)});
    else
      heartbeat_rejected_event(p.status);
    log::event(Level::Debug, kHeartbeatTarget, "heartbeat sent");
  }
}

void spawn_heartbeat_telemetry(Runtime& rt, HeartbeatTelemetry t) {
  // This field and stop are overwritten here, whatever the caller set. The task keeps a bare
  // pointer to the runtime's flag, so the flag must outlive it.
  t.blocking = rt.impl().blocking.get_executor();
  // The request runs on a thread the node's stop joins: the stop cuts it short.
  t.stop = &rt.stop_flag();
  asio::co_spawn(asio::make_strand(rt.impl().workers), run_heartbeat_telemetry(std::move(t)), asio::detached);
}

}  // namespace tesmir::node
