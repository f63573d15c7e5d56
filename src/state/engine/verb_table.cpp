/*
 * Builds the table that gives each action ordinal its name, gate flags, owning family and handler,
 * once, on the first call of verb_table(). The generic columns are filled first, from the ordinal
 * and its verb name; then each family listed in families.inc claims its ordinals, bound or
 * unbuilt. A last pass requires an owner for every ordinal. Any inconsistency prints a message and
 * aborts the process, so no caller receives a partial table.
 */
#include "state/engine/verb_table.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "state/engine/breaker_memo.hpp"
#include "state/engine/family_table.hpp"
#include "state/engine/gates.hpp"

namespace tesmir::engine {

static_assert(BreakerMemo::kOrdinals == ACTION_COUNT);

// The ordinal of every payload type, for the families' bind rows.
template <class A>
std::uint32_t payload_ordinal() {
  return verb_tag_v<A>;
}
// The header only declares the template, so each payload type is instantiated here; a bind of a
// type outside this list would fail to link.
#define TESMIR_PAYLOAD_ORDINAL(T, Name) template std::uint32_t payload_ordinal<T>();
TESMIR_ACTION_PAYLOADS(TESMIR_PAYLOAD_ORDINAL)
#undef TESMIR_PAYLOAD_ORDINAL

std::uint32_t action_ordinal(const Action& action) { return action.tag(); }
std::string_view action_verb_name(const Action& action) { return action.verb_name(); }

namespace {

constexpr FamilyEntry kFamilies[] = {
#define TESMIR_FAMILY(name) {#name, &name##_family},
#include "state/engine/families.inc"
#undef TESMIR_FAMILY
};

[[noreturn]] void verb_table_fault(const std::string& what) {
  std::fprintf(stderr, "FATAL: verb table: %s\n", what.c_str());
  std::abort();
}

std::uint32_t parse_ordinal(std::string_view s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end-pointer test refuses trailing text: "12x" parses as 12 but stops at the x. An empty
  // item fails too, and the bound lets callers index the table with the result.
  if (ec != std::errc{} || p != s.data() + s.size() || v >= ACTION_COUNT)
    verb_table_fault(fmt::format("bad ordinal '{}'", s));
  return v;
}

// Calls f for each ordinal of a range list such as "30-31,77-80".
template <class F>
void for_each_ordinal(std::string_view list, F&& f) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    // With "30-31,77-80" the first pass takes 30 to 31 and leaves "77-80"; the second finds no
    // comma and empties the list, which ends the loop.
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
  // An ordinal belongs to the family that binds it, or that names it as not built yet.
  for (const FamilyEntry& fam : kFamilies) {
    const FamilyTable table = fam.table();
    // The family name doubles as the claimed mark, so an ordinal both bound and listed as unbuilt,
    // or repeated within one family, is also fatal.
    const auto own = [&](std::uint32_t o) {
      if (!t[o].family.empty()) verb_table_fault(fmt::format("ordinal {} owned twice", o));
      t[o].family = fam.name;
    };
    for (const VerbRows& rows : table.verbs)
      for (const VerbBinding& b : rows) {
        // The range test must come before own, which indexes the table unchecked.
        if (b.ordinal >= ACTION_COUNT || !b.handler) verb_table_fault(fmt::format("bad binding for ordinal {}", b.ordinal));
        own(b.ordinal);
        t[b.ordinal].handler = b.handler;
      }
    // Unbuilt ordinals gain an owner here but no handler.
    for_each_ordinal(table.unbuilt, own);
  }
  for (std::uint32_t o = 0; o < ACTION_COUNT; ++o)
    if (t[o].family.empty()) verb_table_fault(fmt::format("ordinal {} has no family", o));
  return t;
}

}  // namespace

const VerbTable& verb_table() {
  static const VerbTable table = build_table();
  return table;
}

std::span<const FamilyEntry> verb_families() { return kFamilies; }

TesmirError verb_not_available(std::string_view verb) {
  return TesmirError::FeatureNotActive(ErrorText(fmt::format("{} is not available on this node yet", verb)));
}

}  // namespace tesmir::engine
