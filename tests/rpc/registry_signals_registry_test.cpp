// The governance registry reads, the group reads and the agent listings on a scratch store:
// the key-segment rule before any read, the strict readers of definitions and rows, the
// reverse index checked against its row, and members and texts compared as stored.
#include <gtest/gtest.h>

#include "rpc/registry_signals_fixture.hpp"
#include "state/db_trees.hpp"
#include "state/stores/groups/group_records.hpp"

namespace tesmir::rpc::test::registry_signals {
namespace {
namespace registry_cases {

constexpr std::string_view kWillNotDecodeTail =
    ". Refused rather than treated as vacant — a row read as absent is a write-once row somebody else gets to claim.";

class RpcRegistrySignalsRegistries : public RegistrySignalsDb {
 protected:
  std::string row(std::string_view id, std::string_view key) {
    return call("tesmir_getRegistryRow", "[" + jtext(id) + "," + jtext(key) + "]");
  }
  std::string definition(std::string_view id) { return call("tesmir_getRegistryDefinition", "[" + jtext(id) + "]"); }
  std::string by_account(std::string_view id, std::string_view account) {
    return call("tesmir_getRegistryRowByAccount", "[" + jtext(id) + "," + jtext(account) + "]");
  }
  // The message of an error answer.
  static std::string message_of(const std::string& answer) {
    auto v = json::parse(answer);
    const json::Value* e = v ? v->find("error") : nullptr;
    return e && e->find("message") ? e->find("message")->as_string() : "no error: " + answer;
  }
};

TEST_F(RpcRegistrySignalsRegistries, SegmentsAreCheckedBeforeAnyRead) {
  // With every meta read failing, a well-formed id reaches the store and an ill-formed one
  // never does.
  fail_reads_of(state::Tree::meta);
  const std::string segment = invalid("Invalid registry key segment");
  const std::string read = internal("storage error: the node's store could not be read");
  const struct {
    std::string id;
    bool valid;
  } ids[] = {{"a", true},  {"reg-1_x", true},   {std::string(32, '7'), true}, {"", false},
             {std::string(33, 'a'), false}, {"Kyc", false}, {"a/b", false}, {"a b", false}, {"caf\xc3\xa9", false}};
  for (const auto& c : ids) {
    const std::string want = c.valid ? read : segment;
    EXPECT_EQ(definition(c.id), want) << c.id;
    EXPECT_EQ(row(c.id, "m"), want) << c.id;
    EXPECT_EQ(by_account(c.id, "not an account"), c.valid ? invalid("Invalid registry account") : segment) << c.id;
  }
  EXPECT_EQ(row("a", std::string(64, 'k')), read);
  EXPECT_EQ(row("a", std::string(65, 'k')), segment);
  EXPECT_EQ(row("a", ""), segment);
  heal();
  EXPECT_EQ(definition("a"), result("null"));
  EXPECT_EQ(row("a", "m"), result("null"));
}

TEST_F(RpcRegistrySignalsRegistries, TheDefinitionReaderIsStrict) {
  const std::string decode_head = "serialization error: governance registry 'x' has a stored schema that will not decode: ";
  const std::string decode_tail =
      ". NOTHING IS WRITTEN — a schema read as absent would let a later Define re-rule who may write every row "
      "already in it.";
  const struct {
    std::string stored;
    std::string want;  // the answer's result, or the fault text inside the decode error
    bool decodes;
  } cases[] = {
      {R"({"authority":"self","attributes":[{"name":"b","ty":"U64","required":true},{"name":"a","ty":{"U64":null},"required":false}],"defined_at":5})",
       R"({"registry_id":"x","authority":"self","attest_scope":null,"defined_at":5,"attributes":[{"name":"b","ty":"U64","required":true},{"name":"a","ty":"U64","required":false}]})",
       true},
      {R"(  ["attested","Kyc",[["n",{"String":[[97],8]},false],["o",{"OneOf":{"allowed":["x"]}},true]],-7]  )",
       R"({"registry_id":"x","authority":"attested","attest_scope":"Kyc","defined_at":-7,"attributes":[{"name":"n","ty":{"String":{"charset":[97],"max_len":8}},"required":false},{"name":"o","ty":{"OneOf":{"allowed":["x"]}},"required":true}]})",
       true},
      {R"({"defined_at":1,"extra":{"x":[1]},"attributes":[],"authority":"governance","attest_scope":null})",
       R"({"registry_id":"x","authority":"governance","attest_scope":null,"defined_at":1,"attributes":[]})", true},
      {R"(["self",null,[]])", "invalid length 3, expected struct RegistryDefinition with 4 elements", false},
      {R"({"authority":"self","attributes":[],"defined_at":1} {})", "trailing characters", false},
      {R"({"authority":"self","attributes":[],"defined_at":1}x)", "trailing characters", false},
      {R"({"authority":"self","attributes":[{"name":"s","ty":"String","required":true}],"defined_at":1})",
       "invalid type: unit variant, expected struct variant", false},
      {R"({"authority":"self","attributes":[{"name":"b","ty":{"Bytes":{"max_len":4294967296}},"required":true}],"defined_at":1})",
       "invalid value: integer `4294967296`, expected u32", false},
      {R"({"authority":"self","attributes":[],"defined_at":1.5})", "invalid type", false},
      {R"({"authority":"self","authority":"self","attributes":[],"defined_at":1})", "duplicate field `authority`", false},
  };
  for (const auto& c : cases) {
    plant_meta_text("reg/schema/x", c.stored);
    const std::string answer = definition("x");
    if (c.decodes) {
      EXPECT_EQ(answer, result(c.want)) << c.stored;
      continue;
    }
    const std::string m = message_of(answer);
    EXPECT_TRUE(m.starts_with(decode_head) && m.ends_with(decode_tail)) << m;
    EXPECT_NE(m.find(c.want), std::string::npos) << m;
    EXPECT_NE(answer.find(R"("code":-32603)"), std::string::npos) << answer;
  }
}

TEST_F(RpcRegistrySignalsRegistries, RowsKeepTheirStoredValueForms) {
  plant_meta_text("reg/row/r/m",
                  R"({"account_id":"A","registered_at":9,"attributes":[["u",{"U64":7}],["b",{"Bool":true}],)"
                  R"(["h",{"Bytes32":[)" + std::string("1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1") +
                      R"(]}],["max",{"U128":18446744073709551615}]],"extra":1})");
  EXPECT_EQ(row("r", "m"),
            result(R"({"registry_id":"r","member_key":"m","account_id":"A","registered_at":9,"attestation":null,)"
                   R"("attributes":[{"name":"u","value":{"U64":7}},{"name":"b","value":{"Bool":true}},)"
                   R"({"name":"h","value":{"Bytes32":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]}},)"
                   R"({"name":"max","value":{"U128":18446744073709551615}}]})"));
  EXPECT_EQ(call("tesmir_getRegistryRow", R"({"registryId":"r","key":"m"})"), row("r", "m"));

  plant_meta_text("reg/row/r/big", R"({"account_id":"A","registered_at":9,"attributes":[["big",{"U128":18446744073709551616}]]})");
  EXPECT_EQ(row("r", "big"), internal("registry 'r' row 'big' attribute 'big' will not encode: number out of range"));

  plant_meta_text("reg/row/r/nt", R"({"account_id":"A","attestation":null,"attributes":[]})");
  const std::string m = message_of(row("r", "nt"));
  EXPECT_TRUE(m.starts_with("serialization error: governance registry 'r' row 'nt' will not decode: missing field "
                            "`registered_at`"))
      << m;
  EXPECT_TRUE(m.ends_with(kWillNotDecodeTail)) << m;

  // The writer's own encoding reads back through the same reader.
  records::RegistryRow written{"B", -1, std::string(64, 'a'), {}};
  written.attributes.emplace_back("who", records::stored_attribute::AccountId{b32(2)});
  put_meta("reg/row/r/w", records::encode_registry_row(written));
  const std::string w = row("r", "w");
  EXPECT_NE(w.find(R"("attestation":")" + std::string(64, 'a') + R"(","attributes":[{"name":"who","value":{"AccountId":[2,2,)"),
            std::string::npos)
      << w;
  fail_reads_under(state::Tree::meta, "reg/row/");
  EXPECT_EQ(row("r", "m"), internal("storage error: the node's store could not be read"));
}

TEST_F(RpcRegistrySignalsRegistries, ByAccountFollowsTheReverseIndexToItsRow) {
  const AccountId holder = filled_id(0x31), other = filled_id(0x32);
  const std::string h = holder.to_b58();
  EXPECT_EQ(by_account("qvtag", h), result("null"));
  EXPECT_EQ(by_account("qvtag", "1111111111111111111111111111111"), invalid("Invalid registry account"));  // 31 bytes
  EXPECT_EQ(by_account("Bad", "x"), invalid("Invalid registry key segment"));

  put_meta("reg/acct/qvtag/" + h, records::encode_registry_account_index({"alice-tag"}));
  EXPECT_EQ(by_account("qvtag", h),
            internal("serialization error: governance registry 'qvtag' has a reverse index for " + h +
                     " naming member key 'alice-tag', but no forward row lives there. The two families are written in "
                     "one batch and deleted in one batch, so this is a torn write and not an empty answer — reported "
                     "rather than returned as 'holds nothing'."));
  put_meta("reg/row/qvtag/alice-tag", records::encode_registry_row({other.to_b58(), 5, std::nullopt, {}}));
  EXPECT_EQ(by_account("qvtag", h),
            internal("storage error: registry 'qvtag' reverse index for " + h + " points to another account's row"));
  put_meta("reg/row/qvtag/alice-tag", records::encode_registry_row({h, 5, std::nullopt, {}}));
  EXPECT_EQ(by_account("qvtag", h), result(R"({"registry_id":"qvtag","member_key":"alice-tag","account_id":")" + h +
                                           R"(","registered_at":5,"attestation":null,"attributes":[]})"));
  EXPECT_EQ(call("tesmir_getRegistryRowByAccount", R"({"registryId":"qvtag","accountId":")" + h + R"("})"),
            by_account("qvtag", h));
  EXPECT_EQ(row("qvtag", "alice-tag"), by_account("qvtag", h)) << "one reader and one view serve both methods";

