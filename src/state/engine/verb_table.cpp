#include "state/engine/verb_table.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "state/engine/breaker_memo.hpp"
#include "state/engine/gates.hpp"

namespace tesmir::engine {

static_assert(BreakerMemo::kOrdinals == ACTION_COUNT);

#define TESMIR_FAMILY(name) VerbRows name##_bindings();
#include "state/engine/families.inc"
#undef TESMIR_FAMILY

// The ordinal of every payload type, for the families' bind rows.
template <class A>
std::uint32_t payload_ordinal() {
  return verb_tag_v<A>;
}
#define TESMIR_PAYLOAD_ORDINAL(T, Name) template std::uint32_t payload_ordinal<T>();
TESMIR_ACTION_PAYLOADS(TESMIR_PAYLOAD_ORDINAL)
#undef TESMIR_PAYLOAD_ORDINAL

std::uint32_t action_ordinal(const Action& action) { return action.tag(); }
std::string_view action_verb_name(const Action& action) { return action.verb_name(); }

namespace {

// Which family owns each ordinal's handler. A family built on this node binds its ordinals
// through its list in kBuiltFamilies; the others answer "not available" until they are.
constexpr VerbFamilySpan kFamilies[] = {
    {"transfer", "0"},
    {"reserved ordinals and delegated native verbs", "210-223,225-226,232-234"},
    {"deposits, savings and staged vaults", "30-31,77-80,119-120"},
    {"scheduled promises and agent authority", "19-21,139,187-188"},
    {"verifier bonds", "18,179-180"},
    {"faucets and active-set distribution", "111-116"},
    {"verifier accreditation and scoped attestation", "199-200,203"},
    {"loan offers, declines and withdrawals", "41,43-44"},
    {"loan acceptance and disbursement", "42"},
    {"loan rescission", "56-57"},
    {"loan payer updates and lender memos", "45,51"},
    {"loan defaults and reinstatement", "46-47"},
    {"loan write-off and charge-off", "48,87"},
    {"loan payoff, completion and exit", "49-50,54"},
    {"loan forbearance and servicers", "140-142"},
    {"refused loan and credit verbs", "52-53,55,58-65,88-91"},
    {"time-lock creation", "1"},
    {"time-lock claim, cancel, reclaim and extension", "2,4,16-17,86"},
    {"time-lock sale and purchase", "3,184"},
    {"claims protocol", "5-9,143-145"},
    {"friendly loans", "81-85"},
    {"credit lines and invoices", "24-29,40"},
    {"relic minting", "93"},
    {"relic transfer offers and issuer approval", "135-137,155"},
    {"relic melting, revocation, keeper vows and denominations", "138,153,172,208"},
    {"relic market and refused relic verbs", "151-152,154,156-167,174-178,181"},
    {"bound anchor creation and resharing", "96-97"},
    {"bound anchor release and transfer", "98,209"},
    {"grants and binding offers", "100-110"},
    {"wallet groups and membership", "35-39,192-193"},
    {"governance parameter updates", "148"},
    {"governance verbs", "149-150,168,173,201-202,204-205,207,224"},
    {"halt orders and resume checkpoints", "185-186"},
    {"conditional payments", "32-33,74-76"},
    {"authority grants and obligations", "66-73"},
    {"claim providers, schemas and oracle prices", "10-15"},
    {"receive policy and spend lock", "99,130"},
    {"account settings, operator enrolment, Protected Send and ledger entries", "34,127-129,146-147,182"},
    {"dormancy and succession", "117-118"},
    {"inheritance directives", "124-126,183"},
    {"sign of life and guardians", "169-171"},
    {"unclaimed property and spend capability", "194-197"},
    {"value offers", "121-123"},
    {"open and waterfall offers", "131-134"},
    {"bilateral contracts", "189-191"},
    {"executor withdrawals", "22-23"},
    {"child chains and namespaces", "92,94-95,198,206"},
    {"native verbs", "227-231"},
};

using BindingsFn = VerbRows (*)();

// The families whose handlers this node carries (families.inc).
constexpr BindingsFn kBuiltFamilies[] = {
#define TESMIR_FAMILY(name) &name##_bindings,
#include "state/engine/families.inc"
#undef TESMIR_FAMILY
};

[[noreturn]] void table_fault(const std::string& what) {
  std::fprintf(stderr, "FATAL: verb table: %s\n", what.c_str());
  std::abort();
}

std::uint32_t parse_ordinal(std::string_view s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || v >= ACTION_COUNT)
    table_fault(fmt::format("bad ordinal '{}'", s));
  return v;
}

// Calls f for each ordinal of a range list such as "30-31,77-80".
template <class F>
void for_each_ordinal(std::string_view list, F&& f) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    const auto dash = item.find('-');
    const std::uint32_t lo = parse_ordinal(item.substr(0, dash));
    const std::uint32_t hi = dash == std::string_view::npos ? lo : parse_ordinal(item.substr(dash + 1));
    for (std::uint32_t o = lo; o <= hi; ++o) f(o);
  }
}

VerbTable build_table() {
  VerbTable t{};
  for (std::uint32_t o = 0; o < ACTION_COUNT; ++o) {
    VerbRow& row = t[o];
    row.name = ACTION_VERB_NAMES[o];
    if (is_breaker_exempt_name(row.name)) row.flags |= kBreakerExempt;
    if (admitted_at_genesis_core(o)) row.flags |= kAllowlisted;
    if (lock_transition_bit(o) || o == verb_tag_v<BoundAnchorRelease>) row.flags |= kLockGated;
    if (is_retired_family_verb(row.name)) row.flags |= kRetiredFamily;
  }
  for (std::uint32_t o : EXT_CHECKED_ORDINALS) t[o].flags |= kExtChecked;
  for (const auto& fam : kFamilies)
    for_each_ordinal(fam.ordinals, [&](std::uint32_t o) {
      if (!t[o].family.empty()) table_fault(fmt::format("ordinal {} owned twice", o));
      t[o].family = fam.family;
    });
  for (std::uint32_t o = 0; o < ACTION_COUNT; ++o)
    if (t[o].family.empty()) table_fault(fmt::format("ordinal {} has no family", o));
  for (BindingsFn fam : kBuiltFamilies)
    for (const VerbBinding& b : fam()) {
      if (b.ordinal >= ACTION_COUNT || !b.handler) table_fault(fmt::format("bad binding for ordinal {}", b.ordinal));
      if (t[b.ordinal].handler) table_fault(fmt::format("ordinal {} bound twice", b.ordinal));
      t[b.ordinal].handler = b.handler;
    }
  return t;
}

}  // namespace

const VerbTable& verb_table() {
  static const VerbTable table = build_table();
  return table;
}

std::span<const VerbFamilySpan> verb_families() { return kFamilies; }

TesmirError verb_not_available(std::string_view verb) {
  return TesmirError::FeatureNotActive(ErrorText(fmt::format("{} is not available on this node yet", verb)));
}

}  // namespace tesmir::engine
