// A deed binds its mandate at funding, in two steps: the grantor posts an intent under the
// posting transaction's id, and a later 229 names that id. A posting is written once, only by
// its grantor, on this chain; its receiving descriptor is the beneficiary's and, at posting,
// the latest one, and its tag (if any) names the beneficiary.
#include <fmt/core.h>

#include "core/result.hpp"
#include "core/reserved_slots.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "state/db.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/deeds/deed_helpers.hpp"
#include "state/families/deeds/texts.hpp"
#include "state/families/deeds/deed_engine.hpp"
#include "state/families/deeds/funding_rules.hpp"
#include "state/families/deeds/funding_support.hpp"
#include "state/records/account.hpp"

namespace tesmir::engine::deeds {

namespace {

// Hashed ahead of the intent, so this digest cannot be confused with one made over the same bytes
// for another purpose.
constexpr std::string_view kFundingIntentTag = "tesmir-m4-funding-intent-v1";
// 256 KiB, the largest encoded intent that is accepted; exactly this size still passes.
constexpr std::size_t kIntentBudget = 262'144;
constexpr std::string_view kTagSchema = "qvtag";

// The deed shell by its activation slot alone: set, reached, and `now` not negative.
Result<bool> shell_slot_reached(const state::StateDb& db, Timestamp now) {
  // An unset slot means closed. The sign is tested before the cast, because a negative time made
  // unsigned would count as long past any slot.
  auto at = TESMIR_TRY(reserved::deed_shell_activation.read_value(db));
  return at && now >= 0 && static_cast<std::uint64_t>(now) >= *at;
}

}  // namespace

// Makes the file-local test available to the other deed code, so that fills and strategy postings
// ask the same question.
Result<bool> deed_shell_slot_reached(const state::StateDb& db, Timestamp now) { return shell_slot_reached(db, now); }

// Measures the encoding before building it, so an oversized intent is refused without being
// encoded or hashed. The digest depends on the exact wire form: a change in encoding, tag or
// terminator changes every digest.
Result<Bytes32> funding_intent_digest(const records::FundingIntent& intent) {
  const std::size_t n = wire::encoded_size(intent);
  if (n > kIntentBudget) return fail(refuse<DeedsText::M4IntentEncoding>(records::kSizeLimitText));
  const Bytes canonical = wire::encode(intent);
  // The zero byte marks where the tag ends and the intent's bytes begin.
  const std::uint8_t terminator[1] = {0};
  crypto::Blake3Hasher h;
  h.update(kFundingIntentTag).update(terminator).update(canonical);
  return h.finalize();
}

// Checks the shell, the intent's own form, the three identities, the dates, and then the receiver
// and tag against stored rows. The result is a plan with a single row and no charge set here.
Result<M4OperationPlan> post_strategy_intent(const VerbCtx& c, const Bytes32& chain,
                                             const records::FundingIntent& intent) {
  const Timestamp now = c.site.chain_now;
  // The latch does not open the shell to new strategy deeds; only the slot does.
  if (!TESMIR_TRY(c.view.read<&shell_slot_reached>(now))) return fail(refuse<DeedsText::M4DeedsPaused>());
  TESMIR_TRY(nr::validate_funding_intent(intent));
  const records::MandateV2& m = intent.mandate;
  // The mandate's grantor, the acting account and the transaction's sender must be one and the
  // same, and the mandate must name this chain.
  if (m.chain_domain != chain || m.grantor != c.sender.account_id || c.tx.from != c.sender.account_id)
    return fail(refuse<DeedsText::M4OnlyGrantorPostsMandate>());
  // Creation time may equal the present but not lie ahead of it, and zero counts as not set.
  if (m.created_at <= 0 || m.created_at > now) return fail(refuse<DeedsText::M4CreatedAtRule>());
  if (m.maturity <= now) return fail(refuse<DeedsText::M4MaturityAfterPosting>());
  // The true demands the beneficiary's latest descriptor, so a new posting cannot pin one that has
  // already been replaced.
  TESMIR_TRY(c.view.read<&check_pinned_receiving_descriptor>(m, intent.terms, true));
  TESMIR_TRY(c.view.read<&check_beneficiary_tag>(m, intent.terms));
  const std::string key = state::m4_posted_key(state::kM4Prefix, chain, c.tx.tx_id.bytes);
  // The row is never overwritten: the digest stored with it must keep describing the intent that
  // was posted.
  if (TESMIR_TRY(c.view.meta(key))) return fail(refuse<DeedsText::M4MandateAlreadyPosted>());

  records::PostedIntent posted;
  posted.id = c.tx.tx_id.bytes;
  posted.posted_at = now;
  posted.intent = intent;
  // Taken over the copy that is stored, so the row's hash and its intent belong together.
  posted.intent_hash = TESMIR_TRY(funding_intent_digest(posted.intent));
  M4OperationPlan plan;
  auto posted_value = TESMIR_TRY(records::encode_posted_intent(posted));
  plan.writes.push_back(state::MetaWrite{key, std::move(posted_value)});
  return plan;
}

// A plain intent has no execution terms, so there is no descriptor or tag to check and no digest
// to store. It keeps the grantor, chain and maturity rules of a strategy posting.
Result<M4OperationPlan> post_plain_intent(const VerbCtx& c, const Bytes32& chain, const records::PlainIntent& intent) {
  const Timestamp now = c.site.chain_now;
  // A plain posting needs only that the shell has opened once, by latch or by slot.
  if (!TESMIR_TRY(c.view.read<&state::deed_shell_active_latched>(now)))
    return fail(refuse<DeedsText::M4PlainPostingShut>());
  if (intent.chain_domain != chain || intent.grantor != c.sender.account_id || c.tx.from != c.sender.account_id)
    return fail(refuse<DeedsText::M4OnlyGrantorPostsIntent>());
  // A zero beneficiary or a zero principal would leave a deed with no one to pay or nothing to
  // hold.
  if (detail::zero32(intent.beneficiary.bytes) || intent.principal_velkins == 0)
    return fail(refuse<DeedsText::M4PlainIntentEmpty>());
  if (intent.maturity <= now) return fail(refuse<DeedsText::M4MaturityAfterPosting>());
  const std::string key = state::m4_posted_plain_key(state::kM4Prefix, chain, c.tx.tx_id.bytes);
  // Plain and strategy postings live under different keys but are both named by transaction id, so
  // the second key is looked up as well.
  bool already_posted = TESMIR_TRY(c.view.meta(key)).has_value();
  if (!already_posted)
    already_posted = TESMIR_TRY(c.view.meta(state::m4_posted_key(state::kM4Prefix, chain, c.tx.tx_id.bytes))).has_value();
  if (already_posted) return fail(refuse<DeedsText::M4MandateAlreadyPosted>());

  records::PostedPlain posted;
  posted.id = c.tx.tx_id.bytes;
  posted.posted_at = now;
  posted.intent = intent;
  M4OperationPlan plan;
  auto posted_value = TESMIR_TRY(records::encode_posted_plain(posted));
  plan.writes.push_back(state::MetaWrite{key, std::move(posted_value)});
  return plan;
}

// Goes from the descriptor's id through the index to its log row and compares the two before
// trusting either. A missing index entry is the command's error; an index entry without a matching
// row is an error in the stored state.
Result<PinnedDescriptor> check_pinned_receiving_descriptor(const state::StateDb& db, const records::MandateV2& mandate,
                                                           const records::ExecutionTerms& terms, bool require_latest) {
  const std::string index_key = sig::signal_receiving_keys_id_key(terms.receiver_keys);
  auto index = TESMIR_TRY(sig::load_receiving_keys_id_index(db, terms.receiver_keys));
  if (!index) return fail(refuse<DeedsText::M4ReceiverKeysMissing>());
  auto row = TESMIR_TRY(sig::load_receiving_keys_record(db, sig::signal_receiving_keys_log_key(index->account, index->seq)));
  if (!row) return fail(sig::signal_state_error(index_key, "an id index names a missing record"));
  // The row must point back to the id and account it was reached by, or another descriptor could
  // be pinned under this id.
  if (row->tx_id != terms.receiver_keys || row->keys.account != index->account)
    return fail(sig::signal_state_error(index_key, "the id index and its record disagree"));
  // Funds are to reach the beneficiary, so a descriptor that exists but belongs to someone else is
  // refused.
  if (row->keys.account != mandate.beneficiary) return fail(refuse<DeedsText::M4ReceiverKeysOtherAccount>());
  // With false, an older descriptor of the same beneficiary is accepted, and only ownership and
  // networks are checked.
  if (require_latest) {
    const std::string latest_key = sig::signal_receiving_keys_key(mandate.beneficiary);
    auto latest = TESMIR_TRY(sig::load_receiving_keys_record(db, latest_key));
    if (!latest) return fail(nr::receiver_latest_row_missing());
    if (latest->keys.account != mandate.beneficiary)
      return fail(sig::signal_state_error(latest_key, "record names another account"));
    // Compares the posting ids, so even a newer row with the same keys makes the pinned one
    // outdated.
    if (latest->tx_id != row->tx_id) return fail(refuse<DeedsText::M4ReceiverKeysNotLatest>());
  }
  // The keys must be for the same two networks the terms settle on; keys for another network could
  // not receive the swap.
  if (row->keys.ltc_network != terms.ltc_network || row->keys.evm_chain_id != terms.evm_chain_id)
    return fail(refuse<DeedsText::M4ReceiverNetworks>());
  return PinnedDescriptor{row->tx_id, row->seq};
}

// The tag is optional and its absence passes. When given, it must resolve to the beneficiary now;
// an unreadable row is an error and does not count as no row.
Result<void> check_beneficiary_tag(const state::StateDb& db, const records::MandateV2& mandate,
                                   const records::ExecutionTerms& terms) {
  if (!terms.beneficiary_tag) return {};
  const std::string& tag = *terms.beneficiary_tag;
  // The tag is part of a registry key: one holding "/" would name a row outside the tag
  // schema's own rows, so it resolves to nothing without a lookup.
  if (tag.find('/') != std::string::npos) return fail(refuse<DeedsText::M4TagResolvesToNone>(tag));
  auto raw = TESMIR_TRY(db.get_meta(fmt::format("reg/row/{}/{}", kTagSchema, tag)));
  if (!raw) return fail(refuse<DeedsText::M4TagResolvesToNone>(tag));
  auto row = nr::parse_registry_row(*raw);
  if (!row)
    return fail(TesmirError::Serialization(ErrorText(fmt::format(
        "governance registry '{}' row '{}' will not decode: {}. Refused rather than treated as vacant — a row read as "
        "absent is a write-once row somebody else gets to claim.",
        kTagSchema, tag, row.error().to_string()))));
  // The registry holds the account as base58 text, so the beneficiary is converted to that form
  // for the comparison.
  if (row->account_id != mandate.beneficiary.to_b58()) return fail(refuse<DeedsText::M4TagOtherAccount>(tag));
  return {};
}

}  // namespace tesmir::engine::deeds
