// Ledger entries: immutable public statements by a bonded agent or a registered verifier.
// Identity statements gate other verbs (the identity index feeds the IdentityVerified test),
// so only a verifier the registry lists as Active may write them; a blackout they set ends
// at the largest timestamp at most, never at a wrapped time in the past.

#include <limits>

#include "core/actions/instruments.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/services.hpp"
#include "state/families/instruments/common.hpp"
#include "state/families/instruments/family.hpp"
#include "state/families/instruments/instrument_helpers.hpp"
#include "state/records/instruments/ledger_entry.hpp"
#include "state/stores/governance/registry_records.hpp"
#include "state/stores/verifiers/verifier_registry.hpp"
#include "state/stores/instruments/ledger_identity.hpp"
#include "state/stores/raw_values.hpp"

namespace tesmir::engine {

namespace {

// Carries out a single verb, CreateLedgerEntryAction, which the binding table at the end hands to
// the engine. The apply function makes its checks first (sender key, author standing, summary
// size, duplicate id), then stages the entry, and last the wallet index and blackout that an
// identity entry brings. Reads go through c.view and writes through c.staging, with no write
// staged here before the last check passes.
constexpr std::size_t kMaxSummaryBytes = 500;
constexpr std::uint64_t kYearSecs = 31'536'000;
constexpr std::uint64_t kDefaultBlackoutYears = 5;

// Used both to pick the stricter author check and to decide whether side effects run, so a type
// added here gets both together.
bool is_identity(LedgerEntryType t) {
  return t == LedgerEntryType::IdentityVerified || t == LedgerEntryType::IdentityRevoked;
}

// Agents are looked up by the hex of the public key, verifiers by the base58 account id. For
// non-identity entries either row is enough, and the verifier's status is not looked at.
Result<void> check_author_standing(const VerbCtx& c, const CreateLedgerEntryAction& a) {
  const std::string account = account_id_of(a.author_pubkey).to_b58();
  if (is_identity(a.entry_type)) {
    auto verifier = TESMIR_TRY(c.view.read<&state::get_verifier>(instruments_detail::text_bytes_of(account)));
    if (!verifier || !records::is_active(*verifier)) return fail(TesmirError::NotBondedAgent());
    return {};
  }
  const std::string key_hex = crypto::hex_encode(a.author_pubkey);
  if (TESMIR_TRY(c.view.read<&state::get_agent>(instruments_detail::text_bytes_of(key_hex)))) return {};
  if (TESMIR_TRY(c.view.read<&state::get_verifier>(instruments_detail::text_bytes_of(account)))) return {};
  return fail(TesmirError::NotBondedAgent());
}

// The end of a blackout of `years` from `now`, saturated at the largest timestamp.
std::uint64_t blackout_end(std::uint64_t now, std::uint64_t years) {
  constexpr u128 kLargest = static_cast<u128>(std::numeric_limits<Timestamp>::max());
  // Widened before multiplying: the largest 64-bit year count times kYearSecs stays far below 128
  // bits, so the clamp sees the true sum. With now = 1,000 and 5 years the end is 1,000 +
  // 157,680,000 = 157,681,000.
  const u128 end = u128{now} + u128{years} * kYearSecs;
  return static_cast<std::uint64_t>(end > kLargest ? kLargest : end);
}

Result<void> apply_identity_effects(const VerbCtx& c, const CreateLedgerEntryAction& a, std::uint64_t now) {
  auto content = json::parse(
      std::string_view(reinterpret_cast<const char*>(a.content_summary.data()), a.content_summary.size()));
  // A summary that is not a JSON object, or has no text "wallet", is no error: the entry stays
  // recorded and just has no identity effects.
  if (!content || !content->is_object()) return {};
  const json::Value* wallet = content->find("wallet");
  if (!wallet || !wallet->is_string()) return {};
  const std::string& w = wallet->as_string();
  TESMIR_TRY(c.staging.write_now<&state::append_identity_index>(instruments_detail::text_bytes_of(w), a.entry_id));
  if (a.entry_type == LedgerEntryType::IdentityRevoked) {
    const json::Value* type = content->find("revocation_type");
    const std::string reason = type && type->is_string() ? type->as_string() : std::string{};
    // The match is exact. A revocation for another reason is still indexed above but sets no
    // blackout.
    if (reason == "fraud" || reason == "impersonation") {
      const json::Value* y = content->find("blackout_years");
      // A missing or non-u64 figure falls back to 5 years, while an explicit 0 is kept and gives
      // an end equal to revoked_at.
      const std::uint64_t years = y && y->is_u64() ? y->as_u64() : kDefaultBlackoutYears;
      json::Object o;
      o.set("blackout_until", json::Value(blackout_end(now, years)));
      o.set("reason", json::Value(reason));
      o.set("revoked_at", json::Value(now));
      // Sorted keys keep the stored bytes independent of the order of the set calls.
      const std::string text = json::to_string(json::Value(std::move(o)), json::Order::Sorted);
      TESMIR_TRY(c.staging.write_now<&state::put_badge_blackout>(instruments_detail::text_bytes_of(w),
                                                                 instruments_detail::text_bytes_of(text)));
      logger::info("{}Badge blackout set for {} wallet={} blackout_years={}", kLogTarget, reason, w, years);
    }
  }
  const json::Value* display = content->find("display");
  logger::info("{}Identity {} for {} ({})", kLogTarget, wire::enum_name(a.entry_type), w,
               display && display->is_string() ? display->as_string() : std::string("?"));
  return {};
}

Result<void> apply_create_ledger_entry(const VerbCtx& c, const CreateLedgerEntryAction& a) {
  TESMIR_TRY(sender_key_admitted(c, a.author_pubkey));
  TESMIR_TRY(check_author_standing(c, a));
  // The limit counts bytes, not characters; exactly 500 still passes.
  if (a.content_summary.size() > kMaxSummaryBytes) return fail(TesmirError::ContentSummaryTooLarge(kMaxSummaryBytes));
  // Refusing a known id keeps a later action from replacing an entry already written.
  if (TESMIR_TRY(c.view.read<&state::has_ledger_entry>(a.entry_id)))
    return fail(TesmirError::LedgerEntryDuplicate(ErrorText(hex(a.entry_id))));
  const std::uint64_t now = as_record_time(c.site.chain_time);
  records::LedgerEntryRecord e;
  e.entry_id = a.entry_id;
  e.author_pubkey = a.author_pubkey;
  e.mandate_id = a.mandate_id;
  e.promise_id = a.promise_id;
  e.entry_type = std::string(wire::enum_name(a.entry_type));
  e.content_hash = a.content_hash;
  e.content_summary = a.content_summary;
  e.promise_chain_hash = a.promise_chain_hash;
  e.external_ref = a.external_ref;
  e.timestamp = c.site.chain_time;
  TESMIR_TRY(c.staging.write_now<&state::put_ledger_entry>(e));
  if (is_identity(a.entry_type)) TESMIR_TRY(apply_identity_effects(c, a, now));
  logger::info("{}Ledger entry created entry_id={} entry_type={}", kLogTarget, hex(a.entry_id), e.entry_type);
  return {};
}

}  // namespace

VerbRows ledger_entry_bindings() {
  // Static, so the table is built once and outlives the call.
  static const VerbBinding rows[] = {bind<CreateLedgerEntryAction, apply_create_ledger_entry>()};
  return rows;
}

}  // namespace tesmir::engine
