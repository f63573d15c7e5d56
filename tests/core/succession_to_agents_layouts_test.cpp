// Wire layouts of the verbs with tags 114 to 188 and of the records they carry.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/actions/accounts.hpp"
#include "core/actions/authority.hpp"
#include "core/actions/governance.hpp"
#include "core/actions/groups.hpp"
#include "core/actions/loans.hpp"
#include "core/actions/offers.hpp"
#include "core/actions/promises.hpp"
#include "core/actions/relics.hpp"
#include "core/actions/succession.hpp"
#include "core/actions/timelocks.hpp"
#include "core/actions/verifiers.hpp"
#include "core/verb_harness.hpp"
#include "core/wire.hpp"
#include "core/wire_fixtures.hpp"

namespace tesmir {
namespace {

constexpr std::size_t kAgentKeyLen = 1312;
constexpr std::size_t kAgentSigLen = 2420;

using test::acct;
using test::b32;
using test::hex;
using test::lock;
using test::refusal;
using test::with_tag;

Bytes key() { return Bytes(kAgentKeyLen, 0x4b); }

// ---------------------------------------------------------------------------------------
// Example bytes and refusals.

// A doubly optional setting has three encodings: leave (0), clear (1 0), set (1 1 value).
TEST(SuccessionToAgentsLayouts, ReceivePolicyNestedOptionBytes) {
  SetReceivePolicy p{1, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(wire::encode(p), hex("01000000 00 00 00"));
  p.expected_reference.emplace(std::nullopt);
  EXPECT_EQ(wire::encode(p), hex("01000000 00 0100 00"));
  p.match_sender_group.emplace(b32(0xab));
  Bytes want = hex("01000000 00 0100 0101");
  want.insert(want.end(), 32, 0xab);
  EXPECT_EQ(wire::encode(p), want);
  auto back = wire::decode<SetReceivePolicy>(want);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->expected_reference.has_value());
  EXPECT_FALSE(back->expected_reference->has_value());
  EXPECT_EQ(**back->match_sender_group, b32(0xab));

  // The inner presence byte is checked like any other.
  EXPECT_EQ(refusal<SetReceivePolicy>(hex("01000000 00 0102")), "tag for enum is not valid, found 2");
  EXPECT_EQ(refusal<SetReceivePolicy>(hex("01000000 03")), "tag for enum is not valid, found 3");
}

TEST(SuccessionToAgentsLayouts, SuccessionAuthorityRefusals) {
  // A sound SingleSig authority change, then its policy index raised to 4.
  Bytes sound = wire::encode(ChangeAccountAuthority{acct(1), auth_policy::SingleSig{key()}, {}, {}, {}, {}, {}, {}, {}, {}});
  ASSERT_TRUE(wire::decode<ChangeAccountAuthority>(sound));
  Bytes bad = sound;
  bad[32] = 4;
  EXPECT_EQ(refusal<ChangeAccountAuthority>(bad), "invalid value: integer `4`, expected variant index 0 <= i < 4");
  EXPECT_EQ(refusal<AuthPolicy>(hex("ffffffff")), "invalid value: integer `4294967295`, expected variant index 0 <= i < 4");

  // require_identity_verified's value byte is a bool.
  Bytes group = wire::encode(ChangeAccountAuthority{acct(1), auth_policy::Group{}, {}, {}, {}, {}, {}, {}, {}, {}});
  group[32 + 36 + 1] = 1;
  group.insert(group.begin() + 32 + 36 + 2, 2);
  EXPECT_EQ(refusal<ChangeAccountAuthority>(group), "invalid u8 while decoding bool, expected 0 or 1, found 2");

  Bytes faucet = wire::encode(GroupFaucetCreate{});
  faucet[32 + 8 + 1 + 16] = 7;
  EXPECT_EQ(refusal<GroupFaucetCreate>(faucet), "invalid u8 while decoding bool, expected 0 or 1, found 7");

  EXPECT_EQ(refusal<OfferValue>([] {
              Bytes b = wire::encode(OfferValue{acct(1), 1, 2, std::string("x")});
              b.back() = 0xff;
              return b;
            }()),
            "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(refusal<DeclineOffer>([] {
              Bytes b = wire::encode(DeclineOffer{b32(1), std::string("abc")});
              b.pop_back();
              return b;
            }()),
            "io error: ");

  // Values the ledger refuses still decode: the codec checks shapes only.
  EXPECT_TRUE(wire::decode<TriggerDormancy>(wire::encode(TriggerDormancy{acct(1), 7})));
  EXPECT_TRUE(wire::decode<SetReceivePolicy>(wire::encode(SetReceivePolicy{0, 9, {}, {}})));
}

