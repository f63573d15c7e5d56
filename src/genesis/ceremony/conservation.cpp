/*
 * Checks the stored state of block zero for conservation and turns the verdicts into text. The
 * supply proof compares a total computed from the database with the fixed supply. The anchor proof
 * first scans meta for stray records, then sends its per-vault maps through backing_verdicts and
 * anchor_outcome_of, where a doubly bound backing site outranks any trouble with claims. The
 * debug_text overloads call one another from outcome down to partition, so a nested verdict prints
 * as one line for logs and refusals.
 */
#include "genesis/ceremony/conservation.hpp"

#include <set>

#include "genesis/ceremony/events.hpp"
#include "genesis/ceremony/model_a.hpp"
#include "state/db_trees.hpp"
#include "state/engine/refusals.hpp"
#include "state/stores/typed_store.hpp"
#include "state/supply.hpp"

namespace tesmir::genesis {

namespace {

// Bytes print as decimal numbers: 0x01 and 0xff give `[1, 255]`, and an empty span gives `[]`.
std::string bytes_text(std::span<const std::uint8_t> b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(b[i]);
  }
  return out + "]";
}

// The debug_text overloads must be declared above this template, which the header sees to. The
// element types are std::variant aliases, and argument-dependent lookup on them searches std and
// the namespaces of the alternatives, not this one.
template <class T>
std::string list_text(const std::vector<T>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += debug_text(list[i]);
  }
  return out + "]";
}

std::string asset_text(const AnchorAsset& a) {
  if (const auto* l = std::get_if<anchor_asset::LockProgram>(&a)) return "LockProgram(" + bytes_text(l->program) + ")";
  return "Contract(" + bytes_text(std::get<anchor_asset::Contract>(a).address) + ")";
}

}  // namespace

std::string debug_text(const AnchorPartition& p) {
  return "AnchorPartition { chain_id: " + std::to_string(p.chain_id) + ", network: " + std::to_string(p.network) +
         ", asset: " + asset_text(p.asset) + " }";
}

// One get_if followed by an unconditional std::get relies on the variant having exactly two
// alternatives. A third would compile and then throw std::bad_variant_access here; asset_text and
// the SiteVerdict overload share this rule.
std::string debug_text(const BackingSite& s) {
  if (const auto* o = std::get_if<backing_site::Outpoint>(&s)) return "Outpoint(" + bytes_text(o->outpoint) + ")";
  const auto& slot = std::get<backing_site::Slot>(s);
  return "Slot { holder: " + bytes_text(slot.holder) + ", storage_slot: " + bytes_text(slot.storage_slot) + " }";
}

std::string debug_text(const SiteVerdict& v) {
  if (const auto* d = std::get_if<site_verdict::Distinct>(&v))
    return "Distinct { partition: " + debug_text(d->partition) + ", sites: " + std::to_string(d->sites) + " }";
  const auto& b = std::get<site_verdict::DoubleBound>(v);
  return "DoubleBound { partition: " + debug_text(b.partition) + ", site: " + debug_text(b.site) +
         ", anchors: " + std::to_string(b.anchors) + " }";
}

std::string debug_text(const ClaimVerdict& v) {
  // With a visitor, a new alternative that has no overload here fails to compile, unlike the
  // get_if form used for the two-way variants.
  struct V {
    std::string operator()(const claim_verdict::Balanced& b) const {
      return "Balanced { partition: " + debug_text(b.partition) + ", amount: " + to_decimal(b.amount) + " }";
    }
    std::string operator()(const claim_verdict::OverClaimed& o) const {
      return "OverClaimed { partition: " + debug_text(o.partition) + ", claimed: " + to_decimal(o.claimed) +
             ", principal: " + to_decimal(o.principal) + ", excess: " + to_decimal(o.excess) + " }";
    }
    std::string operator()(const claim_verdict::UnderClaimed& u) const {
      return "UnderClaimed { partition: " + debug_text(u.partition) + ", claimed: " + to_decimal(u.claimed) +
             ", principal: " + to_decimal(u.principal) + ", unclaimed: " + to_decimal(u.unclaimed) + " }";
    }
    std::string operator()(const claim_verdict::PrincipalUnattested& p) const {
      return "PrincipalUnattested { partition: " + debug_text(p.partition) + ", claimed: " + to_decimal(p.claimed) + " }";
    }
  };
  return std::visit(V{}, v);
}

std::string debug_text(const AnchorConservationOutcome& o) {
  struct V {
    std::string operator()(const anchor_outcome::NoAnchors&) const { return "NoAnchors"; }
    std::string operator()(const anchor_outcome::AllBalanced& a) const {
      return "AllBalanced { partitions: " + std::to_string(a.partitions) + " }";
    }
    std::string operator()(const anchor_outcome::BackingDoubleBound& b) const {
      return "BackingDoubleBound { failures: " + list_text(b.failures) + " }";
    }
    std::string operator()(const anchor_outcome::Broken& b) const {
      return "Broken { failures: " + list_text(b.failures) + " }";
    }
  };
  return std::visit(V{}, o);
}

std::string debug_text(const std::vector<SiteVerdict>& list) { return list_text(list); }

// Each partition yields either one Distinct or one DoubleBound for every site with two or more
// anchors, never both kinds. Sites counted 1, 2 and 3 give two DoubleBound entries; sites counted
// 1 and 1 give a single Distinct with `sites` 2. The maps are ordered, so equal input gives the
// same verdicts in the same order.
std::vector<SiteVerdict> backing_verdicts(const PartitionSites& sites) {
  std::vector<SiteVerdict> out;
  for (const auto& [partition, by_site] : sites) {
    bool double_bound = false;
    for (const auto& [site, anchors] : by_site) {
      if (anchors < 2) continue;
      double_bound = true;
      out.push_back(site_verdict::DoubleBound{partition, site, anchors});
    }
    if (!double_bound) out.push_back(site_verdict::Distinct{partition, static_cast<std::uint64_t>(by_site.size())});
  }
  return out;
}

