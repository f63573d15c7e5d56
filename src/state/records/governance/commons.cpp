/*
 * Counts Commons votes, finds the next timed event of a proposal, and builds the keys and JSON its
 * records are stored with. The functions share no state and work from their arguments alone, so
 * the caller must set statuses, times and counts beforehand. Decoding returns reader errors as a
 * Result.
 */
#include "state/records/governance/commons.hpp"

#include <fmt/format.h>

#include "core/json/codec.hpp"
#include "crypto/encoding.hpp"
#include "state/records/governance/commons_json.hpp"

namespace tesmir::records {

std::string_view proposal_status_name(ProposalStatus s) {
  static constexpr std::string_view kNames[] = {"Notice",  "Voting",          "Rejected", "InsufficientParticipation",
                                                "Withdrawn", "PassedScheduled", "Applied",  "Invalidated"};
  const auto i = static_cast<std::size_t>(s);
  // A value outside the table gives "?" instead of reading past its end.
  return i < std::size(kNames) ? kNames[i] : std::string_view("?");
}

Tally commons_tally(std::uint64_t electorate, std::uint64_t votes_for, std::uint64_t votes_against,
                    std::uint64_t abstentions) {
  Tally t{electorate, votes_for, votes_against, abstentions, false, false};
  // Widening the first operand makes the whole sum 128-bit; 64-bit addition could wrap.
  const u128 cast = u128{votes_for} + votes_against + abstentions;
  // With 10 electors, 6 ballots meet the bar (600 >= 600) and 5 do not. An empty roll needs its
  // own test, since 0 >= 0 would hold.
  t.participation_met = electorate != 0 && u128{100} * cast >= u128{60} * electorate;
  const u128 decisive = u128{votes_for} + votes_against;
  // 4 for and 2 against passes (12 >= 12), 3 for and 2 against fails (9 < 10). All abstentions
  // leave nothing decisive and cannot pass.
  t.passed = t.participation_met && decisive != 0 && u128{3} * votes_for >= u128{2} * decisive;
  return t;
}

std::optional<CommonsEvent> next_commons_event(const ProposalRecord& p) {
  switch (p.status) {
    case ProposalStatus::Notice:
      return CommonsEvent{p.voting_opens_at, CommonsEventKind::VotingOpens};
    case ProposalStatus::Voting:
      return CommonsEvent{p.voting_closes_at, CommonsEventKind::VotingCloses};
    case ProposalStatus::PassedScheduled:
      return CommonsEvent{p.activation_at, CommonsEventKind::Activation};
    default:
      return std::nullopt;
  }
}

std::string commons_proposal_key(const Bytes32& proposal_id) {
  return std::string(kCommonsProposalPrefix) + crypto::hex_encode(proposal_id);
}

std::string commons_ballot_key(const Bytes32& proposal_id, std::uint64_t sequence) {
  // Twenty digits hold any 64-bit sequence, so one proposal's keys sort bytewise in sequence
  // order; unpadded, 10 would sort before 9.
  return fmt::format("{}{}/{:020}", kCommonsBallotPrefix, crypto::hex_encode(proposal_id), sequence);
}

std::string encode_proposal_json(const ProposalRecord& p) { return json::encode(p); }
json::Result<ProposalRecord> decode_proposal_json(std::span<const std::uint8_t> value) {
  return json::decode<ProposalRecord>(value);
}
std::string encode_ballot_json(const BallotRecord& b) { return json::encode(b); }
json::Result<BallotRecord> decode_ballot_json(std::span<const std::uint8_t> value) {
  return json::decode<BallotRecord>(value);
}

}  // namespace tesmir::records

TESMIR_JSON_INSTANTIATE(::tesmir::records::ProposalRecord)
TESMIR_JSON_INSTANTIATE(::tesmir::records::BallotRecord)
