// Deed ids as every deed method reads them, and the stored deed state as the RPC side accepts
// it: only in the bytes the deed engine's encoder writes, within its size bound, and only for
// the chain it is filed under.
#include "rpc/deed_reads_fixture.hpp"
#include "state/db_trees.hpp"

namespace tesmir::rpc::test {
namespace {
namespace deed_ids_records_cases {

const std::string kId = [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "ab";
  return s;
}();
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct RpcDeedsIds : DeedReads {};

TEST_F(RpcDeedsIds, OneParserForEveryDeedMethod) {
  std::string g_at_5 = kId;
  g_at_5[5] = 'g';
  std::string odd_with_junk = kId.substr(0, 62) + "z";
  struct Case {
    std::string text;
    std::string refusal;  // empty: accepted as kId
  };
  const std::vector<Case> cases = {
      {" \t" + kId + "\n", ""},
      {"\xe2\x80\x83" + kId, ""},  // an em space is white space too
      {upper(kId), ""},
      {kId.substr(0, 63), "invalid deed id: Odd number of digits"},
      {odd_with_junk, "invalid deed id: Odd number of digits"},
      {g_at_5, "invalid deed id: Invalid character 'g' at position 5"},
      {kId.substr(0, 62), "deed id must be 32 bytes of hex"},
      {kId + "ab", "deed id must be 32 bytes of hex"},
      {"", "deed id must be 32 bytes of hex"},
      {std::string(64, '0'), "the deed id cannot be zero"},
      {"0x" + kId, "invalid deed id: Invalid character 'x' at position 1"},
  };
  const std::vector<std::pair<std::string, std::string>> methods = {
      {"tesmir_getReferenceDeedV2", ""},      {"tesmir_getReferenceDeedV2Fills", ",0,0"},
      {"tesmir_getDeliveries", ""},           {"tesmir_getCorpusReceipts", ""},
      {"tesmir_getFundingIntent", ""},        {"tesmir_getPlainFundingIntent", ""},
  };
  for (const Case& c : cases) {
    for (const auto& [method, rest] : methods) {
      const std::string answer = call(method, "[" + json_text(c.text) + rest + "]");
      if (c.refusal.empty()) {
        EXPECT_EQ(answer.find("\"error\""), std::string::npos) << method << " " << c.text << ": " << answer;
      } else {
        EXPECT_EQ(answer, error_envelope(-32602, c.refusal)) << method << " " << c.text;
      }
    }
  }
  // Answered in lower case, whatever case was asked.
  EXPECT_EQ(call("tesmir_getReferenceDeedV2Fills", "[" + json_text(" " + upper(kId)) + ",3,3]"),
            envelope(R"({"label":"reference","deed_id":")" + kId +
                     R"(","from_slot":3,"to_slot":3,"fill_events":[],"intent_events":[]})"));
}

TEST_F(RpcDeedsIds, TheSettlementReadsTakeTheirOwnExactForms) {
  std::string g = kId;
  g[7] = 'g';
  for (const std::string& bad : {std::string(64, '0'), kId.substr(0, 63), g, " " + kId})
    EXPECT_EQ(call("tesmir_getNativeQvDeed", "[" + json_text(bad) + "]"),
              error_envelope(-32602, "native QV deed ID must be a nonzero 32-byte hexadecimal value"))
        << bad;
  EXPECT_EQ(call("tesmir_getNativeQvDeed", "[" + json_text(upper(kId)) + "]"), envelope("null"));
  for (const std::string& bad : {kId.substr(0, 63), kId + "a", g, kId + " ", std::string()})
    EXPECT_EQ(call("tesmir_getInvestmentPortfolio", R"({"bookId":)" + json_text(bad) + "}"),
              error_envelope(-32602, "portfolio book ID must contain exactly 64 hexadecimal characters"))
        << bad;
  EXPECT_EQ(call("tesmir_getInvestmentPortfolio", "[" + json_text(upper(kId)) + "]"),
            error_envelope(-32603, "settlement book is missing"));
}

// ---- the stored deed state

struct RpcDeedsRecords : DeedReads {
  Bytes32 deed = filled32(0xD1);
  records::DeedStateM4 state;
  void SetUp() override {
    DeedReads::SetUp();
    state = funded(filled32(0xD0), deed);
  }
  std::string loaded() {
    auto r = load_deed_state_m4(*db, chain, deed);
    if (!r) return r.error().message();
    if (!*r) return "none";
    auto again = records::encode_deed_state_m4(**r);
    auto stored = db->get_meta(deed_key(deed));
    return again && stored && *stored && *again == **stored ? "the stored bytes" : "another record";
  }
  // Header and body without the encoder's bound.
  static Bytes unbounded(const records::DeedStateM4& s) {
    Bytes out = {4, 0, 2};
    const Bytes body = wire::encode(s);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
};

constexpr std::string_view kPrefix = "storage error: native reference M4 state: ";

TEST_F(RpcDeedsRecords, OnlyTheEncodersBytesWithinTheBound) {
  EXPECT_EQ(loaded(), "the stored bytes");
  const Bytes good = *records::encode_deed_state_m4(state);
  const auto with = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  // The body of the corpus status: the one byte two states differing in it differ by.
  records::DeedStateM4 unfunded = state;
  unfunded.corpus.status = records::CorpusStatus::Unfunded;
  const Bytes other = *records::encode_deed_state_m4(unfunded);
  ASSERT_EQ(other.size(), good.size());
  std::size_t status_at = 0;
  while (good[status_at] == other[status_at]) ++status_at;

  const std::string mismatch = std::string(kPrefix) + "record version, kind or canonical encoding mismatch";
  const std::string short_input = std::string(kPrefix) + "decoding: io error: unexpected end of file";
  struct Case {
    const char* name;
    Bytes value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"version 3", with([](Bytes& b) { b[0] = 3; }), mismatch},
      {"kind 1", with([](Bytes& b) { b[2] = 1; }), mismatch},
      {"one byte more", with([](Bytes& b) { b.push_back(0); }),
       std::string(kPrefix) + "decoding: Slice had bytes remaining after deserialization"},
      {"one byte short, version 3 too", with([](Bytes& b) {
         b.pop_back();
         b[0] = 3;
       }), short_input},
      {"two bytes", Bytes{4, 0}, short_input},
      {"corpus tag 5", with([&](Bytes& b) { b[status_at] = 5; }),
       std::string(kPrefix) + "decoding: invalid value: integer `5`, expected variant index 0 <= i < 5"},
  };
  for (const Case& c : cases) {
    put_raw(deed_key(deed), c.value);
    EXPECT_EQ(loaded(), c.want) << c.name;
  }
  // Through the view the same text fails the call.
  EXPECT_EQ(call("tesmir_getReferenceDeedV2", "[\"" + crypto::hex_encode(deed) + "\"]"),
            error_envelope(-32603, cases.back().want));