TEST(SuccessionToAgentsLayouts, GuardianRegistryBytes) {
  // SetGuardianUntil(1234) on lock 11..11: index 2, presence 1, then the u64.
  Bytes want(32, 0x11);
  for (auto b : hex("02000000 01 d204000000000000")) want.push_back(b);
  EXPECT_EQ(wire::encode(GuardianRotate{lock(0x11), guardian_rotation_op::SetGuardianUntil{1234}}), want);

  // Upsert("rg", "mk", [("a", U64 5)]): index 1, two strings, one pair whose value is index 1.
  Bytes upsert = hex(
      "01000000 0200000000000000 7267 0200000000000000 6d6b 0100000000000000"
      " 0100000000000000 61 01000000 0500000000000000 00 00");
  GovernanceRegistryWrite w{registry_op::Upsert{"rg", "mk", {{std::string("a"), attribute_value::U64{5}}}}, {}, {}};
  EXPECT_EQ(wire::encode(w), upsert);
  auto back = wire::decode<GovernanceRegistryWrite>(upsert);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == w);
}

TEST(SuccessionToAgentsLayouts, GuardianRegistryRefusals) {
  const std::string bad_op = "invalid value: integer `3`, expected variant index 0 <= i < 3";
  const std::string bad_value = "invalid value: integer `9`, expected variant index 0 <= i < 9";
  GovernanceRegistryWrite w{registry_op::Remove{"rg", "mk"}, {}, {}};
  Bytes sound = wire::encode(w);
  ASSERT_TRUE(wire::decode<GovernanceRegistryWrite>(sound));
  Bytes b = sound;
  b[0] = 3;
  EXPECT_EQ(refusal<GovernanceRegistryWrite>(b), bad_op);

  // An Upsert whose single value carries index 9 (byte 41 is the value's index).
  Bytes up = wire::encode(GovernanceRegistryWrite{registry_op::Upsert{"rg", "mk", {{std::string("a"), attribute_value::U64{5}}}}, {}, {}});
  ASSERT_EQ(up[41], 1);
  up[41] = 9;
  EXPECT_EQ(refusal<GovernanceRegistryWrite>(up), bad_value);

  Bytes def = wire::encode(GovernanceRegistryWrite{registry_op::Define{"rg", {AttributeDef{"a", attribute_type::U64{}, false}}}, {}, {}});
  ASSERT_EQ(def[31], 1);
  def[31] = 9;
  EXPECT_EQ(refusal<GovernanceRegistryWrite>(def), bad_value);

  EXPECT_EQ(refusal<GuardianRotate>([] {
              Bytes r(32, 0);
              r.push_back(5);
              r.resize(r.size() + 3, 0);
              return r;
            }()),
            "invalid value: integer `5`, expected variant index 0 <= i < 5");

  // required and a Bool value are bools; allowed too.
  Bytes req = wire::encode(GovernanceRegistryWrite{registry_op::Define{"rg", {AttributeDef{"a", attribute_type::U64{}, false}}}, {}, {}});
  req[35] = 2;
  EXPECT_EQ(refusal<GovernanceRegistryWrite>(req), "invalid u8 while decoding bool, expected 0 or 1, found 2");
  EXPECT_EQ(refusal<GovernanceRelicDenominationSet>(hex("0000000000000000 03")), "invalid u8 while decoding bool, expected 0 or 1, found 3");
  EXPECT_EQ(refusal<AttributeValue>(hex("00000000 02")), "invalid u8 while decoding bool, expected 0 or 1, found 2");

  // Values outside a registry's definitions are the registry's to refuse, not the codec's.
  auto odd = GovernanceRegistryWrite{registry_op::Upsert{"rg", "mk", {{std::string("a"), attribute_value::OneOf{"?"}}}}, {}, {}};
  EXPECT_TRUE(wire::decode<GovernanceRegistryWrite>(wire::encode(odd)));
}

TEST(SuccessionToAgentsLayouts, OffersPromisesRefusals) {
  // A promise that stops after `extension` lacks its residual.
  ScheduledPromise p{b32(1), 1200, 1, 12, 86400, 1789040036, 1, std::nullopt, std::string("dev"), Bytes{1, 2}, acct(9)};
  Bytes full = wire::encode(p);
  Bytes cut(full.begin(), full.end() - 32);
  EXPECT_EQ(refusal<ScheduledPromise>(cut), "io error: unexpected end of file");
  cut.insert(cut.end(), 31, 0x09);
  EXPECT_EQ(refusal<ScheduledPromise>(cut), "io error: unexpected end of file");

  // adjudicated, active and enabled are bools.
  Bytes open = wire::encode(CreateOpenOffer{});
  open[9] = 2;
  EXPECT_EQ(refusal<CreateOpenOffer>(open), "invalid u8 while decoding bool, expected 0 or 1, found 2");
  EXPECT_EQ(refusal<LoanForbearanceSet>(hex("0000000000000000 05")), "invalid u8 while decoding bool, expected 0 or 1, found 5");
  EXPECT_EQ(refusal<TypeKConfigure>(hex("ff 0000000000000000")), "invalid u8 while decoding bool, expected 0 or 1, found 255");
  EXPECT_EQ(refusal<CreateWaterfallOffer>(hex("0000000000000000 0000000000000000 02")), "tag for enum is not valid, found 2");

  EXPECT_EQ(refusal<LoanServicerAssign>(hex("0100000000000000 c3 0000000000000000")),
            "string is not valid utf8: incomplete utf-8 byte sequence from index 0");
  EXPECT_EQ(refusal<LoanServicerRevoke>(hex("0500000000000000 6162")), "io error: ");

  // Modes are plain bytes here and an empty chain is a shape like any other.
  ScheduledPromise odd{};
  odd.schedule_kind = 9;
  odd.recipient_mode = 200;
  EXPECT_TRUE(wire::decode<ScheduledPromise>(wire::encode(odd)));
  EXPECT_TRUE(wire::decode<CreateWaterfallOffer>(wire::encode(CreateWaterfallOffer{})));
}

