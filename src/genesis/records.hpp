#pragma once
// The small structured records a genesis manifest carries: the role accounts, groups and
// relics the ceremony creates, the customer allocations and preserved time-locks carried
// into block zero, and the anchor allow-list. Each reads from a parsed JSON value as an
// object (members by name, unknown members skipped, missing ones refused in declaration
// order) or as an array of its fields in declaration order; every refusal is one text
// naming neither the member nor a position, because operators see these texts verbatim.
//
// The authority of a genesis account and the asset of an allow-list entry have their own
// JSON forms (a "kind"-tagged object, lower-case hexadecimal text), so the typed mapping
// is told about them here, before any record that holds them is read.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/actions/authority.hpp"
#include "core/anchor_entry_codec.hpp"
#include "core/json/codec.hpp"
#include "core/reserved_slots.hpp"
#include "core/types.hpp"

namespace tesmir::genesis {

using AnchorAllowlistEntry = governable_sets::AnchorAllowlistEntry;

// A group created at genesis.
struct GenesisGroup {
  std::string name;
  bool dissolvable = false;
  TESMIR_FIELDS(GenesisGroup, name, dissolvable)
};

// A relic minted at genesis and the genesis account (by name) that holds it.
struct GenesisRelic {
  std::string name;
  std::string holder_account;
  TESMIR_FIELDS(GenesisRelic, name, holder_account)
};

// Who controls a genesis account: the public key held by a named key field of the
// parameters ("manifest_key"), or a named genesis group ("genesis_group"). Names are kept
// as written; whether they resolve is the ceremony's business.
struct GenesisAccountAuthority {
  enum class Kind : std::uint8_t { ManifestKey, GenesisGroup };
  Kind kind = Kind::ManifestKey;
  std::string name;  // the key field's name, or the group's name
  friend bool operator==(const GenesisAccountAuthority&, const GenesisAccountAuthority&) = default;
};

struct GenesisAccount {
  std::string name;
  GenesisAccountAuthority authority;
  TESMIR_FIELDS(GenesisAccount, name, authority)
};

// An account carried into the genesis state. The id stays text here; it is decoded, and
// the policy validated, where the allocation is applied.
struct CustomerAllocation {
  std::string account_id;
  std::uint64_t balance_velkins = 0;
  AuthPolicy auth_policy;
  TESMIR_FIELDS(CustomerAllocation, account_id, balance_velkins, auth_policy)
};

// A time-lock carried into the genesis state.
struct PreservedTimelock {
  std::string sender;
  std::string recipient;
  std::uint64_t amount_velkins = 0;
  std::int64_t unlock_at = 0;
  std::string memo;
  TESMIR_FIELDS(PreservedTimelock, sender, recipient, amount_velkins, unlock_at, memo)
};

// The two sealed allow-list rows, in their sealed order: Litecoin then Bitcoin main
// network, UTXO binding, native coin. They are both the compiled default of the list and
// the rows a supplied manifest is held to.
std::vector<AnchorAllowlistEntry> sealed_anchor_allowlist();

// "AnchorAllowlistEntry { chain_id: 2, network: 1, binding_scheme: 1, asset: [] }".
std::string debug_string(const AnchorAllowlistEntry& e);

// The allow-list row's JSON form lives with the row itself; the validation reads rows one
// by one through it.
using governable_sets::read_anchor_asset;
using governable_sets::read_anchor_entry;

}  // namespace tesmir::genesis

namespace tesmir::json {

template <>
struct Codec<genesis::GenesisAccountAuthority> {
  static bool from_value(ValueContext& cx, const Value& v, genesis::GenesisAccountAuthority& out);
  static void write(Writer& w, const genesis::GenesisAccountAuthority& v);
};

}  // namespace tesmir::json
