// Wallet groups: CreateGroup, AddGroupMember, RemoveGroupMember, DissolveGroup and
// TransferGroupOwnership. Authority over an existing group comes from its members'
// signatures alone (the carried owner key is never consulted); a group's membership never
// breaks its own thresholds, and a dissolution leaves no velkin stranded in a faucet that
// only the dissolved group's members could draw from.
#include "state/families/groups/wallet_groups.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "core/actions/groups.hpp"
#include "core/auth_policy.hpp"
#include "core/signatures.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/figures.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/groups/family.hpp"
#include "state/families/groups/group_helpers.hpp"
#include "state/families/groups/texts.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb.hpp"
#include "state/families/governance/governance.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/account.hpp"
#include "state/sealed_authority.hpp"
#include "state/stores/groups/group_records.hpp"
#include "state/stores/groups/accumulator.hpp"
#include "state/stores/groups/faucet_engine.hpp"

namespace tesmir::engine {

namespace {

// Every verb on an existing group takes one path: `authorise_edit` runs the governance guard and
// the signature count and hands back a copy of the record, the verb changes that copy, and
// `finish_edit` stamps and writes it. A refusal before that write leaves the stored group as it
// was. Creation has no record to authorise against, so it makes its own checks and writes
// directly. Dissolution also empties the group's faucets before it marks the group, crediting the
// sender in place and other accounts through staged copies.
constexpr std::size_t kMaxEncryptedMetaBytes = 4096;
constexpr std::uint64_t kSealedMaxGroupMembers = 16;

// The decode result is dereferenced unchecked, so `text` must be exactly 64 hex digits; the
// callers here pass literals.
Bytes32 id_from_hex(std::string_view text) { return *crypto::hex_decode_array<32>(text); }

// Does the scheme-2 key blob carry `member` as its ML-DSA-44 leg?
bool composite_names(const Bytes& blob, const Bytes& member) {
  // A shorter blob has no ML-DSA leg, and the iterator formed below would pass its end.
  if (blob.size() < COMPOSITE_MLDSA_KEY_OFFSET) return false;
  // The blob opens with the Ed25519 key length as four little-endian bytes: 20 00 00 00 in hex
  // reads as 32.
  const std::uint32_t ed_len = static_cast<std::uint32_t>(blob[0]) | (static_cast<std::uint32_t>(blob[1]) << 8) |
                               (static_cast<std::uint32_t>(blob[2]) << 16) |
                               (static_cast<std::uint32_t>(blob[3]) << 24);
  if (ed_len != ED25519_PUBLIC_KEY_LEN) return false;
  // The four-iterator form compares lengths too, so a truncated leg or trailing bytes do not
  // match.
  return std::equal(blob.begin() + COMPOSITE_MLDSA_KEY_OFFSET, blob.end(), member.begin(), member.end());
}

// The governed size limit; an absent, unreadable or oversized value gives way to the sealed one.
Result<std::uint64_t> max_group_members(const VerbCtx& c) {
  const std::uint64_t sealed = c.figures ? c.figures->max_group_members : kSealedMaxGroupMembers;
  const u128 v = TESMIR_TRY(c.view.read<&meta_u128_or>("max_group_members", sealed));
  // Checked before the narrowing cast, which would otherwise turn 2^64 + 5 into a limit of 5.
  if (v > std::numeric_limits<std::uint64_t>::max()) return sealed;
  return static_cast<std::uint64_t>(v);
}

// Whole days, remainder dropped: a record time of 200'000 seconds is day 2.
std::uint64_t day_of(std::int64_t t) { return as_record_time(t) / 86'400; }

// The shared opening of every administrative verb.
Result<records::GroupRecord> authorise_edit(const VerbCtx& c, const Bytes32& group_id) {
  // The guard and the signature count must both pass. The record returned is a copy, so a verb's
  // changes last only once `finish_edit` writes them.
  TESMIR_TRY(c.view.read<&check_governance_group_edit>(group_id, c.tx, c.site.chain_now));
  const auto domain = TESMIR_TRY(groups_detail::chain_domain(c));
  return c.view.read<&verify_group_authorization>(group_id, c.tx, domain);
}

// The shared close: the day of the change on the record and in the dormancy accumulator.
Result<void> finish_edit(const VerbCtx& c, records::GroupRecord& group) {
  // The day comes from the transaction's own timestamp, not the chain time, and one value goes to
  // both places so that record and accumulator agree.
  const std::uint64_t day = day_of(c.tx.timestamp);
  group.last_active_epoch = day;
  TESMIR_TRY(c.staging.write_now<&state::put_group>(group));
  return c.staging.write_now<&state::put_accumulator_current>(group.group_id, day);
}

Result<void> apply_create_group(const VerbCtx& c, const CreateGroupAction& a) {
  if (a.encrypted_meta && a.encrypted_meta->size() > kMaxEncryptedMetaBytes)
    return fail(TesmirError::PersistedFieldTooLong("encrypted_meta", kMaxEncryptedMetaBytes, a.encrypted_meta->size()));
  // The seat and the protocol namespaces' writer sets grant protocol power to their members:
  // whoever created them first would hold it.
  if (is_reserved_group_id(a.group_id))
    TESMIR_TRY(c.view.read<&check_governance_authority>(c.sender, c.tx, c.tx.timestamp, c.site.chain_now));
  // A dissolved group stays stored with its status changed, so its id cannot be created again.
  if (TESMIR_TRY(c.view.read<&state::get_group>(a.group_id))) return fail(refuse<GroupsText::GroupIdExists>());
  const std::uint64_t max = TESMIR_TRY(max_group_members(c));
  // Bounding the count first keeps the pairwise comparison below small: 16 members need at most
  // 120 comparisons.
  if (a.members.size() > max) return fail(refuse<GroupsText::GroupTooManyMembers>(std::to_string(max)));
  if (a.members.empty()) return fail(refuse<GroupsText::GroupNoMembers>());
  // Signatures are counted per member slot, so a key listed twice could fill two slots and meet a
  // threshold of 2 alone.
  for (std::size_t i = 0; i < a.members.size(); ++i)
    for (std::size_t j = i + 1; j < a.members.size(); ++j)
      if (a.members[i] == a.members[j]) return fail(refuse<GroupsText::GroupDuplicateMember>());
  TESMIR_TRY(validate_group_thresholds(a.spend_threshold, a.admin_threshold, a.members.size(),
                                       is_governance_seat_group(a.group_id)));
  records::GroupRecord g;
  g.group_id = a.group_id;
  g.owner_pubkey = a.owner_pubkey;
  g.name_hash = a.name_hash;
  g.members = a.members;
  g.member_count = a.members.size();
  g.created_at = as_record_time(c.tx.timestamp);
  g.status = records::GroupStatus::Active;
  g.spend_threshold = a.spend_threshold;
  g.admin_threshold = a.admin_threshold;
  // Creation does not go through `finish_edit`: the day stays 0 and no accumulator entry is
  // written here until the first edit.
  g.last_active_epoch = 0;
  g.dissolvable = a.dissolvable;
  TESMIR_TRY(c.staging.write_now<&state::put_group>(g));
  logger::info("{}Group created group_id={} members={} spend_threshold={} admin_threshold={}", kLogTarget,
               hex(a.group_id), g.member_count, g.spend_threshold, g.admin_threshold);
  return {};
}

Result<void> apply_add_member(const VerbCtx& c, const AddGroupMemberAction& a) {
  auto g = TESMIR_TRY(authorise_edit(c, a.group_id));
  const std::uint64_t max = TESMIR_TRY(max_group_members(c));
  // Tested before the insertion, hence `>=`: with a limit of 16, a group of 15 may grow to 16 and
  // no further. A group already above a lowered limit keeps its members but takes no new ones.
  if (g.member_count >= max) return fail(refuse<GroupsText::GroupTooManyMembers>(std::to_string(max)));
  if (std::find(g.members.begin(), g.members.end(), a.new_member) != g.members.end())
    return fail(refuse<GroupsText::GroupAlreadyMember>());
  // Growth cannot leave the group smaller than its thresholds, so they are not checked again here.
  g.members.push_back(a.new_member);
  g.member_count = g.members.size();
  TESMIR_TRY(finish_edit(c, g));
  logger::info("{}Group member added group_id={} new_member_count={}", kLogTarget, hex(a.group_id), g.member_count);
  return {};
}

Result<void> apply_remove_member(const VerbCtx& c, const RemoveGroupMemberAction& a) {
  auto g = TESMIR_TRY(authorise_edit(c, a.group_id));
  // This erases from the local copy, so the refusals below leave the stored membership whole.
  // Signatures were counted against the membership before the removal, so the departing member's
  // own may have counted.
  const auto removed = std::erase(g.members, a.member);
  if (removed == 0) return fail(refuse<GroupsText::GroupMemberNotFound>());
  // Compared after the erase: three members with a spend threshold of 3 would leave 2, and the
  // group could no longer reach its threshold.
  if (g.members.size() < g.spend_threshold)
    return fail(refuse<GroupsText::GroupRemovalBreaksSpend>(std::to_string(g.spend_threshold)));
  if (g.members.size() < g.admin_threshold)
    return fail(refuse<GroupsText::GroupRemovalBreaksAdmin>(std::to_string(g.admin_threshold)));
  g.member_count = g.members.size();
  TESMIR_TRY(finish_edit(c, g));
  logger::info("{}Group member removed group_id={} new_member_count={}", kLogTarget, hex(a.group_id), g.member_count);
  return {};
}

Result<void> apply_transfer_ownership(const VerbCtx& c, const TransferGroupOwnershipAction& a) {
  auto g = TESMIR_TRY(authorise_edit(c, a.group_id));
  // Members and thresholds stay as they are, so the same signers administer the group after the
  // transfer.
  g.owner_pubkey = a.new_owner;
  TESMIR_TRY(finish_edit(c, g));
  logger::info("{}Group ownership transferred group_id={}", kLogTarget, hex(a.group_id));
  return {};
}

// Adds without wrapping: `max - a` is the room left, and a larger `b` gives the maximum.
// Saturating instead of refusing means a nearly full balance cannot block a dissolution.
Balance capped_sum(Balance a, Balance b) {
  const Balance max = std::numeric_limits<Balance>::max();
  return b > max - a ? max : a + b;
}

// Returns every pool of the group's faucets to its owner. Dissolution is terminal, so a map
// this node cannot read refuses the dissolution rather than strand those pools for good.
Result<void> refund_group_faucets(const VerbCtx& c, const Bytes32& group_id) {
  auto engine = TESMIR_TRY(c.view.read<&state::load_faucet_engine>());
  // Credits are gathered per account so that one account owning several faucets is staged once.
  std::vector<records::Account> credited;
  // The pointer returned points into `credited`, and a later call may grow the vector and move its
  // elements, so use it before calling again. Looking there first lets pools of 30 and 20 with one
  // owner add 50 to a single copy.
  auto destination = [&](const AccountId& id) -> Result<records::Account*> {
    for (auto& a : credited)
      if (a.account_id == id) return &a;
    auto stored = TESMIR_TRY(c.view.stored_account(id));
    // A protocol pool is opened with the zero key, the one form a pool account takes.
    credited.push_back(stored                         ? std::move(*stored)
                       : is_protocol_pool_account(id) ? zero_key_account(id)
                                                      : account_opened_by_receipt(id));
    return &credited.back();
  };
  bool changed = false;
  for (auto& [faucet_id, f] : engine.faucets) {
    // A faucet without a membership group holds an empty optional, which equals no id, so it is
    // passed over.
    if (f.membership_group != group_id || f.pool_balance_velkins == 0) continue;
    const Balance refund = f.pool_balance_velkins;
    const AccountId owner = AccountId::from_bytes(crypto::blake3(f.owner_pubkey));
    // The sender's balance is already being worked on in `c.sender`; a separate staged copy would
    // split one account's changes over two records.
    if (owner == c.sender.account_id) {
      c.sender.balance = capped_sum(c.sender.balance, refund);
    } else {
      // An owner with no account is opened the way a transfer opens its recipient: anyone may
      // create and fund a faucet for any key, and a refusal here would make the group
      // undissolvable for good.
      AccountId to_id = owner;
      const records::Account owner_account = TESMIR_TRY(c.view.read<&stored_or_opened>(owner));
      // An owner that could not release the value is replaced by the node rewards pool, so the
      // refund still goes to an account that can use it.
      if (is_unreleasable(owner_account)) {
        to_id = state::node_rewards_pool_account();
        logger::warn(
            "{}M-6: faucet owner is unreleasable, pool redirected to the derived residue destination faucet_id={} "
            "unreleasable_owner={} redirected_to={} amount={}",
            kLogTarget, hex(faucet_id), owner.to_b58(), to_id.to_b58(), f.pool_balance_velkins);
      }
      records::Account* to = TESMIR_TRY(destination(to_id));
      // This tests the account really credited, which may be the redirect target. Refusing here
      // comes before the map is written or any credit is staged.
      if (is_unreleasable(*to))
        return fail(refuse<GroupsText::GroupRefundDestinationUnreleasable>(to->account_id.to_b58()));
      to->balance = capped_sum(to->balance, refund);
    }
    logger::info("{}M-6: faucet terminated on group dissolution, pool refunded to owner faucet_id={} refund={}",
                 kLogTarget, hex(faucet_id), f.pool_balance_velkins);
    // Zeroed after the log line has read it. The faucet stays in the map, but `apply_faucet_fund`
    // refuses it once its group is dissolved, so the pool cannot refill.
    f.pool_balance_velkins = 0;
    changed = true;
  }
  // One write covers all the faucets emptied above; with nothing to refund the map is not
  // rewritten.
  if (changed) TESMIR_TRY(c.staging.write_now<&state::put_faucet_engine>(engine));
  for (auto& a : credited) c.staging.stage_account_at_end(std::move(a));
  return {};
}

Result<void> apply_dissolve(const VerbCtx& c, const DissolveGroupAction& a) {
  auto g = TESMIR_TRY(authorise_edit(c, a.group_id));
  if (!g.dissolvable) return fail(refuse<GroupsText::GroupUndissolvable>(hex(a.group_id)));
  // Refunds come before the status change, so a failed refund returns with the group still active.
  TESMIR_TRY(refund_group_faucets(c, a.group_id));
  // Terminal: `verify_group_authorization` refuses a dissolved group, so no later edit can reopen
  // it or run the refund again.
  g.status = records::GroupStatus::Dissolved;
  TESMIR_TRY(finish_edit(c, g));
  logger::info("{}Group dissolved group_id={}", kLogTarget, hex(a.group_id));
  return {};
}

}  // namespace

bool is_reserved_group_id(const Bytes32& group_id) {
  // Decoded once, on the first call; the governance seat is recognised by its own predicate below.
  static const Bytes32 reserved[] = {
      id_from_hex("103f09cce41a8dd51d1d21d94a9245039193fe50f4c420eca9f7d66af532e299"),
      id_from_hex("4a8e14d3ada1c993de78a499445795d4e2b8c450f3b84a942472875dbe482b0e"),
      id_from_hex("c6a979a1c46d35b7adcfc16c4fec1f8e1b19d46d93e28ddbba4f040abaae3f45"),
  };
  return is_governance_seat_group(group_id) || std::find(std::begin(reserved), std::end(reserved), group_id) != std::end(reserved);
}

Result<records::GroupRecord> verify_group_authorization(const state::StateDb& db, const Bytes32& group_id,
                                                        const Transaction& tx, const Bytes32& chain_domain) {
  auto stored = TESMIR_TRY(state::get_group(db, group_id));
  if (!stored) return fail(refuse<GroupsText::GroupNotFound>());
  if (stored->status == records::GroupStatus::Dissolved) return fail(refuse<GroupsText::GroupDissolved>());
  const Bytes message = tx.sighash(chain_domain);
  // One flag per member slot. With members A, B and C and signatures from A, A and C, the second A
  // finds its slot taken and matches nobody, so the count is 2.
  std::vector<bool> counted(stored->members.size(), false);
  std::uint32_t count = 0;
  for (const TaggedSignature& sig : tx.signatures) {
    for (std::size_t m = 0; m < stored->members.size(); ++m) {
      if (counted[m]) continue;
      const Bytes& member = stored->members[m];
      bool ok = false;
      if (sig.scheme == SIG_SCHEME_ML_DSA_44) {
        // The key comparison comes first, so the costly verification runs only for the member the
        // signature names.
        ok = sig.public_key == member && verify_ml_dsa_44(member, message, sig.signature).has_value();
      } else if (sig.scheme == SIG_SCHEME_ED25519_ML_DSA_44) {
        // The name check ties the blob to this member, and the whole composite must then verify. A
        // signature of any other scheme is skipped, not refused.
        ok = composite_names(sig.public_key, member) &&
             verify_composite(sig.public_key, sig.signature, message).has_value();
      }
      if (ok) {
        counted[m] = true;
        ++count;
        break;
      }
    }
  }
  if (count < stored->admin_threshold)
    return fail(refuse<GroupsText::GroupInsufficientSignatures>(std::to_string(stored->admin_threshold),
                                                             std::to_string(count)));
  return std::move(*stored);
}

Result<void> check_governance_group_edit(const state::StateDb& db, const Bytes32& group_id, const Transaction& tx,
                                         Timestamp chain_time) {
  if (!TESMIR_TRY(genesis_governance_sunset_active(db, chain_time))) return {};
  auto founder = TESMIR_TRY(state::founder_authority(db));
  // The boundary is inclusive: at exactly `sunset_at` the guard already applies.
  if (!founder || chain_time < founder->sunset_at) return {};
  auto seat = TESMIR_TRY(governance_authority(db));
  if (!seat) return {};
  // From here a seat is recorded, so an unreadable address or absent account is a storage error;
  // passing it over would let the edit skip the guard.
  auto seat_id = AccountId::from_b58(*seat);
  if (!seat_id) return fail(TesmirError::Storage("G1 governance account address is invalid"));
  auto account = TESMIR_TRY(db.get_account(*seat_id));
  if (!account) return fail(TesmirError::Storage("G1 governance account is missing"));
  const auto* policy = std::get_if<auth_policy::Group>(&account->auth_policy);
  // Only the group named by the seat account's policy is guarded; edits of other groups pass.
  if (!policy || policy->group_id != group_id) return {};
  return check_founder_authority_sunset(db, *account, tx, tx.timestamp, chain_time);
}

// These verbs are bound without a preflight, so even their size limits are checked in the apply
// step.
VerbRows groups_bindings() {
  static const VerbBinding rows[] = {
      bind<CreateGroupAction, apply_create_group>(),
      bind<AddGroupMemberAction, apply_add_member>(),
      bind<RemoveGroupMemberAction, apply_remove_member>(),
      bind<DissolveGroupAction, apply_dissolve>(),
      bind<TransferGroupOwnershipAction, apply_transfer_ownership>(),
  };
  return rows;
}

}  // namespace tesmir::engine
