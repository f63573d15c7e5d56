#pragma once
// The Commons tests' world: the governance world with a proposer that can pay the bond,
// builders of the proposal, ballot and withdrawal actions, and readers of the stored
// proposal. The roll of a proposal is written in a committed bracket of its own where a test
// needs voters (nothing on this chain can put a person on it).
#include <algorithm>
#include <string>
#include <vector>

#include "core/actions/governance.hpp"
#include "crypto/encoding.hpp"
#include "state/engine/governance_fixture.hpp"
#include "state/records/governance/commons.hpp"
#include "state/stores/governance/authority_schedules.hpp"
#include "state/stores/governance/commons.hpp"
#include "state/supply.hpp"

namespace tesmir::engine::testing {

inline constexpr u128 kBond = records::GOVERNANCE_PROPOSAL_BOND_VELKINS;
inline constexpr Timestamp kWeek = 604'800;

inline std::uint16_t ordinal_of(std::string_view verb) {
  for (std::size_t i = 0; i < ACTION_VERB_NAMES.size(); ++i)
    if (ACTION_VERB_NAMES[i] == verb) return static_cast<std::uint16_t>(i);
  ADD_FAILURE() << "no verb " << verb;
  return 0;
}

inline Bytes32 pid(std::uint8_t b) {
  Bytes32 id{};
  id.fill(b);
  return id;
}

inline Action open_action(const DevKey& by, const Bytes32& id, Timestamp opens, Timestamp closes,
                          GovernanceEffect effect = governance_effect::Advisory{}) {
  GovernanceProposalOpen o;
  o.proposal_id = id;
  o.proposer = by.id;
  o.effect = std::move(effect);
  o.voting_opens_at = opens;
  o.voting_closes_at = closes;
  o.rationale_hash = pid(0x5a);
  return Action(std::move(o));
}

inline Action ballot_action(const DevKey& by, const Bytes32& id, const Bytes32& attestation, BallotChoice choice) {
  GovernanceBallotCast b;
  b.proposal_id = id;
  b.voter = by.id;
  b.attestation_id = attestation;
  b.choice = choice;
  return Action(std::move(b));
}

inline Action withdraw_action(std::string subject, Timestamp boundary) {
  GovernanceCancel c;
  c.subject = std::move(subject);
  c.activation_time = boundary;
  return Action(std::move(c));
}
inline std::string withdrawal_subject(const Bytes32& id) { return "proposal:" + crypto::hex_encode(id); }

struct CommonsWorld : GovWorld {
  DevKey proposer;  // the richest single-key seat, holding at least three bonds

  CommonsWorld() {
    proposer = *std::max_element(keys.begin(), keys.end(),
                                 [&](const DevKey& a, const DevKey& b) { return balance_of(a.id) < balance_of(b.id); });
    EXPECT_GE(balance_of(proposer.id), 3 * kBond) << "a seat of the development genesis pays three bonds";
  }

  // Ticks up to `ts` in steps the future-skew band admits.
  Result<void> advance(Timestamp ts) {
    while (clock + 900'000 < ts) TESMIR_TRY(tick(clock + 900'000));
    return tick(ts);
  }

  records::ProposalRecord proposal(const Bytes32& id) const {
    auto p = state::get_commons_proposal(*db, id);
    EXPECT_TRUE(p && *p) << (p ? "absent" : p.error().message());
    return p && *p ? **p : records::ProposalRecord{};
  }
  std::string raw_proposal(const Bytes32& id) const { return meta(records::commons_proposal_key(id)); }
  u128 bonds_held() const {
    auto s = state::sum_commons_proposal_bonds(*db);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : u128{0};
  }
  // Replaces the frozen roll of a proposal in Voting: each voter holds the one attestation
  // whose id is its own account bytes.
  void set_roll(const Bytes32& id, const std::vector<AccountId>& voters) {
    edit([&](state::StateDb& d) -> Result<void> {
      auto p = TESMIR_TRY(state::get_commons_proposal(d, id));
      if (!p) return fail(TesmirError::Storage(ErrorText("no proposal")));
      p->electorate.emplace();
      for (const auto& v : voters) (*p->electorate)[v.to_b58()] = {v.bytes};
      return state::put_commons_proposal(d, *p);
    });
  }
};

}  // namespace tesmir::engine::testing
