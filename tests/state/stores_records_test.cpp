// The stated sizes of the records the stores lay out, and the refusals of their readers.
// Where a stated size disagrees with the record's own field list, the field list holds and
// the row says so.
#include <gtest/gtest.h>

#include <functional>

#include "core/wire.hpp"
#include "state/records/accounts/type_k_setting.hpp"
#include "state/records/groups/accumulator_snapshot.hpp"
#include "state/records/groups/agent_group.hpp"
#include "state/records/instruments/invoice.hpp"
#include "state/records/instruments/ledger_entry.hpp"
#include "state/records/loans/loan_events.hpp"
#include "state/records/node_rewards/storage_lifecycle.hpp"
#include "state/records/oracle.hpp"
#include "state/records/succession/estate.hpp"
#include "state/records/timelocks/lock_extension.hpp"
#include "state/records/timelocks/sign_of_life.hpp"

namespace tesmir::records {
namespace {

// Pins how stored records are laid out by encoding them, mostly default-built, and checking total
// lengths, then single bytes at known offsets, then the errors from decoding buffers edited at
// those offsets. The records written through wire::encode put the low byte of a number first,
// while CommitmentLifecycleState and DrainState put it last, so an offset or edit cannot be
// carried from one group to the other. view() supplies the lock views for the size table and
// refusal() turns a decode result into comparable text. Each test builds its own buffers, so the
// tests can run in any order.
LockView view(bool with_max) {
  LockView v;
  // Only the presence of the value affects a length: a set max_extensions adds 4 bytes, taking the
  // view from 222 to 226, and any other number would do as well as 3.
  if (with_max) v.max_extensions = 3;
  return v;
}

// One row of the size table. The encode sits behind a callable, so it runs inside the checking
// loop and a mismatch is reported with that row's own label.
struct SizeCase {
  const char* what;
  std::function<std::size_t()> size;
  // Kept as a literal or a written-out sum, never derived from the encoder, so a change in layout
  // shows up as a mismatch.
  std::size_t want;
};

TEST(StoreRecords, EncodedSizesFollowTheFieldTables) {
  const std::vector<SizeCase> cases = {
      {"invoice, options absent, 5-byte issuer key (75 + n)",
       [] { InvoiceRecord i; i.issuer_pubkey.assign(5, 1); return wire::encode(i).size(); }, 80},
      {"invoice with memo_hash and fulfilled_at (+32, +8)",
       [] {
         InvoiceRecord i;
         i.issuer_pubkey.assign(5, 1);
         // Assigning an all-zero hash still makes the option present, so its 32 bytes are written.
         // With 8 more for fulfilled_at, the 80 bytes of the row above become 120.
         i.memo_hash = Bytes32{};
         i.fulfilled_at = 1;
         return wire::encode(i).size();
       },
       120},
      {"charge-off, InsolvencyConfirmed, no options, empty texts (68 + 2 tags)",
       [] { ChargeOffRecord c; c.reason = charge_off_reason::InsolvencyConfirmed{}; return wire::encode(c).size(); }, 70},
      {"charge-off, Other \"x\"",
       [] { ChargeOffRecord c; c.reason = charge_off_reason::Other{"x"}; return wire::encode(c).size(); }, 79},
      {"TWAP order, empty texts", [] { return wire::encode(TwapOrderRecord{}).size(); }, 148},
      {"hedge TWAP order, no rate limit", [] { return wire::encode(HedgeTwapOrderRecord{}).size(); }, 94},
      {"hedge TWAP order with max_rate_bps",
       [] { HedgeTwapOrderRecord h; h.max_rate_bps = 1; return wire::encode(h).size(); }, 98},
      {"loan default, empty memo", [] { return wire::encode(LoanDefaultRecord{}).size(); }, 76},
      {"loan default, memo \"x\"", [] { LoanDefaultRecord l; l.memo = "x"; return wire::encode(l).size(); }, 77},
      {"agent custody, all empty (6x8 + 4x8 + 8)", [] { return wire::encode(AgentCustodyRecord{}).size(); }, 88},
      {"agent, all empty", [] { return wire::encode(AgentRecord{}).size(); }, 72},
      {"group, empty owner key, no members", [] { return wire::encode(GroupRecord{}).size(); }, 117},
      {"group, 1312-byte owner and two 1312-byte members",
       [] {
         GroupRecord g;
         g.owner_pubkey.assign(1312, 7);
         // Each member carries its own 8-byte length. From the empty group's 117 bytes: 117 + 1312
         // for the owner + 2 * (8 + 1312) for the members = 4069.
         g.members.assign(2, Bytes(1312, 8));
         return wire::encode(g).size();
       },
       4069},
      // The stated 71 does not add up: the field table gives 2 lengths + 2 option tags + 2 u64
      // + tag + 2 u64 + tag + u32 status + length + tag + u64 = 73.
      {"sign of life, options absent, empty texts (field table: 73)",
       [] { return wire::encode(SignOfLifeRecord{}).size(); }, 73},
      // The stated 99 does not add up: 32 + 8 + 1 + 1 + 8 + 32 + 8 + 1 + 1 + 8 = 100.
      {"ledger entry, options absent, empty texts (field table: 100)",
       [] { return wire::encode(LedgerEntryRecord{}).size(); }, 100},
      {"entry-id list of one", [] { return encode_entry_id_list(EntryIdList(1)).size(); }, 40},
      {"entry-id list of two", [] { return encode_entry_id_list(EntryIdList(2)).size(); }, 72},
      {"lock view", [] { return view(false).encode().size(); }, 222},
      {"lock view with max_extensions", [] { return view(true).encoded_size(); }, 226},
      {"continuations, both slots empty", [] { return Continuations{}.encode().size(); }, 36},
      {"continuations, both slots with views",
       [] { Continuations c{1, {}, view(true), view(true)}; return c.encode().size(); }, 488},
      {"invalidation, view without max, no prior", [] { return ExtensionInvalidation{1, view(false), {}, {}}.encode().size(); }, 257},
      {"invalidation, view without max, prior", [] { return ExtensionInvalidation{1, view(false), Bytes32{}, {}}.encode().size(); }, 289},
      {"invalidation, view with max, no prior", [] { return ExtensionInvalidation{1, view(true), {}, {}}.encode().size(); }, 261},
      {"invalidation, view with max, prior", [] { return ExtensionInvalidation{1, view(true), Bytes32{}, {}}.encode().size(); }, 293},
      {"extension offer, empty texts", [] { return wire::encode(LockExtensionOfferRecord{}).size(); }, 80},
      {"extension request, empty texts", [] { return wire::encode(LockExtensionRequestRecord{}).size(); }, 72},
      {"executor withdrawal, 64-char lock id, other texts empty",
       [] { ExecutorWithdrawalRecord w; w.lock_id.assign(64, 'a'); return wire::encode(w).size(); }, 112},
      {"inheritance directive, no bequests", [] { return wire::encode(InheritanceDirective{}).size(); }, 114},
      {"inheritance directive, two bequests and a residuary beneficiary",
       [] {
         InheritanceDirective d;
         // A bequest with default contents takes 40 bytes and the beneficiary 32, so the empty
         // directive grows from 114 to 114 + 2 * 40 + 32 = 226.
         d.bequests.resize(2);
         d.residuary_beneficiary = AccountId{};
         return wire::encode(d).size();
       },
       226},
      {"oracle submission, pair QV/USD", [] { OracleSubmission s; s.pair = "QV/USD"; return wire::encode(s).size(); }, 62},
      {"oracle snapshot, pair QV/USD", [] { OracleSnapshot s; s.pair = "QV/USD"; return wire::encode(s).size(); }, 36},
      {"Type-K setting change", [] { return wire::encode(TypeKSettingChange{}).size(); }, 81},
      {"accumulator snapshot", [] { return wire::encode(AccumulatorSnapshot{}).size(); }, 80},
      {"lifecycle state, both lists empty", [] { return CommitmentLifecycleState{}.encode()->size(); }, 14},
      {"lifecycle state, one retained and two grace entries",
       [] {
         CommitmentLifecycleState s;
         s.retained_versions.resize(1);
         // Retained and grace entries are both 48 bytes long, so the expected sum needs only the
         // total of three entries on top of the 14 fixed bytes.
         s.grace_entries.resize(2);
         return s.encode()->size();
       },
       14 + 3 * 48},
      {"storer enrolment", [] { return StorerEnrollment{}.encode().size(); }, 48},
  };
  // A non-fatal check, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(c.size(), c.want) << c.what;
}

TEST(StoreRecords, FixedOffsetsAndTags) {
  TypeKSettingChange k{Bytes32{}, AccountId{}, true, 86400, 0};
  const Bytes kb = wire::encode(k);
  // The flag follows two 32-byte ids, which puts it at 64; the two u64 values behind it complete
  // the 81 bytes.
  EXPECT_EQ(kb[64], 1);
  // 86400 is 0x15180, stored low byte first as 80 51 01 and padded with zeros to eight bytes.
  EXPECT_EQ(Bytes(kb.begin() + 65, kb.begin() + 73), (Bytes{0x80, 0x51, 0x01, 0, 0, 0, 0, 0}));

  SignOfLifeRecord s;
  s.status = SignOfLifeStatus::Transitioned;
  const Bytes sb = wire::encode(s);
  // The status follows the eleven fields before it: 16 + 2 tags + 16 + tag + 16 + tag = 52.
  EXPECT_EQ(Bytes(sb.begin() + 52, sb.begin() + 56), (Bytes{2, 0, 0, 0}));

  PromiseChainRecord p;
  // One id makes the list 40 bytes long, an 8-byte count and 32 bytes of id. The offset 72 below
  // depends on that; each further id would move the anchor tags by 32.
  p.entry_ids.resize(1);
  const Bytes pb = wire::encode(p);
  EXPECT_EQ(Bytes(pb.begin() + 72, pb.begin() + 74), (Bytes{0, 0}));  // both anchors absent

  AccumulatorSnapshot a;
  a.epoch = 1;
  EXPECT_EQ(wire::encode(a)[0], 1);  // little-endian inside the value
}

// Gives "<ok>" for a success, so accepted and refused input go through the same comparison. It
// reads the error's detail field, whereas the lifecycle and drain tests compare the full
// message().
std::string refusal(const auto& r) { return r ? std::string("<ok>") : r.error().detail; }

TEST(StoreRecords, ReadersRefuseWhatTheirLayoutsForbid) {
  // A charge-off reason number of 6 names no reason.
  Bytes c = wire::encode(ChargeOffRecord{});
  // Byte 40 is the low byte of the reason number. Valid numbers run from 0 to 5, so 6 is the first
  // one past the end.
  c[40] = 6;
  EXPECT_EQ(refusal(ChargeOffRecord::decode(c)), "invalid value: integer `6`, expected variant index 0 <= i < 6");

  // A sign-of-life value whose guardian tag is 2; one cut a byte short; one with extra bytes.
  Bytes s = wire::encode(SignOfLifeRecord{});
  // The edit goes into a copy because the two cases after it need the valid encoding in s.
  Bytes bad_tag = s;
  // Two empty texts come first, each just an 8-byte length, so the first option tag lies at 16.
  bad_tag[16] = 2;
  EXPECT_EQ(refusal(SignOfLifeRecord::decode(bad_tag)), "tag for enum is not valid, found 2");
  EXPECT_EQ(refusal(SignOfLifeRecord::decode(std::span(s).first(s.size() - 1))), "io error: unexpected end of file");
  Bytes longer = s;
  longer.push_back(9);
  EXPECT_EQ(refusal(SignOfLifeRecord::decode(longer)), "<ok>");

  // A hedge order's rate tag of 2 is refused; with tag 0 the next field follows at once.
  HedgeTwapOrderRecord h;
  h.max_daily_pool_bp = 0x1122;
  Bytes hb = wire::encode(h);
  // The tag is at 56 and, being 0, has no payload, so the low byte of 0x1122 comes straight after
  // it at 57. A present rate would push it 4 bytes further.
  EXPECT_EQ(hb[32 + 8 + 16 + 1], 0x22);
  hb[32 + 8 + 16] = 2;
  EXPECT_EQ(refusal(HedgeTwapOrderRecord::decode(hb)), "tag for enum is not valid, found 2");

  // An agent record whose status is not UTF-8; trailing bytes are accepted.
  AgentRecord a;
  a.status = "x";
  Bytes ab = wire::encode(a);
  // The status text starts at 56, after 48 bytes of earlier fields and its own 8-byte length. The
  // length stays 1, so only the character is wrong, and the index in the error counts from the
  // start of the text.
  ab[6 * 8 + 8] = 0xFF;
  EXPECT_EQ(refusal(AgentRecord::decode(ab)), "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0");
  Bytes at = wire::encode(a);
  at.push_back(0);
  EXPECT_EQ(refusal(AgentRecord::decode(at)), "<ok>");

  // An entry-id list claiming a million ids but holding ten ends at the input, reserving
  // nothing for the claim.
  Bytes list = encode_entry_id_list(EntryIdList(10));
  list[0] = 0x40, list[1] = 0x42, list[2] = 0x0F;  // 1,000,000
  EXPECT_EQ(refusal(decode_entry_id_list(list)), "io error: unexpected end of file");
  // Seven bytes cannot hold even the 8-byte count, so this fails before any id is read.
  EXPECT_EQ(refusal(decode_entry_id_list(Bytes(7, 0))), "io error: unexpected end of file");

  // A group must hold every field, its status tag below 2.
  Bytes g = wire::encode(GroupRecord{});
  EXPECT_EQ(refusal(decode_record<GroupRecord>(std::span(g).first(g.size() - 1))), "io error: unexpected end of file");
  // Offset 96 holds only while the owner key and member list are empty, each leaving just its
  // 8-byte length in front of the status.
  g[32 + 8 + 32 + 8 + 16] = 2;
  EXPECT_EQ(refusal(decode_record<GroupRecord>(g)), "invalid value: integer `2`, expected variant index 0 <= i < 2");

  // An inheritance directive's abatement byte must be 0 or 1, and a forged bequest count
  // ends at the input without a large reservation.
  Bytes d = wire::encode(InheritanceDirective{});
  Bytes abate = d;
  // The abatement byte is at 104 only because there are no bequests; each one would shift it by
  // 40.
  abate[32 + 32 + 8 + 32] = 2;
  EXPECT_EQ(refusal(decode_record<InheritanceDirective>(abate)), "invalid u8 while decoding bool, expected 0 or 1, found 2");
  Bytes forged = d;
  // The count occupies bytes 64 to 71, low byte first, so a 1 in its sixth byte is worth 2^(8 *
  // 5).
  forged[64 + 5] = 1;  // 2^40 bequests
  EXPECT_EQ(refusal(decode_record<InheritanceDirective>(forged)), "io error: unexpected end of file");

  // A Type-K setting change shorter than 81 bytes, and one whose flag byte is 2.
  Bytes k = wire::encode(TypeKSettingChange{});
  EXPECT_EQ(refusal(decode_record<TypeKSettingChange>(std::span(k).first(80))), "io error: unexpected end of file");
  k[64] = 2;
  EXPECT_EQ(refusal(decode_record<TypeKSettingChange>(k)), "invalid u8 while decoding bool, expected 0 or 1, found 2");

  // An invoice status of 5 names none of the five.
  Bytes i = wire::encode(InvoiceRecord{});
  // The sum gives 59, counted for a default record; filling in variable-length or optional fields
  // ahead of the status would move it.
  i[32 + 8 + 1 + 8 + 8 + 1 + 1] = 5;
  EXPECT_EQ(refusal(decode_record<InvoiceRecord>(i)), "invalid value: integer `5`, expected variant index 0 <= i < 5");
}

TEST(StoreRecords, LifecycleLayoutRefusalsInTheirOrder) {
  auto text = [](const Bytes& v) {
    auto r = CommitmentLifecycleState::decode(v);
    return r ? std::string("<ok>") : r.error().message();
  };
  // One byte under the 14-byte minimum. The length is tested before the version, so version 0 is
  // not what gets reported.
  Bytes thirteen(13, 0);
  EXPECT_EQ(text(thirteen), "storage error: CommitmentLifecycleState too short");  // even with version 0
  Bytes v2(14, 0);
  v2[0] = 2;
  EXPECT_EQ(text(v2), "storage error: unsupported CommitmentLifecycleState version: 2");
  // The layout is 12 header bytes, 48 per retained entry, a 2-byte grace count, then 48 per grace
  // entry. With R = 1 the retained entry ends at 12 + 48 = 60, so 59 bytes cut it one short.
  Bytes one_retained(59, 0);
  one_retained[0] = 1;
  one_retained[11] = 1;  // R = 1
  EXPECT_EQ(text(one_retained), "storage error: CommitmentLifecycleState truncated in retained versions");
  one_retained.resize(60);
  EXPECT_EQ(text(one_retained), "storage error: CommitmentLifecycleState truncated before grace count");
  // Growing the buffer appends zeros, which here read as a grace count of 0, so 62 bytes form a
  // complete record.
  one_retained.resize(62);
  auto ok = CommitmentLifecycleState::decode(one_retained);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->retained_versions.size(), 1u);
  Bytes grace(14, 0);
  grace[0] = 1;
  grace[13] = 1;  // G = 1, no entry behind it
  EXPECT_EQ(text(grace), "storage error: CommitmentLifecycleState truncated in grace entries");
  Bytes closed(14, 0);
  closed[0] = 1;
  // A closed byte of 7 reads as true, unlike the flag bytes of the records above, where 2 is
  // already refused.
  closed[1] = 7;
  EXPECT_TRUE(CommitmentLifecycleState::decode(closed)->closed);
  EXPECT_EQ(CommitmentLifecycleState{}.encode().value(), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(StoreRecords, DrainStateNeedsItsRate) {
  auto r = DrainState::decode(Bytes(16, 0));
  // Fatal on purpose: the next check reads the error, which exists only if decoding failed.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "storage error: DrainState too short: 16 < 24. A record that does not carry rate_at_commitment cannot be "
            "billed, and no compiled rate exists to back-fill it.");
  Bytes v(32, 0);
  // The third number fills bytes 16 to 23 with its low byte last, so this sets it to 5. The 9 at
  // byte 31 lies past the 24 bytes that are read and must not affect the result.
  v[23] = 5;
  v[31] = 9;
  EXPECT_EQ(DrainState::decode(v).value(), (DrainState{0, 0, 5}));
}

TEST(StoreRecords, ExtensionKeys) {
  Bytes32 a{}, p{}, t{};
  a.fill(0xAB), p.fill(0x01), t.fill(0xF0);
  std::string ab, o1, f0;
  // Each byte becomes two lowercase hex digits, so every 32-byte id contributes 64 characters to a
  // key.
  for (int i = 0; i < 32; ++i) ab += "ab", o1 += "01", f0 += "f0";
  EXPECT_EQ(timelock_extension_key(a), "timelock_extension:v1:" + ab);
  // The three ids appear in argument order; distinct fill bytes make a swap visible. This key also
  // begins with the plain extension key's prefix, so a scan by that prefix alone would match both
  // kinds.
  EXPECT_EQ(extension_invalidation_key(a, p, t), "timelock_extension:v1:invalidated:" + ab + ":" + o1 + ":" + f0);
}

}  // namespace
}  // namespace tesmir::records
