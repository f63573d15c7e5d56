#pragma once
// The native verbs 227-231: the anchor portfolio commands, the native QV deed funding and
// redemption, and the native reference strategy record. Their frame routes each command to
// the work of the family that owns it; the services below are that work as the frame calls
// it. Those of families this node does not carry yet are defined in verb_services.cpp
// and answer that their verb is not available until their family replaces them there.
// Included by the frame, those services and their tests.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "state/engine/verb.hpp"

namespace tesmir {
struct NativeQvDeedFunding;
}
namespace tesmir::records {
struct PostedIntent;
struct PostedPlain;
}  // namespace tesmir::records

namespace tesmir::engine {

using Payload = std::span<const std::uint8_t>;

// Where a 229 goes: against a posted strategy intent, against a posted plain intent, or to
// a deed that names no posting.
enum class FundingRoute : std::uint8_t { Posted, PostedPlain, NotPosted };

// The route and, for a posted one, the posting as decoded and checked against its key.
struct ClassifiedFunding {
  FundingRoute route = FundingRoute::NotPosted;
  std::shared_ptr<const records::PostedIntent> posted;
  std::shared_ptr<const records::PostedPlain> plain;
};

// The posted intents the funding's commitment names under this chain: the strategy posting
// first, then the plain one; a stored posting that does not name itself or this chain is
// refused.
std::expected<ClassifiedFunding, TesmirError> classify_native_qv_funding(const VerbCtx& c, const NativeQvDeedFunding& f);

// Version 1 (false) or 2 (true) of a strategy command's little-endian u16 marker; anything
// else is refused without reading past the marker.
std::expected<bool, TesmirError> strategy_command_version(Payload payload);

// ---- the work of the families that own it
// The anchor strategies: a portfolio command of chain `chain_identity`.
VerbResult apply_anchor_portfolio(const VerbCtx& c, const Id32& chain_identity);
// The deed engine entry and funding: the strategy-deed funding and the funding against a
// posted plain intent, the M4 command of a version-2 record, and the two routing tests.
VerbResult fund_strategy_deed(const VerbCtx& c, const NativeQvDeedFunding& f, const records::PostedIntent& posted);
VerbResult fund_from_posted_plain(const VerbCtx& c, const NativeQvDeedFunding& f, const records::PostedPlain& posted);
VerbResult apply_strategy_command_v2(const VerbCtx& c, Payload payload);
std::expected<bool, TesmirError> names_existing_m4_deed(const state::StateDb& db, Payload payload);
bool is_post_plain_command(Payload payload);
// The native strategy host: a version-1 strategy record.
VerbResult apply_native_strategy_record(const VerbCtx& c, Payload payload);

}  // namespace tesmir::engine
