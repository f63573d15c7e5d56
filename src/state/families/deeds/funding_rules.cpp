/*
 * Judges a funding intent as a chain of guard clauses, each returning a refusal with its own text,
 * so the order of the clauses decides which message a caller sees when several rules are broken.
 * No state is shared: the checks take the records by const reference and return either nothing or
 * the refusal. validate_funding_intent drives the chain, and check_terms receives the mandate as
 * well because some limits on the terms depend on it. validate_custody runs in the middle of
 * check_terms and can also be called alone. Mandate refusals are built with v2_error and the rest
 * with m4_error, so the prefix shows which stage refused.
 */
#include "state/families/deeds/funding_rules.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "state/families/deeds/deed_helpers.hpp"
#include "state/stores/deeds/state_keys.hpp"

namespace tesmir::state::deeds {
namespace {

using records::ExecutionTerms;
using records::FundingIntent;
using records::MandateV2;

// An all-zero value counts as "not set" in these rules, so identities, hashes and addresses pass
// through here before they are accepted. One non-zero byte is enough to make the result false.
template <std::size_t N>
bool all_zero_bytes(const std::array<std::uint8_t, N>& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}
bool all_zero_bytes(const AccountId& a) { return all_zero_bytes(a.bytes); }

// The Unicode White_Space code points, which trimming removes.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
// The code point a UTF-8 sequence starts with at `p` (a cut sequence reads as zeros).
char32_t code_point_at(const std::string& s, std::size_t p) {
  // Bytes go through unsigned char first, since a plain char may be signed and a byte such as 0xE3
  // would otherwise widen to a huge code point. Reading past the end yields 0, so the caller needs
  // no length check.
  const auto b = [&](std::size_t i) { return i < s.size() ? static_cast<char32_t>(static_cast<unsigned char>(s[i])) : 0; };
  const char32_t lead = b(p);
  if (lead < 0x80) return lead;
  if (lead < 0xE0) return ((lead & 0x1F) << 6) | (b(p + 1) & 0x3F);
  // Worked example: the bytes E3 80 80 give (0x3 << 12) | 0 | 0 = 0x3000, the ideographic space,
  // which is_white_space recognises.
  if (lead < 0xF0) return ((lead & 0x0F) << 12) | ((b(p + 1) & 0x3F) << 6) | (b(p + 2) & 0x3F);
  return ((lead & 0x07) << 18) | ((b(p + 1) & 0x3F) << 12) | ((b(p + 2) & 0x3F) << 6) | (b(p + 3) & 0x3F);
}
// Whether a UTF-8 text begins or ends with white space.
bool untrimmed(const std::string& s) {
  if (s.empty()) return false;
  // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character. For a
  // text ending in C2 A0 it moves from A0 to C2, which decodes to 0xA0, a no-break space; testing
  // the final byte alone would not be a test of the character.
  std::size_t last = s.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
  return is_white_space(code_point_at(s, 0)) || is_white_space(code_point_at(s, last));
}

// Two codes of 1 to 16 bytes of A-Z0-9 that differ.
bool orientation_is_valid(const records::Orientation& o) {
  // The ranges are spelled out so the answer does not depend on the locale. "AB1" with "AB2"
  // passes, while "ab1", an empty code or two equal codes fail.
  auto code = [](const std::string& s) {
    return !s.empty() && s.size() <= 16 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
  };
  return code(o.base) && code(o.quote) && o.base != o.quote;
}

Result<void> check_mandate(const MandateV2& m) {
  auto refuse = [](std::string text) { return fail(v2_error(std::move(text))); };
  // The count is bounded first because the pairwise search and the index checks below are all
  // measured against n.
  const std::size_t n = m.sources.size();
  if (n < 1 || n > 4) return refuse(fmt::format("a mandate elects 1..={} sources, got {}", 4, n));
  // Compares each pair once, at most six pairs for four sources. Entry and publisher must both
  // match to count as a repeat, so one publisher may appear with different entries.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (m.sources[i].entry == m.sources[j].entry && m.sources[i].publisher == m.sources[j].publisher)
        return refuse("a source is elected twice");
  if (m.strategy_source >= n || m.valuation_pair.first >= n || m.valuation_pair.second >= n)
    return refuse("strategy_source and valuation_pair must index the sources");
  // Both indices are below n by now, so with a single source they could only be 0 and 0. A mandate
  // that passes this line therefore has at least two sources.
  if (m.valuation_pair.first == m.valuation_pair.second) return refuse("the valuation pair must be two distinct sources");
  const auto& rsi = std::get<records::mandate_strategy::Rsi14Simple>(m.strategy);
  // The two bounds and the strict order together give 10 <= buy_at < sell_at <= 90. For example 30
  // and 70 pass, while 50 and 50 are refused because the two signals would meet at one value.
  if (rsi.sell_at > 90 || rsi.buy_at < 10 || rsi.buy_at >= rsi.sell_at)
    return refuse(fmt::format("RSI thresholds must satisfy {} <= buy_at < sell_at <= {}", 10, 90));
  if (m.fill_ceiling_bps < 1 || m.fill_ceiling_bps > 10000 || m.investable_bps < 1 || m.investable_bps > 10000)
    return refuse("fill_ceiling_bps and investable_bps must be 1..=10000");
  if (!m.one_fill_per_sample) return refuse("one_fill_per_sample must be true");
  if (m.max_fills_per_30d < 1 || m.max_fills_per_30d > 64) return refuse(fmt::format("max_fills_per_30d must be 1..={}", 64));
  // The upper bound equals 64 * 10000, the largest fill count allowed above times 10000 bps.
  if (m.turnover_cap_bps_per_30d < 1 || m.turnover_cap_bps_per_30d > 640000)
    return refuse("turnover_cap_bps_per_30d is out of range");
  if (m.data_budget_velkins_per_year != 0)
    return refuse("data_budget_velkins_per_year must be 0: v2 defines no data purchase");
  if (m.obs_tolerance_bps > 10000 || m.reentry_allowance_bps > 10000)
    return refuse("obs_tolerance_bps and reentry_allowance_bps are at most 10000");
  constexpr std::uint32_t kShellMax = 100000;
  // max_shelter_slots is held between shelter_min_slots and kShellMax, so the longest shelter can
  // never be shorter than the shortest. reentry_slots has an upper bound only, so 0 is accepted
  // there.
  if (m.shelter_min_slots < 1 || m.shelter_min_slots > kShellMax || m.observe_min_valid_slots < 14 ||
      m.observe_min_valid_slots > kShellMax || m.reentry_slots > kShellMax || m.backoff_mult < 1 ||
      m.max_shelter_slots < m.shelter_min_slots || m.max_shelter_slots > kShellMax || m.max_shelters_then_silent < 1)
    return refuse(
        "shell terms: shelter_min >= 1, observe_min >= 14, backoff_mult >= 1, max_shelter_slots >= shelter_min, "
        "max_shelters_then_silent >= 1, all <= 100000");
  if (m.ratchet.size() > 4) return refuse(fmt::format("at most {} ratchet rows", 4));
  // Each row is checked for its own range and then against the row before it, which is enough to
  // order the whole list. Drawdowns 500, 1000 with allowances 8000, 8000 pass, since an allowance
  // may stay level; drawdowns 500, 500 are refused. An empty ratchet skips the loop and is valid.
  for (std::size_t i = 0; i < m.ratchet.size(); ++i) {
    const auto& row = m.ratchet[i];
    if (row.drawdown_bps < 1 || row.drawdown_bps > 10000 || row.allowance_bps > 10000)
      return refuse("a ratchet row is out of range");
    if (i > 0 && (row.drawdown_bps <= m.ratchet[i - 1].drawdown_bps || row.allowance_bps > m.ratchet[i - 1].allowance_bps))
      return refuse("ratchet drawdowns must strictly increase and allowances never rise");
  }
  if (all_zero_bytes(m.disclosure_hash)) return refuse("the disclosure hash cannot be zero");
  if (all_zero_bytes(m.chain_domain) || all_zero_bytes(m.grantor) || all_zero_bytes(m.beneficiary)) return refuse("zero identity");
  return {};
}

Result<void> check_terms(const MandateV2& m, const ExecutionTerms& t) {
  auto refuse = [](std::string text) { return fail(m4_error(std::move(text))); };
  // Tested before equality, so two unset accounts are reported as zero and not as identical.
  if (all_zero_bytes(t.executor) || all_zero_bytes(t.watcher)) return refuse("executor and watcher must be non-zero accounts");
  if (t.executor == t.watcher) return refuse("the executor and the watcher must be two distinct accounts (A3)");
  if (t.attestors.size() > kDeedMaxAttestors) return refuse(fmt::format("at most {} attestors", kDeedMaxAttestors));
  for (std::size_t i = 0; i < t.attestors.size(); ++i) {
    const AccountId& a = t.attestors[i];
    // Searches only the attestors ahead of position i, so an account does not match itself and a
    // repeat is caught at its second appearance. The list length was bounded just above, which
    // keeps this quadratic scan small.
    const bool repeated = std::find(t.attestors.begin(), t.attestors.begin() + static_cast<std::ptrdiff_t>(i), a) !=
                          t.attestors.begin() + static_cast<std::ptrdiff_t>(i);
    if (all_zero_bytes(a) || a == t.executor || a == t.watcher || repeated)
      return refuse("attestors are distinct non-zero accounts, neither the executor nor the watcher");
  }
  // The second half compares two booleans: a zero threshold and an empty list must occur together.
  // Three attestors accept thresholds 1 to 3; three with 0, or none with 1, are refused.
  if (t.attestor_threshold > t.attestors.size() || (t.attestor_threshold == 0) != t.attestors.empty())
    return refuse("attestor_threshold is 1..=attestors when attestors are named, and 0 when none are");
  if (t.denom_decimals > 18 || t.asset_decimals > 18) return refuse(fmt::format("unit decimals are at most {}", 18));
  if (t.reference_corpus == 0) return refuse("the reference corpus must be positive");
  // The bound is strict here, unlike the other bps limits, so a spread of the full 10000 is
  // refused.
  if (t.max_spread_bps >= 10000) return refuse("max_spread_bps must be below 10000");
  if (m.beneficiary == t.executor || m.beneficiary == t.watcher)
    return refuse("the beneficiary signs nothing, ever: it cannot be executor or watcher");
  if (all_zero_bytes(t.receiver_keys))
    return refuse("receiver_keys pins the receiver's descriptor record; zero names none (df Q3)");
  if (!orientation_is_valid(t.orientation))
    return refuse("the orientation names two distinct codes of 1..=16 bytes of A-Z0-9");
  if (t.close_allowance_bps > 10000) return refuse("close_allowance_bps is 0..=10000 (0: none)");
  if (t.close_window_secs < 1 || t.close_window_secs > kDeedMaxCloseWindowSecs)
    return refuse(
        fmt::format("close_window_secs is 1..={} (at most half the one-day grace)", kDeedMaxCloseWindowSecs));
  if (t.min_trade_denom < 3300 || t.min_trade_asset < 1)
    return refuse(fmt::format("the minimum trade is at least {} DENOM units (dust) and 1 holdable unit (DR-06)", 3300));
  // The tag is optional, and an absent one passes. When present, its length is counted in bytes,
  // so characters outside ASCII use up the 64 faster, and untrimmed looks only at its two ends,
  // leaving inner spaces allowed.
  if (t.beneficiary_tag) {
    const std::string& tag = *t.beneficiary_tag;
    if (tag.empty() || tag.size() > 64 || untrimmed(tag))
      return refuse(fmt::format("beneficiary_tag is 1..={} bytes, trimmed", 64));
  }
  if (t.evm_chain_id == 0 || t.evidence_profile == 0) return refuse("evm_chain_id and evidence_profile are non-zero");
  // The custody refusal is passed on unchanged, and it takes precedence over the corpus, budget
  // and attempt limits below.
  if (auto ok = validate_custody(t); !ok) return ok;
  if (t.corpus_min_confirmations < 1 || t.corpus_min_confirmations > 1000)
    return refuse(fmt::format("corpus_min_confirmations is 1..={}", 1000));
  if (t.corpus_window_secs < 3600 || t.corpus_window_secs > 2592000)
    return refuse(fmt::format("corpus_window_secs is {}..={}", 3600, 2592000));
  if (t.close_budget_secs < 300 || t.close_budget_secs > 86400)
    return refuse(fmt::format("close_budget_secs is {}..={}", 300, 86400));
  // Ties the terms to the mandate: with max_fills_per_30d at 20, the attempts may be 20 to 256.
  // check_mandate has already capped the fills at 64, so this range is never empty when it has run
  // first.
  if (t.max_buy_attempts_per_30d < m.max_fills_per_30d || t.max_buy_attempts_per_30d > 256)
    return refuse(fmt::format("max_buy_attempts_per_30d is max_fills_per_30d..={} (DR-19)", 256));
  return {};
}

}  // namespace

TesmirError v2_error(std::string text) { return TesmirError::Other("native reference v2: " + text); }
TesmirError m4_error(std::string text) { return TesmirError::Other("native reference M4: " + text); }

Result<void> validate_custody(const ExecutionTerms& terms) {
  const auto& c = terms.custody;
  auto refuse = [](std::string text) { return fail(m4_error(std::move(text))); };
  // The range 0x21 to 0x7E leaves out the space and control characters as well as bytes above
  // ASCII. all_of is true for an empty text, which is why emptiness is tested separately below.
  const bool printable = std::all_of(c.vault_profile.begin(), c.vault_profile.end(), [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return b >= 0x21 && b <= 0x7E;
  });
  if (c.vault_profile.empty() || c.vault_profile.size() > 64 || !printable)
    return refuse(fmt::format("vault_profile is 1..={} printable ASCII bytes", 64));
  if (!engine::deeds::detail::compressed_point(c.executor_ltc_pubkey) ||
      !engine::deeds::detail::compressed_point(c.watcher_ltc_pubkey))
    return refuse("a custodian's Litecoin key must be a valid 33-byte compressed secp256k1 point");
  // Compared after both keys are known to be valid points; a point has one compressed encoding, so
  // different bytes mean different points.
  if (c.executor_ltc_pubkey == c.watcher_ltc_pubkey) return refuse("the two custodians' Litecoin keys must differ");
  for (const auto* a : {&c.executor_evm, &c.watcher_evm, &c.desk_evm, &c.usdc, &c.claim, &c.deed_vault_factory})
    if (all_zero_bytes(*a)) return refuse("the custody's EVM addresses are non-zero");
  return {};
}

Result<void> validate_funding_intent(const FundingIntent& intent) {
  // The mandate goes first because check_terms uses its fill limit and beneficiary as already
  // checked values.
  if (auto ok = check_mandate(intent.mandate); !ok) return ok;
  if (auto ok = check_terms(intent.mandate, intent.terms); !ok) return ok;
  auto refuse = [](std::string text) { return fail(m4_error(std::move(text))); };
  if (intent.principal_velkins == 0) return refuse("the 229 principal must be positive");
  if (intent.initial_fee_reserve_velkins == 0) return refuse("a strategy deed is funded with a fee reserve (Q4)");
  // Subtracting from the maximum avoids computing a sum that could wrap around. Scaled down to 8
  // bits with a reserve of 10, the limit is 255 - 10 = 245: a principal of 245 passes and 246 is
  // refused. Code that adds the two amounts later relies on this.
  if (intent.principal_velkins > ~u128{0} - intent.initial_fee_reserve_velkins)
    return refuse("principal plus fee reserve overflows");
  return {};
}

}  // namespace tesmir::state::deeds