  plant_meta_text("reg/acct/qvtag/" + h, R"({"canonical":1})");
  const std::string m = message_of(by_account("qvtag", h));
  EXPECT_TRUE(m.starts_with("serialization error: governance registry 'qvtag' reverse index for " + h +
                            " will not decode: invalid type: integer `1`"))
      << m;
  const std::string one = call("tesmir_getRegistryRowByAccount", R"(["qvtag"])");
  EXPECT_NE(one.find(R"("message":"Invalid params")"), std::string::npos) << one;
}

class RpcRegistrySignalsGroups : public RegistrySignalsDb {
 protected:
  records::GroupRecord group(std::uint8_t id, std::vector<Bytes> members, bool dissolved = false) {
    records::GroupRecord g;
    g.group_id = b32(id);
    g.owner_pubkey = Bytes{0x0a, 0x0b};
    g.name_hash = b32(0x4e);
    g.members = std::move(members);
    g.member_count = g.members.size();
    g.created_at = 1'789'040'100;
    g.status = dissolved ? records::GroupStatus::Dissolved : records::GroupStatus::Active;
    g.spend_threshold = g.admin_threshold = 1;
    committed([&] { ASSERT_TRUE(state::put_group(*db, g)); });
    return g;
  }
  std::string member(std::string_view gid, std::string_view key) {
    return call("tesmir_isGroupMember", "[" + jtext(gid) + "," + jtext(key) + "]");
  }
};

TEST_F(RpcRegistrySignalsGroups, MembershipIsOfTheStoredKeyBytesInAnActiveGroup) {
  const Bytes key{0x01, 0x02, 0x03};
  group(0x11, {Bytes{0x09}, key});
  group(0x22, {key}, true);
  const std::string yes = result(R"({"member":true})"), no = result(R"({"member":false})");
  const struct {
    std::string gid, key, want;
  } cases[] = {
      {hex_of(b32(0x11)), "010203", yes},
      {"1111111111111111111111111111111111111111111111111111111111111111", "010203", yes},
      {hex_of(b32(0x11)), "01020304", no},  // one byte longer
      {hex_of(b32(0x11)), "0102", no},
      {hex_of(b32(0x11)), "", no},
      {hex_of(b32(0x22)), "010203", no},  // dissolved, though it lists the key
      {hex_of(b32(0x33)), "010203", no},  // no such group
      {std::string(62, '1'), "010203", invalid("group_id must be 32 bytes")},
      {std::string(63, '1'), "010203", invalid("Invalid group_id hex: Odd number of digits")},
      {hex_of(b32(0x11)), "zz", invalid("Invalid pubkey hex: Invalid character 'z' at position 0")},
  };
  for (const auto& c : cases) EXPECT_EQ(member(c.gid, c.key), c.want) << c.gid << " " << c.key;
  fail_reads_of(state::Tree::groups);
  EXPECT_EQ(member(hex_of(b32(0x11)), "010203"), internal("storage error: the node's store could not be read"));
}

TEST_F(RpcRegistrySignalsGroups, AGroupIsShownWithItsMembersInOrder) {
  std::vector<Bytes> members;
  for (std::uint8_t i = 7; i > 0; --i) members.push_back(Bytes{i, 0xff});
  group(0xab, members, true);
  const std::string upper = "ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB";
  EXPECT_EQ(call("tesmir_getGroup", "[" + jtext(upper) + "]"),
            result(R"({"created_at":1789040100,"group_id":")" + upper +
                   R"(","member_count":7,"members":["07ff","06ff","05ff","04ff","03ff","02ff","01ff"],"name_hash":")" +
                   hex_of(b32(0x4e)) + R"(","owner_pubkey":"0a0b","status":"Dissolved"})"));
  EXPECT_EQ(call("tesmir_getGroup", R"({"groupIdHex":")" + hex_of(b32(0x01)) + R"("})"), result("null"));
  EXPECT_EQ(call("tesmir_getGroup", "[" + jtext(std::string(66, 'a')) + "]"),
            invalid("group_id must be 32 bytes (64 hex chars)"));
  EXPECT_EQ(call("tesmir_getGroup", "[" + jtext(std::string(65, 'a')) + "]"), invalid("Invalid hex: Odd number of digits"));
  plant_raw(state::Tree::groups, b32(0xcd), view_of("short"));
  const std::string bad = call("tesmir_getGroup", "[" + jtext(hex_of(b32(0xcd))) + "]");
  EXPECT_NE(bad.find(R"("code":-32603,"message":"serialization error: )"), std::string::npos) << bad;
}

TEST_F(RpcRegistrySignalsGroups, AgentListingsCompareTextsAsStored) {
  const auto agent = [&](std::string name, std::string status) {
    records::AgentRecord a{name, "wallet-" + name, "code", "kyber", "op", "eu", std::move(status), 3, "gov"};
    committed([&] { ASSERT_TRUE(state::put_agent(*db, view_of(name), a)); });
  };
  agent("a1", "Active");
  agent("a2", "active");
  agent("a3", "Active ");
  agent("a4", "Active");
  const std::string listed = call("tesmir_getAgentRegistry", R"({"ignored":true})");
  EXPECT_EQ(listed, result(R"([{"agent_name":"a1","agent_wallet":"wallet-a1","agent_code_hash":"code",)"
                           R"("kyber_public_key_hex":"kyber","operator_wallet":"op","jurisdiction":"eu","status":"Active",)"
                           R"("registered_at":3,"governance_tx_id":"gov"},{"agent_name":"a4","agent_wallet":"wallet-a4",)"
                           R"("agent_code_hash":"code","kyber_public_key_hex":"kyber","operator_wallet":"op",)"
                           R"("jurisdiction":"eu","status":"Active","registered_at":3,"governance_tx_id":"gov"}])"));

  const auto custody = [&](std::string lock, std::string wallet) {
    records::AgentCustodyRecord r{lock, "bot", std::move(wallet), "code", "op", "axiom", 1, 2, 0, 500, "s"};
    committed([&] { ASSERT_TRUE(state::put_agent_custody_record(*db, view_of(lock), r)); });
  };
  custody("l1", "W");
  custody("l2", "w");
  custody("l3", "W");
  custody("l4", " W");
  const auto locks = [&](std::string_view wallet) {
    auto v = json::parse(call("tesmir_getAgentHistory", "[" + jtext(wallet) + "]"));
    std::vector<std::string> out;
    if (v && v->find("result") && v->find("result")->is_array())
      for (const auto& e : v->find("result")->as_array()) out.push_back(e.find("lock_id")->as_string());
    return out;
  };
  EXPECT_EQ(locks("W"), (std::vector<std::string>{"l1", "l3"}));
  EXPECT_EQ(locks("w"), (std::vector<std::string>{"l2"}));
  EXPECT_EQ(locks("nobody"), std::vector<std::string>{});
  EXPECT_EQ(call("tesmir_getAgentHistory", R"({"agentWallet":"nobody"})"), result("[]"));

  // One record that does not decode fails every call, whichever wallet it asks for.
  plant_raw(state::Tree::agent_custody_records, view_of("l9"), view_of("x"));
  for (std::string_view w : {"W", "nobody"}) {
    const std::string answer = call("tesmir_getAgentHistory", "[" + jtext(w) + "]");
    EXPECT_EQ(answer, internal("serialization error: io error: unexpected end of file")) << answer;
  }
  plant_raw(state::Tree::agent_registry, view_of("a9"), view_of("x"));
  EXPECT_EQ(call("tesmir_getAgentRegistry", "[]"), internal("serialization error: io error: unexpected end of file"));
  fail_reads_of(state::Tree::agent_registry);
  EXPECT_EQ(call("tesmir_getAgentRegistry", "[]"), internal("storage error: the node's store could not be read"));
}

}  // namespace registry_cases
}  // namespace
}  // namespace tesmir::rpc::test::registry_signals