  // 262,141 bytes of body are the most a record holds; one more is refused by the re-encoding.
  records::DeedStateM4 big = state;
  const std::size_t body = wire::encoded_size(big);
  big.terms.custody.vault_profile.append(records::kDeedStateBodyBudget - body, 'v');
  ASSERT_EQ(wire::encoded_size(big), records::kDeedStateBodyBudget);
  put_raw(deed_key(deed), unbounded(big));
  EXPECT_EQ(loaded(), "the stored bytes");
  big.terms.custody.vault_profile.push_back('v');
  put_raw(deed_key(deed), unbounded(big));
  EXPECT_EQ(loaded(), std::string(kPrefix) + "encoding: the size limit has been reached");

  // Filed under this chain, naming another.
  records::DeedStateM4 elsewhere = state;
  elsewhere.mandate.chain_domain = filled32(0xC2);
  put_state(deed, elsewhere);
  EXPECT_EQ(loaded(), std::string(kPrefix) + "deed state chain mismatch");
  for (const char* method : {"tesmir_getDeliveries", "tesmir_getCorpusReceipts"})
    EXPECT_EQ(call(method, "[\"" + crypto::hex_encode(deed) + "\"]"),
              error_envelope(-32603, std::string(kPrefix) + "deed state chain mismatch"))
        << method;

  // A store that cannot deliver the value fails the read with its text.
  put_state(deed, state);
  const std::string key = deed_key(deed);
  db->set_store_fault(state::StoreFault({}, [key](state::Tree t, state::ByteView k) -> std::optional<std::string> {
    if (t == state::Tree::meta && std::string_view(reinterpret_cast<const char*>(k.data()), k.size()) == key)
      return "disk gone";
    return std::nullopt;
  }));
  EXPECT_EQ(loaded(), "storage error: disk gone");
  EXPECT_EQ(call("tesmir_getReferenceDeedV2", "[\"" + crypto::hex_encode(deed) + "\"]"),
            error_envelope(-32603, "storage error: the node's store could not be read"));
  db->set_store_fault(state::StoreFault());
  EXPECT_EQ(loaded(), "the stored bytes");
}

TEST_F(RpcDeedsRecords, TheClockIsEightBytesOrNone) {
  EXPECT_EQ(*read_chain_time_high_water(*db), static_cast<std::uint64_t>(now));
  committed([&] { drop_meta("chain_time_high_water"); });
  EXPECT_EQ(*read_chain_time_high_water(*db), 0u);
  put_raw("chain_time_high_water", Bytes(7, 1));
  EXPECT_EQ(read_chain_time_high_water(*db).error().message(),
            "storage error: signal state chain_time_high_water: clock is not 8 bytes");
  EXPECT_EQ(call("tesmir_getDeedLimits", "[]"),
            error_envelope(-32603, "storage error: signal state chain_time_high_water: clock is not 8 bytes"));
}

}  // namespace deed_ids_records_cases
}  // namespace
}  // namespace tesmir::rpc::test
