// The two system records of operator rewards: an enrolled operator binds the payee its
// rewards are parked for, and the payee alone turns a parked reward into balance within its
// claim window, so that a compromised node key can name nobody but the bound payee and claim
// nothing itself. A claim past its window returns the reward to the node-rewards pool.
#include <fmt/core.h>

#include <algorithm>
#include <cctype>

#include "core/actions/child_chains.hpp"
#include "core/int128.hpp"
#include "core/json/value.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/engine/child_chain_routes.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/refusals.hpp"
#include "state/engine/services.hpp"
#include "state/families/node_rewards/family.hpp"
#include "state/families/node_rewards/node_reward_helpers.hpp"
#include "state/families/node_rewards/reward_records.hpp"
#include "state/families/timelocks/timelocks.hpp"
#include "state/records/account.hpp"
#include "state/records/node_rewards/pending_reward.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"

namespace tesmir::engine {

namespace {

// The cast to unsigned char matters: isxdigit has undefined behaviour for a negative char, which a
// byte above 0x7f can be. An empty string passes, so the caller tests the length itself.
bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Accepts an account id in either of two spellings. The length decides between them without
// ambiguity, since 32 bytes in Base58 take at most 44 characters and can never look like 64 hex
// digits. A 64-character text with any other character in it falls through to the Base58 decoder
// and is refused there.
Result<AccountId> payee_of(std::string_view text) {
  AccountId id{};
  if (text.size() == 64 && all_hex(text)) {
    auto d = crypto::hex_decode(text);
    if (!d) return fail(node_rewards_detail::other("invalid account Base58: " + std::string(text)));
    std::copy(d->begin(), d->end(), id.bytes.begin());
    return id;
  }
  auto d = crypto::base58_decode_exact(text, 32);
  if (!d) return fail(node_rewards_detail::other(fmt::format("invalid account Base58: {}", d.error().message())));
  std::copy(d->begin(), d->end(), id.bytes.begin());
  return id;
}

}  // namespace

// Both the claim route and its refusals depend on this one calculation. For a node reward the
// heartbeat is looked up under the operator that earned it, not under the payee, so the window
// moves with the operator's activity.
Result<Timestamp> reward_claim_deadline(const state::StateDb& db, const records::PendingReward& r) {
  if (r.source != records::RewardSource::NodeRewards) return r.claim_deadline(std::nullopt);
  auto raw = TESMIR_TRY(db.get_meta("last_hb_ts:" + r.attributed_by.to_b58()));
  std::optional<Timestamp> last;
  // A heartbeat row that is missing or not exactly eight bytes long counts as no heartbeat, and
  // the deadline then rests on the reward alone.
  if (raw && raw->size() == 8) {
    std::uint64_t v = 0;
    // The bytes are read most significant first: a row ending in 01 02 after six zero bytes gives
    // 1 * 256 + 2 = 258.
    for (std::uint8_t b : *raw) v = v << 8 | b;
    last = static_cast<Timestamp>(v);
  }
  return r.claim_deadline(last);
}

namespace {

// Binds the sender's payee. Every check comes before the account is staged and the binding is
// written, so a refused profile changes nothing.
VerbResult route_operator_profile(const VerbCtx& c, const ChildChainRecord& a) {
  if (crypto::blake3(std::string_view(a.payload)) != a.payload_hash)
    return fail(node_rewards_detail::other("OperatorProfile: payload hash mismatch"));
  // Enrollment is tested on the sender, and the binding below is stored under the sender's id, so
  // an operator can set the payee for itself alone.
  if (!TESMIR_TRY(c.view.read<&state::is_node_rewards_enrolled>(c.sender.account_id)))
    return fail(node_rewards_detail::other("OperatorProfile: sender must be enrolled (EnrollOperator first)"));
  auto v = json::parse(std::string_view(a.payload));
  if (!v) return fail(node_rewards_detail::other("OperatorProfile: invalid JSON: " + v.error().to_string()));
  const json::Value* payee_text = v->find("payee");
  if (!payee_text || !payee_text->is_string())
    return fail(node_rewards_detail::other("OperatorProfile: missing payee"));
  const AccountId payee = TESMIR_TRY(payee_of(payee_text->as_string()));
  // Runs for the sender as its own payee too, and before an account is staged, so that a payee
  // failing the minimum is never opened.
  TESMIR_TRY(c.view.read<&check_account_creation_minimum>(payee, 0));
  // A payee without an account is opened the way a receipt opens one, with an empty key its
  // owner claims later, so that it can sign the acceptance its rewards wait for.
  if (payee != c.sender.account_id) {
    // Only a payee with no stored account gets a new one. Staging over an existing account would
    // put an empty-key account in place of its key and balance.
    if (!TESMIR_TRY(c.view.stored_account(payee))) c.staging.stage_account_at_end(account_opened_by_receipt(payee));
  }
  TESMIR_TRY(c.staging.write_now<&state::put_operator_payee>(c.sender.account_id, payee));
  logger::info("{}OperatorProfile: payee bound (rewards → pending_rewards keyed by payee) operator={} payee={}", kLogTarget,
               c.sender.account_id.to_b58(), payee.to_b58());
  return {};
}

// Settles one parked reward for the sender: into its balance while the window is open, back to the
// pool after that. Both outcomes succeed and both use the reward up.
VerbResult route_reward_accept(const VerbCtx& c, const ChildChainRecord& a) {
  if (crypto::blake3(std::string_view(a.payload)) != a.payload_hash)
    return fail(node_rewards_detail::other("RewardAccept: payload hash mismatch"));
  auto v = json::parse(std::string_view(a.payload));
  if (!v) return fail(node_rewards_detail::other("RewardAccept: invalid JSON: " + v.error().to_string()));
  const json::Value* id_text = v->find("reward_id");
  if (!id_text || !id_text->is_string()) return fail(node_rewards_detail::other("RewardAccept: missing reward_id"));
  auto id_bytes = crypto::hex_decode(id_text->as_string());
  if (!id_bytes)
    return fail(node_rewards_detail::other("RewardAccept: invalid reward_id hex: " + id_bytes.error().message()));
  // The length must be checked before the copy, because reward_id has room for exactly 32 bytes.
  if (id_bytes->size() != 32) return fail(node_rewards_detail::other("RewardAccept: reward_id must be 32 bytes"));
  Bytes32 reward_id{};
  std::copy(id_bytes->begin(), id_bytes->end(), reward_id.begin());
  const AccountId& who = c.sender.account_id;
  // The lookup key holds the sender's own id, so naming another payee's reward id finds nothing.
  // The payee test that follows checks the stored record against that key.
  auto reward = TESMIR_TRY(c.view.read<&state::get_pending_reward>(who.bytes, reward_id));
  if (!reward) return fail(node_rewards_detail::other("RewardAccept: no pending reward for this payee/reward_id"));
  if (reward->payee != who)
    return fail(node_rewards_detail::other("RewardAccept: sender is not the payee (compromised node cannot claim)"));
  // The deadline is worked out at claim time from the heartbeat row as it stands now, so a
  // heartbeat after the attribution can still lengthen the window.
  const Timestamp deadline = TESMIR_TRY(c.view.read<&reward_claim_deadline>(*reward));
  const Timestamp now = c.site.chain_time;
  // The row goes before the two outcomes part, so neither can leave it behind to be claimed a
  // second time. The amount is still at hand in the copy read above.
  TESMIR_TRY(c.staging.write_now<&state::remove_pending_reward>(who.bytes, reward_id));
  // The deadline itself is still inside the window: with a deadline of 1000, a claim at 1000 pays
  // and one at 1001 goes back to the pool.
  if (now > deadline) {
    // The reward goes back where rewards come from; the claim itself is not refused, so that
    // the return outlives it.
    TESMIR_TRY(c.staging.credit_node_rewards_pool(c.sender, reward->amount_velkins,
                                                  "RewardAccept expire revert to pool"));
    logger::warn("{}RewardAccept: claim window expired at {} (now={}); reverted to pool payee={} amount={} reward_id={}",
                 kLogTarget, deadline, now, who.to_b58(), to_decimal(reward->amount_velkins), crypto::hex_encode(reward_id));
    return {};
  }
  // Only the working copy of the sender is changed here; no account row is written by this route.
  c.sender.balance = TESMIR_TRY(credited(c.sender.balance, reward->amount_velkins, "RewardAccept credit"));
  logger::info("{}RewardAccept: pending → spendable payee={} amount={} reward_id={} deadline={} source={}", kLogTarget,
               who.to_b58(), to_decimal(reward->amount_velkins), crypto::hex_encode(reward_id), deadline,
               static_cast<unsigned>(reward->source));
  return {};
}

}  // namespace

ChildChainRoutes reward_records_routes() {
  // The table is static so that it outlives the call, whatever the returned routes refer to.
  static const ChildChainRoute rows[] = {
      {"reward_accept", "", &route_reward_accept},
      {"operator_profile", "", &route_operator_profile},
  };
  return rows;
}

}  // namespace tesmir::engine
