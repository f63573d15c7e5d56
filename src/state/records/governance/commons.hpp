#pragma once
// The records of the Commons, the voted lane of governance: one proposal with its frozen
// roll, its ballots and its count, and one journaled ballot. Compact JSON through the typed
// mapping; field order is the stored key order and the positional form. Ids and accounts
// inside these records are arrays of 32 integers, never Base58 or hex text; the two maps are
// keyed by Base58 text and ordered by its bytes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/actions/governance.hpp"
#include "core/json/annotations.hpp"
#include "core/json/reader.hpp"
#include "core/types.hpp"

namespace tesmir::governance_effect {
TESMIR_VARIANT_NAME(GovernanceEffect)
}

namespace tesmir::records {

inline constexpr u128 GOVERNANCE_PROPOSAL_BOND_VELKINS = 10'000'000'000'000ull;
inline constexpr Timestamp COMMONS_MIN_NOTICE_SECS = 604'800;
inline constexpr Timestamp COMMONS_MAX_VOTING_WINDOW_SECS = 2'592'000;
inline constexpr Timestamp COMMONS_POST_TALLY_DELAY_SECS = 14'400;

inline constexpr std::string_view kCommonsProposalPrefix = "commons/v1/proposal/";
inline constexpr std::string_view kCommonsProposalIndexKey = "commons/v1/proposal_index";
inline constexpr std::string_view kCommonsBallotPrefix = "commons/v1/ballot/";
inline constexpr std::string_view kCommonsPersonhoodIndexKey = "commons/v1/personhood_index";

TESMIR_ENUM(ProposalStatus, Notice, Voting, Rejected, InsufficientParticipation, Withdrawn, PassedScheduled, Applied,
            Invalidated)

std::string_view proposal_status_name(ProposalStatus s);

struct BallotRecord {
  Bytes32 voter{};
  Bytes32 attestation_id{};
  BallotChoice choice{};
  Bytes32 transaction_id{};
  std::uint64_t action_index = 0;
  Timestamp cast_at = 0;
  std::uint64_t sequence = 0;
  TESMIR_FIELDS(BallotRecord, voter, attestation_id, choice, transaction_id, action_index, cast_at, sequence)
  friend bool operator==(const BallotRecord&, const BallotRecord&) = default;
};

struct Tally {
  std::uint64_t electorate = 0;
  std::uint64_t votes_for = 0;
  std::uint64_t votes_against = 0;
  std::uint64_t abstentions = 0;
  bool participation_met = false;
  bool passed = false;
  TESMIR_FIELDS(Tally, electorate, votes_for, votes_against, abstentions, participation_met, passed)
  friend bool operator==(const Tally&, const Tally&) = default;
};

// Base58 text of a voter -> the attestation ids that put it on the roll, in personhood-index
// order. Built once when voting opens.
using Electorate = std::map<std::string, std::vector<Bytes32>>;
// Base58 text of a voter -> the ballot that counts for it (its latest).
using BallotMap = std::map<std::string, BallotRecord>;

struct ProposalRecord {
  Bytes32 proposal_id{};
  Bytes32 proposer{};
  GovernanceEffect effect;
  Bytes32 rationale_hash{};
  std::uint32_t registry_epoch = 0;
  Timestamp admitted_at = 0;
  std::uint64_t admission_order = 0;
  Timestamp voting_opens_at = 0;
  Timestamp voting_closes_at = 0;
  Timestamp activation_at = 0;
  ProposalStatus status{};
  std::optional<Electorate> electorate;
  BallotMap ballots;
  std::uint64_t ballot_count = 0;
  std::optional<Tally> tally;
  Bytes32 deposit_funder{};
  u128 deposit_velkins = 0;
  std::optional<Timestamp> deposit_refunded_at;
  std::optional<std::string> terminal_reason;
  Bytes32 transaction_id{};
  TESMIR_FIELDS(ProposalRecord, proposal_id, proposer, effect, rationale_hash, registry_epoch, admitted_at,
                admission_order, voting_opens_at, voting_closes_at, activation_at, status, electorate, ballots,
                ballot_count, tally, deposit_funder, deposit_velkins, deposit_refunded_at, terminal_reason,
                transaction_id)
  friend bool operator==(const ProposalRecord&, const ProposalRecord&) = default;
};

// The count of a frozen roll and its ballots: participation is 60 percent of the electorate
// (abstentions included), passage two thirds of the decisive ballots. No overflow: the sums
// are taken in 128 bits.
Tally commons_tally(std::uint64_t electorate, std::uint64_t votes_for, std::uint64_t votes_against,
                    std::uint64_t abstentions);

// One proposal event a sweep may run, by kind (the order of events due at one instant).
enum class CommonsEventKind : std::uint8_t { VotingOpens = 0, VotingCloses = 1, Activation = 2 };
struct CommonsEvent {
  Timestamp at = 0;
  CommonsEventKind kind{};
};
// The first event the proposal still waits for, judged from its status alone; none for a
// terminal proposal.
std::optional<CommonsEvent> next_commons_event(const ProposalRecord& p);

std::string commons_proposal_key(const Bytes32& proposal_id);
// "commons/v1/ballot/" + 64 hex + "/" + the sequence as 20 zero-padded digits.
std::string commons_ballot_key(const Bytes32& proposal_id, std::uint64_t sequence);

std::string encode_proposal_json(const ProposalRecord& p);
json::Result<ProposalRecord> decode_proposal_json(std::span<const std::uint8_t> value);
std::string encode_ballot_json(const BallotRecord& b);
json::Result<BallotRecord> decode_ballot_json(std::span<const std::uint8_t> value);

}  // namespace tesmir::records
