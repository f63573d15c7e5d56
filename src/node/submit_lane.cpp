// The lane's invariant: a submission counts as applied only when the transaction it built is
// stored, never merely because the operator account's nonce moved (a wallet spending from the
// same account moves it too), and a rebuilt attempt is never sent once an earlier attempt of
// the same submission has been stored, so no bond is posted twice.
#include "node/submit_lane.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/pow.hpp"
#include "crypto/blake3.hpp"
#include "crypto/mldsa44.hpp"
#include "node/fleet_state.hpp"
#include "node/log.hpp"
#include "node/supply_halt.hpp"

namespace tesmir::node {

namespace {

using log::Field;
using log::Level;

std::string stopping_text(std::string_view label) {
  constexpr std::string_view kTail = ": the node is stopping";
  std::string out;
  out.reserve(label.size() + kTail.size());
  out.append(label).append(kTail);
  return out;
}

// What the blocking pool hands back: the proof of work and the signature, or why not.
struct Proved {
  PowWitness witness;
  DilithiumSignature signature;
  std::string error;  // empty on success
};

}  // namespace

std::string lane_refusal_text(std::string_view label) {
  return std::string(label) +
         ": refused at the submission boundary — this node's absolute supply invariant failed and the process latched "
         "a supply halt. A heartbeat from here would land on peers whose `apply` is not latched and would record a "
         "failed node as alive; a bond from here would lock QV from a node that cannot balance its own books. Nothing "
         "on-chain resumes this — the node must be repaired and a corrected binary rolled through the release path.";
}

std::string lane_not_applied_text(std::string_view label, Nonce last_nonce) {
  return fmt::format("{}: not applied after {} attempts (last nonce tried Some({}))", label, kLaneAttempts, last_nonce);
}

SubmitLane::SubmitLane(Config c) : c_(std::move(c)) {}

std::uint32_t SubmitLane::polls_per_attempt() const {
  const auto interval = c_.poll_interval.count() == 0 ? 1 : c_.poll_interval.count();
  const auto polls = c_.apply_timeout.count() / interval;
  return polls <= 0 ? 1u : static_cast<std::uint32_t>(polls);
}

bool SubmitLane::halted() const { return c_.latches && supply_halt_latched(*c_.latches); }

std::expected<void, std::string> SubmitLane::refuse_if_halted(std::string_view label) const {
  if (!halted()) return {};
  log::event(Level::Warn, kSubmitLaneTarget,
             "operator submit lane: REFUSED at the submission boundary — this node latched a supply halt and must not "
             "tell its peers it is alive. Nothing was signed and nothing left the process. Only a corrected binary "
             "rolled through the release path resumes this node.",
             {Field("label", label)});
  return std::unexpected(lane_refusal_text(label));
}

asio::awaitable<std::expected<SubmitLane::Waited, std::string>> SubmitLane::wait_applied(Nonce baseline,
                                                                                         const TxId& tx_id) {
  Nonce observed = baseline;
  const std::uint32_t polls = polls_per_attempt();
  for (std::uint32_t i = 0; i < polls; ++i) {
    if (!co_await c_.clock->sleep_for(c_.poll_interval)) co_return std::unexpected(stopping_text("operator submit lane"));
    auto v = c_.state->committed_nonce(c_.account, {tx_id});
    if (!v) co_return std::unexpected(v.error().message());
    if (!*v) continue;  // a bracket is open: its writes are not yet an applied transaction
    observed = (*v)->nonce;
    if (observed > baseline && (*v)->stored.front()) {
      log::event(Level::Debug, kSubmitLaneTarget, "operator submit lane: submission applied",
                 {Field("baseline", baseline), Field("applied", observed)});
      co_return Waited{Waited::Kind::Applied, observed};
    }
  }
  co_return Waited{Waited::Kind::NotApplied, observed};
}

asio::awaitable<std::expected<CommittedNonce, std::string>> SubmitLane::committed_view(std::string_view label,
                                                                                      const std::vector<TxId>& ids) {
  const std::uint32_t polls = polls_per_attempt();
  for (std::uint32_t i = 0;; ++i) {
    auto v = c_.state->committed_nonce(c_.account, ids);
    if (!v) co_return std::unexpected(v.error().message());
    if (*v) co_return std::move(**v);
    if (i + 1 >= polls) break;
    if (!co_await c_.clock->sleep_for(c_.poll_interval)) co_return std::unexpected(stopping_text("operator submit lane"));
  }
  co_return std::unexpected(std::string(label) + ": the operator account could not be read outside an open bracket");
}

asio::awaitable<std::expected<Nonce, std::string>> SubmitLane::submit(std::string label, std::vector<Action> actions,
                                                                      std::shared_ptr<const ::tesmir::KeyPair> key,
                                                                      std::uint8_t pow_difficulty, AttemptHook hook) {
  if (auto r = refuse_if_halted(label); !r) co_return std::unexpected(r.error());
  auto guard = co_await lock_.lock();

  // No node accepts a signature over a chain domain that is not the committed one: without it
  // nothing is signed or sent.
  auto domain = c_.state->chain_identity();
  if (!domain) co_return std::unexpected(domain.error().message());

  struct Tried {
    TxId id;
    Nonce nonce;
    Nonce baseline;
  };
  std::vector<Tried> tried;
  for (int attempt = 0; attempt < kLaneAttempts; ++attempt) {
    // The nonce and the earlier attempts' vertices come from one committed state. An earlier
    // attempt stored after its wait gave up is this submission's success; one not stored there
    // either still has its nonce free (this attempt takes the same one: at most one applies) or
    // lost it to another transaction. A nonce read inside the bracket that applies an earlier
    // attempt would put this one on the next nonce, where it applies too (a bond posted twice).
    std::vector<TxId> ids;
    for (const Tried& t : tried) ids.push_back(t.id);
    auto view = co_await committed_view(label, ids);
    if (!view) co_return std::unexpected(view.error());
    const Nonce baseline = view->nonce;
    for (std::size_t i = 0; i < tried.size(); ++i) {
      if (!view->stored[i]) continue;
      log::event(Level::Debug, kSubmitLaneTarget, "operator submit lane: submission applied",
                 {Field("baseline", tried[i].baseline), Field("applied", baseline)});
      co_return tried[i].nonce;
    }
    auto parents = c_.state->choose_parents();
    if (!parents) co_return std::unexpected(parents.error().message());

    Transaction tx;
    tx.tx_version = 1;
    tx.parents = std::move(*parents);
    tx.timestamp = c_.clock->wall_seconds();
    tx.nonce = baseline;
    tx.from = key->account_id();
    tx.auth_scheme = auth_scheme::SingleSig{};
    tx.expires_at = std::nullopt;
    tx.external_witness = std::nullopt;
    AttemptBuild build;
    if (hook) {
      auto b = hook(tx.parents);
      if (!b) co_return std::unexpected(b.error());
      build = std::move(*b);
      tx.actions = std::move(build.actions);
      tx.timestamp = build.timestamp;
    } else {
      tx.actions = actions;
    }
    const Bytes body = tx.body_bytes();
    std::uint8_t difficulty = pow_difficulty;
    if (c_.required_difficulty) {
      auto required = c_.required_difficulty(tx.parents);
      if (!required) co_return std::unexpected(required.error().message());
      difficulty = std::max(difficulty, *required);
    }

    // The proof of work may take seconds of CPU: it and the signature are computed on the
    // blocking pool, which the apply loop and the RPC server do not wait on.
    const Bytes message = compute_sighash(*domain, body);
    auto job = [&body, &message, &build, key, difficulty, after = c_.after_signing]() -> asio::awaitable<Proved> {
      Proved p;
      if (build.witness) {
        auto w = build.witness(body);
        if (!w) {
          p.error = w.error();
          co_return p;
        }
        p.witness = std::move(*w);
      } else {
        p.witness = PowWitness::blake3_nonce(find_pow_nonce(body, difficulty));
      }
      auto sig = key->sign(message);
      if (!sig) {
        p.error = fmt::format("signing failed: {}", crypto::mldsa44::error_text(sig.error()));
        co_return p;
      }
      p.signature = std::move(*sig);
      if (after) after();
      co_return p;
    };
    Proved proved = co_await asio::co_spawn(c_.blocking, job, asio::use_awaitable);
    if (!proved.error.empty()) co_return std::unexpected(proved.error);
    tx.pow_witness = std::move(proved.witness);
    tx.signatures = {TaggedSignature::ml_dsa_44(key->public_key(), proved.signature)};
    tx.tx_id = TxId{crypto::blake3(body)};
    tx.client_ref = std::nullopt;
    tx.fee_velkins = 0;
    tx.beacon_epoch = std::nullopt;
    tx.sender_public_key = key->public_key();

    if (auto r = refuse_if_halted(label); !r) co_return std::unexpected(r.error());
    const TxId id = tx.tx_id;
    const Nonce nonce = tx.nonce;
    if (!co_await send_waiting(c_.pipeline, std::move(tx)))
      co_return std::unexpected(label + ": operator tx channel closed: the node tx pipeline has no receiver");

    auto waited = co_await wait_applied(baseline, id);
    if (!waited) co_return std::unexpected(waited.error());
    if (waited->kind == Waited::Kind::Applied) co_return nonce;

    auto again = c_.state->account(c_.account);
    const Nonce refreshed = again && *again ? (*again)->nonce : (again ? 0 : baseline);
    log::event(Level::Warn, kSubmitLaneTarget,
               "operator submit lane: submission not applied — refreshing nonce and rebuilding immediately (not waiting "
               "for next tick)",
               {Field("label", label), Field("attempt", attempt), Field("submitted_nonce", nonce),
                Field("refreshed_nonce", refreshed)});
    tried.push_back({id, nonce, baseline});
  }
  co_return std::unexpected(lane_not_applied_text(label, tried.empty() ? 0 : tried.back().nonce));
}

}  // namespace tesmir::node