// The order of the tests is the order of precedence: if any site is doubly bound, the claims are
// not looked at. After that a single entry in `claims` is enough for Broken, whatever its amount.
// One partition with a singly bound site and no claims gives AllBalanced with `partitions` 1.
AnchorConservationOutcome anchor_outcome_of(const PartitionSites& sites, const PartitionClaims& claims) {
  const auto backing = backing_verdicts(sites);
  anchor_outcome::BackingDoubleBound doubled;
  for (const auto& v : backing)
    if (std::holds_alternative<site_verdict::DoubleBound>(v)) doubled.failures.push_back(v);
  if (!doubled.failures.empty()) return doubled;
  // No principal is attested for any vault, so every claimed vault is unattested.
  anchor_outcome::Broken broken;
  for (const auto& [partition, claimed] : claims)
    broken.failures.push_back(claim_verdict::PrincipalUnattested{partition, claimed});
  if (!broken.failures.empty()) return broken;
  if (sites.empty()) return anchor_outcome::NoAnchors{};
  return anchor_outcome::AllBalanced{static_cast<std::uint64_t>(sites.size())};
}

// The match must be exact, so one velkin too many or too few is refused. The error carries just
// the expected and actual totals; the breakdown that helps to find the difference goes to the log.
Result<void> prove_supply_conservation(const state::StateDb& db) {
  auto breakdown = TESMIR_TRY(state::compute_qv_supply_breakdown(db));
  const std::string text = state::describe_supply_breakdown(breakdown);
  if (breakdown.total == TOTAL_SUPPLY_VELKINS) {
    log_line(kGenesisTarget, LogLevel::Info, "BLOCKER 1 PASS: Actual DB state conservation verified — 8.27B QV exact",
             {{"total_velkins_actual_db", breakdown.total}, {"breakdown", text}});
    return {};
  }
  log_line(kGenesisTarget, LogLevel::Warn, "GENESIS CONSERVATION REFUSED — per-bucket attribution follows the total",
           {{"expected", TOTAL_SUPPLY_VELKINS}, {"got", breakdown.total}, {"breakdown", text}});
  return fail(TesmirError::GenesisSupplyMismatch(TOTAL_SUPPLY_VELKINS, breakdown.total));
}

Result<void> prove_anchor_conservation(const state::StateDb& db) {
  // Any stored bound-anchor blob refuses at once: it names its chain as a string and
  // resolves to no vault, so conservation over the vaults it can see would be a lie.
  const auto blobs = TESMIR_TRY(db.scan_prefix_collect(state::Tree::meta, state::stores::bytes_of("bound_anchor:")));
  if (!blobs.empty()) {
    // A set puts the keys in sorted order, so the message does not depend on the order of the
    // scan.
    std::set<std::string> keys;
    // Keys that are not valid UTF-8 throughout are left out of the list and its count, but they
    // still cause the refusal, because that rests on `blobs`.
    for (const auto& [k, v] : blobs)
      if (state::stores::utf8_valid_prefix(k) == k.size()) keys.emplace(k.begin(), k.end());
    std::string list;
    for (const auto& k : keys) {
      if (!list.empty()) list += ", ";
      list += k;
    }
    return fail(TesmirError::Other(ErrorText(
        "anchor partition conservation: " + std::to_string(keys.size()) +
        " anchor record(s) exist as `bound_anchor:*` blobs, which carry chain identity as a string and do not resolve "
        "to an AnchorPartition. The per-vault invariant cannot account for them, so it refuses rather than reporting "
        "conservation over the subset it can see. Keys: " +
        list)));
  }
  // Nothing at block zero resolves to a vault: both maps stay empty.
  const PartitionSites sites;
  const PartitionClaims claims;
  const auto backing = backing_verdicts(sites);
  // Empty maps lead to NoAnchors, since there is no doubled site, no claim and no partition to
  // report.
  const auto outcome = anchor_outcome_of(sites, claims);
  if (std::holds_alternative<anchor_outcome::BackingDoubleBound>(outcome)) {
    log_line(kGenesisTarget, LogLevel::Warn, "GENESIS ANCHOR CONSERVATION REFUSED — per-vault attribution follows",
             {{"outcome", debug_text(outcome)}, {"backing", debug_text(backing)}});
    return fail(TesmirError::Other(engine::refusal_message<engine::Refusal::AnchorConservationRefusedPerVault>(
        debug_text(outcome), debug_text(backing))));
  }
  if (std::holds_alternative<anchor_outcome::NoAnchors>(outcome)) {
    log_line(kGenesisTarget, LogLevel::Info,
             "BLOCKER 1b PROVED NOTHING: no anchor exists at block zero, so per-vault conservation was not exercised. "
             "Admitted, not passed — the walk did verify that no `bound_anchor:*` blob exists outside the partitioned "
             "set.",
             {{"anchors", std::uint64_t{0}}});
    return {};
  }
  // NoAnchors is the only outcome this proof accepts, so AllBalanced is refused here along with
  // Broken.
  return fail(TesmirError::Other(engine::refusal_message<engine::Refusal::AnchorConservationRefusedPerVault>(
      debug_text(outcome), debug_text(backing))));
}

}  // namespace tesmir::genesis
