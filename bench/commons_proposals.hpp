#pragma once
// Commons proposals the ledger benchmarks fill a store with: ids numbered by tag, and a
// proposal whose roll holds a given number of voters, closed or in Voting.
#include <cstdint>
#include <span>
#include <string>

#include "core/types.hpp"
#include "state/records/governance/commons.hpp"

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

}  // namespace tesmir::bench
