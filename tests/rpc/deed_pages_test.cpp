// A deed's deliveries and corpus receipts, a page at a time: the page rules, a record missing
// or filed under another number, the parameter refusals in their order, and the exact answer.
#include "rpc/deed_reads_fixture.hpp"

namespace tesmir::rpc::test {
namespace {
namespace deed_pages_cases {

struct RpcDeedsPages : DeedReads {
  Bytes32 deed = filled32(0xD2);
  std::string id = crypto::hex_encode(filled32(0xD2));
  records::DeedStateM4 state;

  void SetUp() override {
    DeedReads::SetUp();
    state = funded(filled32(0xD3), deed);
    state.deliveries = 5;
    state.corpus.receipts = 5;
    put_state(deed, state);
    for (std::uint32_t seq = 1; seq <= 5; ++seq) {
      put_delivery(deed, delivery(deed, seq));
      put_corpus(deed, seq, receipt(seq));
    }
  }
  static records::CorpusRecord receipt(std::uint32_t seq) {
    records::CorpusRecord r;
    r.seq = seq;
    r.receipt.version = 1;
    r.receipt.stage = seq == 1 ? records::CorpusStage::Seen : records::CorpusStage::Qualified;
    r.receipt.network = records::LtcNetwork::Testnet;
    r.receipt.custody_descriptor = filled32(0xCD);
    r.receipt.outputs = {{filled32(0xA0), seq, 7'000}};
    r.receipt.confirmations = 6;
    r.receipt.evidence_profile = 1;
    r.receipt.evidence = filled32(0xEF);
    if (seq == 1) r.effect = records::corpus_effect::Seen{};
    else r.effect = records::corpus_effect::Attached{(u128{1} << 64) + seq};
    r.tx_id = filled32(static_cast<std::uint8_t>(0x60 + seq));
    r.recorded_at = 2'000 + seq;
    r.signers = {::tesmir::test::acct(0x31)};
    return r;
  }
  // The sequence numbers of a page, or its error.
  std::string seqs(std::string_view method, const std::string& params) {
    auto a = json::parse(call(method, params));
    if (!a) return "unreadable";
    if (const json::Value* e = a->find("error")) return e->find("message")->as_string();
    std::string out;
    for (const json::Value& item : a->find("result")->as_array())
      out += (out.empty() ? "" : ",") + std::to_string(item.find("seq")->as_u64());
    return "[" + out + "]";
  }
};

TEST_F(RpcDeedsPages, PagesOfBothListings) {
  struct Case {
    std::string params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"[\"" + id + "\",null,2]", "[1,2]"},
      {"[\"" + id + "\",1,2]", "[2,3]"},
      {"[\"" + id + "\",4]", "[5]"},
      {"[\"" + id + "\",5]", "[]"},
      {"[\"" + id + "\",4294967295]", "[]"},
      {"[\"" + id + "\"]", "[1,2,3,4,5]"},
      {R"({"deedId":")" + id + R"(","afterSeq":2,"limit":100})", "[3,4,5]"},
      {R"({"deed_id":")" + id + R"(","after_seq":null,"limit":null})", "[1,2,3,4,5]"},
      {"[\"" + id + "\",null,0]", "limit must be at least 1"},
      {"[\"" + id + "\",null,101]", "at most 100 records per page"},
      {R"(["nothex",null,0])", "invalid deed id: Invalid character 'n' at position 0"},
      {R"({"deed_id":")" + id + R"(","after_seq":1,"afterSeq":1})", "Invalid params"},
      {"[\"" + crypto::hex_encode(filled32(0x44)) + "\"]", "[]"},  // no such deed
  };
  for (const char* method : {"tesmir_getDeliveries", "tesmir_getCorpusReceipts"})
    for (const Case& c : cases) EXPECT_EQ(seqs(method, c.params), c.want) << method << " " << c.params;
  EXPECT_EQ(call("tesmir_getDeliveries", R"({"deed_id":")" + id + R"(","after_seq":1,"afterSeq":1})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params",)"
            R"("data":"duplicate field `after_seq` at line 1 column 102"}})");
}

TEST_F(RpcDeedsPages, ARecordMissingOrMisfiledFailsThePage) {
  // Delivery 3 missing: nothing of 1 and 2 is answered; a page after it is whole.
  committed([&] { drop_meta(state::m4_delivery_key(state::kM4Prefix, chain, deed, 3)); });
  EXPECT_EQ(seqs("tesmir_getDeliveries", "[\"" + id + "\"]"), "storage error: delivery 3 is missing");
  EXPECT_EQ(seqs("tesmir_getDeliveries", "[\"" + id + "\",3]"), "[4,5]");
  put_delivery(deed, delivery(deed, 4));  // under 4, carrying 4
  records::DeliveryRecord fourth = delivery(deed, 4);
  auto bytes = records::encode_delivery_record(fourth);
  ASSERT_TRUE(bytes) << bytes.error();
  put_raw(state::m4_delivery_key(state::kM4Prefix, chain, deed, 3), *bytes);
  EXPECT_EQ(seqs("tesmir_getDeliveries", "[\"" + id + "\",2,1]"),
            "storage error: native reference M4 state: delivery record identity mismatch");

  committed([&] { drop_meta(state::m4_corpus_key(state::kM4Prefix, chain, deed, 3)); });
  EXPECT_EQ(seqs("tesmir_getCorpusReceipts", "[\"" + id + "\"]"), "storage error: corpus receipt 3 is missing");
  put_corpus(deed, 3, receipt(4));
  EXPECT_EQ(seqs("tesmir_getCorpusReceipts", "[\"" + id + "\",2]"),
            "storage error: native reference M4 state: corpus record identity mismatch");

  // A store that cannot deliver one record fails the page with the store's text.
  const std::string key = state::m4_delivery_key(state::kM4Prefix, chain, deed, 5);
  db->set_store_fault(state::StoreFault({}, [key](state::Tree, state::ByteView k) -> std::optional<std::string> {
    if (std::string_view(reinterpret_cast<const char*>(k.data()), k.size()) == key) return "disk gone";
    return std::nullopt;
  }));
  EXPECT_EQ(seqs("tesmir_getDeliveries", "[\"" + id + "\",3]"), "storage error: the node's store could not be read");
  db->set_store_fault(state::StoreFault());
}

TEST_F(RpcDeedsPages, TheAnswersByteForByte) {
  records::DeliveryRecord delivered = delivery(deed, 1);
  delivered.operation.destination = records::delivery_route::Evm{state::deedtest::filled20(0xEE)};
  delivered.outcome = records::DeliveryOutcomeRecord{
      records::delivery_outcome::Delivered{filled32(0x71), 9, (u128{1} << 70), 3, filled32(0x72)}, filled32(0x73), 55,
      {::tesmir::test::acct(0x31)}, {}};
  put_delivery(deed, delivered);
  const std::string h = crypto::hex_encode(deed);
  const auto hex = [](std::uint8_t b) { return crypto::hex_encode(filled32(b)); };
  EXPECT_EQ(call("tesmir_getDeliveries", "[\"" + id + "\",null,2]"),
            envelope(
                R"([{"deed":")" + h + R"(","account":")" + ::tesmir::test::acct(0x12).to_b58() +
                R"(","by_receiver":true,"seq":1,"asset":"holdable","ltc_network":"testnet","evm_chain_id":42161,)"
                R"("descriptor":")" + hex(0x0D) + R"(","inputs":[{"txid":")" + hex(0x1A) +
                R"(","vout":3}],"amount":"18446744073709551621","destination":{"evm_address":"0x)" +
                std::string(40, 'e') + R"("},"fee_ceiling":"12","nonce":1,"expiry":-4,"tx_id":")" + hex(0x31) +
                R"(","recorded_at":1001,"outcome":{"amount":"1180591620717411303424","evidence":")" + hex(0x72) +
                R"(","fee":"3","kind":"delivered","recorded_at":55,"tx_id":")" + hex(0x73) + R"(","txid":")" +
                hex(0x71) + R"(","vout":9}},)" + R"({"deed":")" + h + R"(","account":")" +
                ::tesmir::test::acct(0x12).to_b58() +
                R"(","by_receiver":true,"seq":2,"asset":"holdable","ltc_network":"testnet","evm_chain_id":42161,)"
                R"("descriptor":")" + hex(0x0D) + R"(","inputs":[{"txid":")" + hex(0x1A) +
                R"(","vout":3}],"amount":"18446744073709551621","destination":{"script":""},"fee_ceiling":"12",)"
                R"("nonce":2,"expiry":-4,"tx_id":")" + hex(0x32) + R"(","recorded_at":1002,"outcome":null}])"));
  EXPECT_EQ(call("tesmir_getCorpusReceipts", "[\"" + id + "\",null,2]"),
            envelope(R"([{"seq":1,"stage":"seen","network":"testnet","custody_descriptor":")" + hex(0xCD) +
                     R"(","outputs":[{"amount":7000,"txid":")" + hex(0xA0) +
                     R"(","vout":1}],"confirmations":6,"evidence_profile":1,"evidence":")" + hex(0xEF) +
                     R"(","effect":"seen","amount":"0","tx_id":")" + hex(0x61) + R"(","recorded_at":2001,"signers":[")" +
                     ::tesmir::test::acct(0x31).to_b58() + R"("],"attestors":[]},)" +
                     R"({"seq":2,"stage":"qualified","network":"testnet","custody_descriptor":")" + hex(0xCD) +
                     R"(","outputs":[{"amount":7000,"txid":")" + hex(0xA0) +
                     R"(","vout":2}],"confirmations":6,"evidence_profile":1,"evidence":")" + hex(0xEF) +
                     R"(","effect":"attached","amount":"18446744073709551618","tx_id":")" + hex(0x62) +
                     R"(","recorded_at":2002,"signers":[")" + ::tesmir::test::acct(0x31).to_b58() +
                     R"("],"attestors":[]}])"));
}

}  // namespace deed_pages_cases
}  // namespace
}  // namespace tesmir::rpc::test
