#pragma once
// Commons proposals the ledger benchmarks fill a store with: ids numbered by tag, a proposal
// whose roll holds a given number of voters, closed or in Voting, and the planting of such
// proposals in the form the verbs leave them.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/types.hpp"
#include "ledger_chain.hpp"
#include "state/db.hpp"
#include "state/records/governance/commons.hpp"
#include "state/stores/governance/authority_schedules.hpp"
#include "state/stores/governance/commons.hpp"

namespace tesmir::bench {

// An id holding `n` in its first eight bytes (least significant first) and `tag` last.
inline Bytes32 numbered(std::uint64_t n, std::uint8_t tag) {
  Bytes32 id{};
  for (int b = 0; b < 8; ++b) id[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(n >> (8 * b));
  id[31] = tag;
  return id;
}

// Proposal `n`, proposed by `proposer`, whose roll holds `voters` accounts: `first_voters`
// first, then numbered ones; every one of them with a ballot when `voted`. A proposal not in
// Voting closed a million seconds before `genesis_ts`, its tally taken and its bond refunded.
inline records::ProposalRecord commons_proposal(std::uint64_t n, std::size_t voters, const Bytes32& proposer,
                                                std::span<const AccountId> first_voters,
                                                records::ProposalStatus status, bool voted, Timestamp genesis_ts) {
  records::ProposalRecord p;
  p.proposal_id = numbered(n, 0xc0);
  p.proposer = proposer;
  p.deposit_funder = p.proposer;
  p.deposit_velkins = records::GOVERNANCE_PROPOSAL_BOND_VELKINS;
  p.admission_order = n;
  p.admitted_at = genesis_ts - 3'000'000;
  p.voting_opens_at = genesis_ts - 2'000'000;
  p.voting_closes_at = status == records::ProposalStatus::Voting ? genesis_ts + 2'000'000 : genesis_ts - 1'000'000;
  p.activation_at = p.voting_closes_at + records::COMMONS_POST_TALLY_DELAY_SECS;
  p.status = status;
  p.electorate.emplace();
  for (std::size_t v = 0; v < voters; ++v) {
    const AccountId who{v < first_voters.size() ? first_voters[v].bytes : numbered(v, 0xd0)};
    const std::string key = who.to_b58();
    (*p.electorate)[key] = {who.bytes};
    if (voted)
      p.ballots[key] = records::BallotRecord{who.bytes, who.bytes, BallotChoice::Abstain, numbered(n, 0xe0), 0,
                                             p.voting_opens_at, v};
  }
  p.ballot_count = voted ? voters : 0;
  if (status != records::ProposalStatus::Voting) {
    p.tally = records::commons_tally(voters, 0, 0, voted ? voters : 0);
    p.deposit_refunded_at = p.voting_closes_at;
  }
  return p;
}

// Writes proposals 0 .. count-1 from `make` (whose admission orders are their numbers) as the
// verbs that opened, voted and counted them leave the store: each record, each of its ballots'
// own journal record, the proposal list, the admission counter past their orders, and the two
// side trees the Commons sweep reads instead of walking, the due index (an entry for each
// proposal still waiting for an event) and the schedules' side tree proven at that counter.
// A store whose rows were planted without those trees sends its first sweep to the walk the
// verbs never make on a live chain, so that the bench would time it. Brackets of bounded size.
inline void plant_commons_proposals(state::StateDb& db, std::size_t count,
                                    const std::function<records::ProposalRecord(std::size_t)>& make) {
  std::vector<Bytes32> index;
  std::size_t in_bracket = 0;
  must(db.begin_atomic().has_value(), "bracket");
  for (std::size_t i = 0; i < count; ++i) {
    const records::ProposalRecord p = make(i);
    must(p.admission_order == i, "the proposals' orders are their numbers");
    must(state::put_commons_proposal(db, p).has_value(), "proposal");
    for (const auto& [voter, ballot] : p.ballots)
      must(state::put_commons_ballot(db, records::commons_ballot_key(p.proposal_id, ballot.sequence), ballot)
               .has_value(),
           "ballot");
    index.push_back(p.proposal_id);
    in_bracket += 1 + p.ballots.size();
    if (in_bracket >= 20'000) {
      must(db.commit_atomic().has_value(), "commit");
      must(db.begin_atomic().has_value(), "bracket");
      in_bracket = 0;
    }
  }
  if (count) {
    must(state::write_commons_id_list(db, records::kCommonsProposalIndexKey, index).has_value(), "index");
    const std::string counter = std::to_string(count);
    must(db.put_meta(state::kGovernanceAdmissionCounterKey, Bytes(counter.begin(), counter.end())).has_value(),
         "counter");
  }
  must(state::build_commons_due_index(db).has_value(), "due index");
  std::vector<std::pair<std::string, records::AuthoritySchedule>> schedules;
  for (const std::string& key : state::read_authority_index(db).value().value_or(std::vector<std::string>{}))
    schedules.emplace_back(key, state::get_authority_schedule(db, key).value().value());
  must(state::rebuild_schedule_index(db, schedules, count).has_value(), "schedule side tree");
  must(db.commit_atomic().has_value(), "commit");
}

}  // namespace tesmir::bench