TEST(SuccessionToAgentsLayouts, GovernanceRelicLifecycleRefusals) {
  // A revocation that stops after `ext` lacks its successor's presence byte.
  Bytes revoke = wire::encode(RelicRevoke{b32(1), b32(2), std::string("m"), Bytes{}, std::nullopt});
  revoke.pop_back();
  EXPECT_EQ(refusal<RelicRevoke>(revoke), "io error: unexpected end of file");

  // A nested media reference fails by its own rules: retention has two values.
  RelicFossilize fossil{b32(1), b32(2), std::vector<MediaRef>{MediaRef{}}, std::nullopt};
  Bytes b = wire::encode(fossil);
  const std::size_t retention = 32 + 32 + 1 + 8 + 2 + 34 + 8;
  ASSERT_EQ(b[retention], 0);
  b[retention] = 2;
  EXPECT_EQ(refusal<RelicFossilize>(b), "invalid value: integer `2`, expected variant index 0 <= i < 2");

  EXPECT_EQ(refusal<GovernanceParamUpdate>(hex("0100000000000000 ff")),
            "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(refusal<GovernanceVerbEnable>(hex("0000000000000000 07")), "tag for enum is not valid, found 7");
  EXPECT_EQ(refusal<SetGovernanceAuthority>(hex("2c00000000000000 41")), "io error: ");

  // The assembly's mint record sits first and is read in full before the component list.
  RelicAssemble assemble{};
  assemble.component_relic_ids = {b32(5), b32(6)};
  Bytes a = wire::encode(assemble);
  EXPECT_EQ(a.size(), wire::encoded_size(RelicMintAction{}) + 8 + 64 + 1);
  auto back = wire::decode<RelicAssemble>(a);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->component_relic_ids.size(), 2u);

  // A name the ledger does not know, and text that is not Base58, still decode.
  EXPECT_TRUE(wire::decode<SetGovernanceAuthority>(wire::encode(SetGovernanceAuthority{"0OIl not base58"})));
}

TEST(SuccessionToAgentsLayouts, BondsHaltAgentsBytes) {
  // Two-split tithe: count, then each destination and its little-endian weight.
  SetTithe t{{TitheSplit{acct(0xaa), 10000}, TitheSplit{acct(0xbb), 1}}};
  Bytes want = hex("0200000000000000");
  want.insert(want.end(), 32, 0xaa);
  for (auto b : hex("1027")) want.push_back(b);
  want.insert(want.end(), 32, 0xbb);
  for (auto b : hex("0100")) want.push_back(b);
  EXPECT_EQ(wire::encode(t), want);

  // Absent and present-but-empty `ext` are different statements.
  EXPECT_EQ(wire::encode(RelicSecretCommit{b32(0), b32(0), std::nullopt}).back(), 0);
  Bytes empty_ext = wire::encode(RelicSecretCommit{b32(0), b32(0), Bytes{}});
  EXPECT_EQ(Bytes(empty_ext.end() - 9, empty_ext.end()), hex("01 0000000000000000"));
}

TEST(SuccessionToAgentsLayouts, BondsHaltAgentsRefusals) {
  EXPECT_EQ(refusal<VerifierBondExit>(hex("0200000000000000 c328")),
            "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(refusal<RelicAssertClaim>([] {
              Bytes b = wire::encode(RelicAssertClaim{b32(1), 5, Bytes{1, 2, 3}});
              b.pop_back();
              return b;
            }()),
            "io error: unexpected end of file");
  Bytes grant = wire::encode(AgentAuthorityGrant{});
  grant[8 + 16 + 16 + 8 + 32 + 1] = 3;
  EXPECT_EQ(refusal<AgentAuthorityGrant>(grant), "tag for enum is not valid, found 3");

  // Nine splits of weight 0 are the ledger's to refuse.
  SetTithe nine;
  nine.splits.resize(9);
  EXPECT_TRUE(wire::decode<SetTithe>(wire::encode(nine)));
}

}  // namespace
}  // namespace tesmir
