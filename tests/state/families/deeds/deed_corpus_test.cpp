// Corpus receipts as signed transactions on funded deeds, and the listing of a deed's corpus
// receipts: the refusals in the handler's order, the window's transitions, the outpoint claims
// shared by every deed, the suspension and its requalification, and the listing's pages.
#include <gtest/gtest.h>

#include "core/json/codec.hpp"
#include "crypto/encoding.hpp"
#include "state/families/deeds/corpus_listing.hpp"
#include "state/families/deeds/deed_trading_world.hpp"

namespace tesmir::engine::testing::deedtrade {
namespace {
namespace deed_corpus_cases {

using records::CorpusStage;
using records::CorpusStatus;

// Each builder fixes who approves a receipt, while send names the submitter. A sighting goes out
// with its sender alone, and a reorg sent by the executor also carries the watcher's and an
// attestor's approval. Tests that probe the signing rules use with, which leaves the approvers to
// the caller.
class M4CorpusReceipts : public M4TradingChain {
 protected:
  // The transaction id is one byte repeated 32 times, so two outputs given the same byte belong to
  // one transaction and differ only by vout.
  records::CorpusOutput out(std::uint8_t txid, std::uint32_t vout, std::uint64_t amount) const {
    return records::CorpusOutput{filled32(txid), vout, amount};
  }
  Action seen(const Bytes32& deed, std::vector<records::CorpusOutput> outputs) const {
    return act(deed, ov::Corpus{corpus_receipt(CorpusStage::Seen, std::move(outputs)), {}});
  }
  // Sent by the executor, this satisfies both the two-custodian rule and the attestor threshold of
  // 1, so a refusal must come from the outpoint or replay rules.
  Action reorged(const Bytes32& deed, std::vector<records::CorpusOutput> outputs) const {
    return act(deed, ov::Corpus{corpus_receipt(CorpusStage::Reorged, std::move(outputs)), {}}, {&watcher, &attestor});
  }
  // The same report signed afresh: another confirmation count makes it another command.
  Action again(const Bytes32& deed, CorpusStage stage, std::vector<records::CorpusOutput> outputs) const {
    records::CorpusReceipt r = corpus_receipt(stage, std::move(outputs));
    // The fixture reports 6 confirmations. 7 changes the signed content, so the old approvals no
    // longer match, and still meets the minimum of 6 that a qualification needs.
    r.confirmations = 7;
    return act(deed, ov::Corpus{r, {}}, {&watcher, &attestor});
  }
  Action with(const Bytes32& deed, CorpusStage stage, const std::function<void(records::CorpusReceipt&)>& change,
              std::vector<const DevKey*> approvers = {}) const {
    records::CorpusReceipt r = corpus_receipt(stage, {records::CorpusOutput{filled32(0x10), 0, 1'000}});
    // The change is made before act builds the action, so the approvals cover the altered receipt
    // and a refusal is about its content, not about a broken signature.
    change(r);
    return act(deed, ov::Corpus{r, {}}, std::move(approvers));
  }
};

TEST_F(M4CorpusReceipts, RefusalsInOrder) {
  const Bytes32 deed = fund();
  // The first receipt pins the custody descriptor.
  ASSERT_EQ(send(watcher, seen(deed, {out(0x10, 0, 1'000)})), "applied");
  // The descriptor must be pinned before the table runs: the row that names 0xCE is refused only
  // by comparison with this 0xCD.
  EXPECT_EQ(*deed_state(deed).corpus.custody_descriptor, filled32(0xCD));

  // Used alone it tests the network rule. Added to a row with another fault it proves order,
  // because the row must still answer with the other fault's text.
  const auto other_net = [](records::CorpusReceipt& r) { r.network = records::LtcNetwork::Testnet; };
  const std::string count_text = m4_text("a corpus receipt names 1..=8 outputs");
  const std::string output_text = m4_text("a corpus output has a transaction id and a positive amount");
  const std::string names_text = m4_text("a corpus receipt names its custody descriptor and its evidence");
  struct Case {
    const char* name;
    Action action;
    const DevKey* from;
    std::string want;
  };
  // The actions are all built before the first is sent, and from names the submitter, who counts
  // as a signer next to the listed approvers. Only one or two things are wrong in a row; with two,
  // the expected text tells which rule is judged first.
  const Case cases[] = {
      {"version 2 on another network", with(deed, CorpusStage::Seen, [&](auto& r) {
         // Both the version and the network are wrong here, and the version text is expected, so
         // the version is judged before the network.
         r.version = 2;
         other_net(r);
       }),
       &watcher, m4_text("a corpus receipt is version 1")},
      {"no output on another network", with(deed, CorpusStage::Seen, [&](auto& r) {
         r.outputs.clear();
         other_net(r);
       }),
       &watcher, count_text},
      {"nine outputs", with(deed, CorpusStage::Seen, [&](auto& r) {
         // The receipt starts with vout 0 and the loop adds vouts 1 to 8, which makes nine
         // different outputs. That is one over the limit of 8, with no duplicate to blame instead.
         for (std::uint32_t i = 1; i < 9; ++i) r.outputs.push_back({filled32(0x10), i, 1'000});
       }),
       &watcher, count_text},
      {"a repeated output with amount 0", with(deed, CorpusStage::Seen, [](auto& r) {
         // The copy repeats the outpoint and also has amount 0. The amount text is expected, so
         // each output is judged on its own before outputs are compared with one another.
         r.outputs.push_back(r.outputs[0]);
         r.outputs[1].amount = 0;
       }),
       &watcher, output_text},
      {"a zero transaction id", with(deed, CorpusStage::Seen, [](auto& r) { r.outputs[0].txid = Bytes32{}; }), &watcher,
       output_text},
      {"one output twice", with(deed, CorpusStage::Seen, [](auto& r) { r.outputs.push_back(r.outputs[0]); }), &watcher,
       m4_text("a corpus receipt names an output twice")},
      {"no descriptor", with(deed, CorpusStage::Seen, [](auto& r) { r.custody_descriptor = Bytes32{}; }), &watcher,
       names_text},
      {"no evidence", with(deed, CorpusStage::Seen, [](auto& r) { r.evidence = Bytes32{}; }), &watcher, names_text},
      {"another network", with(deed, CorpusStage::Seen, other_net), &watcher,
       m4_text("the corpus receipt names another Litecoin network than the deed's (DR-03)")},
      {"another evidence profile", with(deed, CorpusStage::Seen, [](auto& r) { r.evidence_profile = 2; }), &watcher,
       m4_text("the corpus receipt names another evidence profile than the deed's (DR-03, DR-11)")},
      {"another descriptor", with(deed, CorpusStage::Seen, [](auto& r) { r.custody_descriptor = filled32(0xCE); }),
       &watcher,
       m4_text("the corpus receipt names another custody descriptor than the deed's pinned one (a wrong script, "
               "DR-03)")},
      {"a sighting by an attestor", with(deed, CorpusStage::Seen, [](auto&) {}), &attestor,
       m4_text("a corpus sighting needs the executor or the watcher")},
      {"a qualification without the watcher", with(deed, CorpusStage::Qualified, [](auto&) {}, {&attestor}), &executor,
       m4_text("a qualified or reorged corpus receipt needs the executor and the watcher (both custodians qualify it)")},
      {"a reorg without the executor", with(deed, CorpusStage::Reorged, [](auto&) {}, {&attestor}), &watcher,
       m4_text("a qualified or reorged corpus receipt needs the executor and the watcher (both custodians qualify it)")},
      {"a qualification without an attestor", with(deed, CorpusStage::Qualified, [](auto&) {}, {&watcher}), &executor,
       m4_text("the attestor threshold is 1; 0 attestor(s) approved")},
      {"five confirmations of six", with(deed, CorpusStage::Qualified, [](auto& r) { r.confirmations = 5; },
                                         {&watcher, &attestor}),
       &executor, m4_text("a qualified attachment needs 6 confirmations under the elected evidence policy; 5 reported")},
      {"a reorg of an output never attached", reorged(deed, {out(0x10, 0, 1'000)}), &executor,
       m4_text("a reorged output must be one this deed attached")},
  };
  // EXPECT lets the remaining rows run after a mismatch. The last row reports a reorg of 0x10:0,
  // which the opening receipt only sighted: a sighting attaches nothing, so there is nothing to
  // reorganise.
  for (const Case& c : cases) EXPECT_EQ(send(*c.from, c.action), c.want) << c.name;
  // Still the one opening receipt: a refused receipt takes no sequence number and leaves no
  // record.
  EXPECT_EQ(deed_state(deed).corpus.receipts, 1u);
}

TEST_F(M4CorpusReceipts, TheWindowAndTheClaims) {
  const Bytes32 k = fund();
  const Bytes32 m = fund();
  const Bytes32 n = fund();
  const Bytes32 q = fund();

  // Six confirmations attach; one transaction's two outputs are two outputs.
  ASSERT_EQ(send(executor, qualified(k, {out(0x11, 0, 300'000), out(0x11, 1, 300'000)})), "applied");
  // 300,000 + 300,000 = 600,000 stays below the reference, so the deed is Confirming and its
  // window remains open.
  records::DeedStateM4 s = deed_state(k);
  EXPECT_EQ(s.corpus.status, CorpusStatus::Confirming);
  EXPECT_EQ(s.corpus.attached, 600'000u);
  // Above the reference the deed is funded at once, the difference its excess.
  ASSERT_EQ(send(executor, qualified(k, {out(0x12, 0, 500'000)})), "applied");
  s = deed_state(k);
  EXPECT_EQ(s.corpus.status, CorpusStatus::Funded);
  EXPECT_EQ(s.corpus.attached, 1'100'000u);
  // Attached keeps the full sum while investable is capped at the reference: 600,000 + 500,000 =
  // 1,100,000 attached, 1,000,000 investable and 100,000 excess.
  EXPECT_EQ(s.corpus.investable, kCorpus);
  EXPECT_EQ(s.corpus.excess, 100'000u);
  EXPECT_EQ(s.reference_cash, kCorpus);
  // Three outputs came in two receipts. The count follows receipts, not outputs.
  EXPECT_EQ(s.corpus.receipts, 2u);
  // The lookup takes a network and an outpoint but no deed, which is what lets one deed's claim
  // block another. It keeps a storage error, which fails the test, apart from an outpoint nobody
  // claimed, which gives nullopt.
  const auto claim = [&](std::uint8_t txid, std::uint32_t vout) {
    auto c = deeds::load_outpoint_claim(*w.db, records::LtcNetwork::Mainnet, filled32(txid), vout);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : std::nullopt;
  };
  // Checked with ASSERT because the next lines dereference the claim, and reading an empty
  // optional is undefined.
  ASSERT_TRUE(claim(0x11, 1));
  EXPECT_EQ(claim(0x11, 1)->deed_id, k);
  EXPECT_FALSE(claim(0x11, 1)->reorged);

  // An output counts once across deeds, until the deed holding it reports it reorganised.
  const std::string attached_text =
      m4_text("an outpoint is already attached (to this or another deed): an output counts once (DR-03)");
  // One taken output refuses the whole receipt. The 9 units of the fresh output 0x13:0 are not
  // attached either, as the exact total of 200,000 for this deed shows further down.
  EXPECT_EQ(send(executor, qualified(m, {out(0x13, 0, 9), out(0x11, 0, 300'000)})), attached_text);
  ASSERT_EQ(send(executor, qualified(n, {out(0x14, 0, 200'000)})), "applied");
  EXPECT_EQ(send(executor, qualified(m, {out(0x14, 0, 200'000)})), attached_text);
  // Only the holder can release an outpoint. If another deed could report it reorganised, it could
  // free the output and then claim it for itself.
  EXPECT_EQ(send(executor, reorged(m, {out(0x14, 0, 200'000)})), m4_text("a reorged output must be one this deed attached"));
  // Inside the window a reorg takes the value back out, to Awaiting when nothing is left.
  ASSERT_EQ(send(executor, reorged(n, {out(0x14, 0, 200'000)})), "applied");
  s = deed_state(n);
  EXPECT_EQ(s.corpus.status, CorpusStatus::Awaiting);
  EXPECT_EQ(s.corpus.attached, 0u);
  // The claim is kept and flagged, not deleted. The flag is what lets another deed take the output
  // over.
  EXPECT_TRUE(claim(0x14, 0)->reorged);
  EXPECT_EQ(send(executor, reorged(n, {out(0x14, 0, 200'000)})),
            m4_text("an approval of this command was already used (replayed approval)"));
  // Signed afresh, the report gets past the replay check and meets the outpoint rule: an output
  // already flagged as reorganised cannot be taken out a second time.
  EXPECT_EQ(send(executor, again(n, CorpusStage::Reorged, {out(0x14, 0, 200'000)})),
            m4_text("a reorged output must be one this deed attached"));
  // This is the same command that was refused while the other deed held the output. It applies
  // now, so a refusal does not use up the approvals.
  ASSERT_EQ(send(executor, qualified(m, {out(0x14, 0, 200'000)})), "applied");
  EXPECT_EQ(claim(0x14, 0)->deed_id, m);
  EXPECT_EQ(deed_state(m).corpus.attached, 200'000u);

  // After the window (closed early here) a reorg suspends; only this deed's reorged outputs
  // requalify while anything is suspended, and they lift the suspension.
  ASSERT_EQ(send(executor, reorged(k, {out(0x12, 0, 500'000)})), "applied");
  // Once funded, a reorg no longer subtracts: attached stays at 1,100,000 and the lost 500,000 is
  // noted in suspended. Inside the window the same report lowered attached instead.
  s = deed_state(k);
  EXPECT_EQ(s.corpus.suspended, 500'000u);
  EXPECT_EQ(s.corpus.attached, 1'100'000u);
  const std::string df06 = m4_text("while suspended, only this deed's reorged outputs requalify (DF-06)");
  EXPECT_EQ(send(executor, qualified(k, {out(0x15, 0, 500'000)})), df06) << "a new output is not requalified";
  // Output 0x11:0 is also still attached, yet the suspension text is expected, so that rule is
  // judged before the claim rule.
  EXPECT_EQ(send(executor, qualified(k, {out(0x11, 0, 300'000)})), df06) << "a never-reorged output is not either";
  // The receipt that first attached it, copied, is a replay; a fresh qualification requalifies.
  EXPECT_EQ(send(executor, qualified(k, {out(0x12, 0, 500'000)})),
            m4_text("an approval of this command was already used (replayed approval)"));
  // Requalifying clears the suspended amount and the claim's flag but adds nothing to attached or
  // excess, since neither was reduced by the reorg.
  ASSERT_EQ(send(executor, again(k, CorpusStage::Qualified, {out(0x12, 0, 500'000)})), "applied");
  s = deed_state(k);
  EXPECT_EQ(s.corpus.suspended, 0u);
  EXPECT_EQ(s.corpus.excess, 100'000u);
  EXPECT_FALSE(claim(0x12, 0)->reorged);
  // Receipts are numbered from 1 without gaps, so the current count is also the key of the newest
  // record. The refused attempts in between took no number.
  auto last = w.db->get_meta(state::m4_corpus_key(state::kM4Prefix, chain, k, s.corpus.receipts));
  ASSERT_TRUE(last && *last);
  const records::CorpusEffect effect =
      records::decode_m4_record<records::CorpusRecord>(**last, records::M4Kind::CorpusRecord)->effect;
  ASSERT_TRUE(std::holds_alternative<records::corpus_effect::Requalified>(effect));
  EXPECT_EQ(std::get<records::corpus_effect::Requalified>(effect).amount, 500'000u);

  // A payment reported after the deadline, before anything settled the window: settled first,
  // then counted as excess.
  ASSERT_EQ(send(executor, qualified(q, {out(0x16, 0, 400'000)})), "applied");
  // The deadline is read from the deed before the clock moves, so the jump lands 5 past it
  // whatever window length the fixture elects.
  const Timestamp deadline = deed_state(q).corpus.deadline;
  jump(deadline + 5);
  ASSERT_EQ(send(executor, qualified(q, {out(0x17, 0, 100'000)})), "applied");
  // Settling first fixes investable at 400,000, and the late 100,000 goes to excess alone. Counted
  // before settling, it would have raised attached to 500,000. Here attached leaves the excess
  // out, unlike the deed whose last in-window payment crossed the reference.
  s = deed_state(q);
  EXPECT_EQ(s.corpus.status, CorpusStatus::PartiallyFunded);
  EXPECT_EQ(s.corpus.investable, 400'000u);
  EXPECT_EQ(s.corpus.attached, 400'000u);
  EXPECT_EQ(s.corpus.excess, 100'000u);
  EXPECT_EQ(s.reference_cash, 400'000u);
  EXPECT_EQ(send(watcher, seen(q, {out(0x18, 0, 1)})),
            m4_text("the corpus is PartiallyFunded: a later payment is reported Qualified, and recorded as excess"));
  // After the window a reorg suspends.
  ASSERT_EQ(send(executor, reorged(q, {out(0x16, 0, 400'000)})), "applied");
  // The suspended amount can be the whole investable corpus; partial funding does not change how a
  // reorg after the window is handled.
  EXPECT_EQ(deed_state(q).corpus.suspended, 400'000u);
}

TEST_F(M4CorpusReceipts, ThirtyTwoReceiptsADeed) {
  const Bytes32 deed = fund();
  // The vout changes on each pass to make every receipt a new command. An identical one would be
  // refused as a replay before the limit is reached.
  for (std::uint32_t i = 1; i <= 32; ++i)
    ASSERT_EQ(send(watcher, seen(deed, {out(0x20, i, 1)})), "applied") << i;
  EXPECT_EQ(deed_state(deed).corpus.receipts, 32u);
  auto raw = w.db->get_meta(state::m4_corpus_key(state::kM4Prefix, chain, deed, 32));
  ASSERT_TRUE(raw && *raw);
  // The record carries its own number besides the one in its key. The listing relies on the two
  // being equal.
  EXPECT_EQ(records::decode_m4_record<records::CorpusRecord>(**raw, records::M4Kind::CorpusRecord)->seq, 32u);
  // The 33rd receipt is new and otherwise acceptable, so only the limit can refuse it.
  EXPECT_EQ(send(watcher, seen(deed, {out(0x20, 33, 1)})), m4_text("a deed records at most 32 corpus receipts"));
}

// ---- the listing

class M4CorpusListing : public M4CorpusReceipts {
 protected:
  Result<std::vector<nr::CorpusReceiptView>> page(const Bytes32& deed, std::optional<std::uint32_t> after,
                                                  std::uint32_t limit) const {
    // Reads the store directly, without a transaction, so tests can damage records and see at once
    // what a page returns.
    return nr::list_corpus_receipts(*w.db, deed, after, limit);
  }
  // The cursor is exclusive: after = 2 starts at record 3. A failed page is reported as a test
  // failure and gives an empty list, so use page where an error is expected.
  std::vector<std::uint32_t> seqs(const Bytes32& deed, std::optional<std::uint32_t> after, std::uint32_t limit) const {
    auto p = page(deed, after, limit);
    EXPECT_TRUE(p) << p.error().message();
    std::vector<std::uint32_t> out;
    if (p)
      for (const auto& v : *p) out.push_back(v.seq);
    return out;
  }
};

TEST_F(M4CorpusListing, PagesAndDamagedRecords) {
  const Bytes32 empty = fund();
  const Bytes32 deed = fund();
  // Filled in by send, because the expected JSON needs the transaction's id and timestamp.
  Transaction first;
  ASSERT_EQ(send(watcher, seen(deed, {out(0x30, 0, 7)}), &first), "applied");
  ASSERT_EQ(send(watcher, seen(deed, {out(0x30, 1, 7)})), "applied");
  // The amount is far above the reference, so this one receipt funds the deed. That is why the 7
  // units after it are recorded as excess and the reorg after them suspends.
  ASSERT_EQ(send(executor, qualified(deed, {out(0x31, 0, 150'000'000)})), "applied");
  ASSERT_EQ(send(executor, qualified(deed, {out(0x32, 0, 7)})), "applied");
  ASSERT_EQ(send(executor, reorged(deed, {out(0x31, 0, 150'000'000)})), "applied");

  // An unknown deed gives an empty page, not an error, just like a funded deed without receipts.
  EXPECT_TRUE(page(filled32(0x5A), std::nullopt, 100)->empty()) << "no deed state";
  EXPECT_TRUE(page(empty, std::nullopt, 100)->empty()) << "no receipts";
  EXPECT_TRUE(page(deed, 5, 100)->empty());
  // The largest 32-bit cursor: adding 1 to it in 32 bits would wrap to 0 and list the records from
  // the start.
  EXPECT_TRUE(page(deed, 4'294'967'295u, 100)->empty());
  EXPECT_EQ(seqs(deed, std::nullopt, 2), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(seqs(deed, 2, 100), (std::vector<std::uint32_t>{3, 4, 5}));

  const std::vector<nr::CorpusReceiptView> all = *page(deed, std::nullopt, 100);
  ASSERT_EQ(all.size(), 5u);
  // The full text pins field names, order and types. An output's amount is a JSON number, the
  // effect's amount a string, and a sighting has the effect amount 0 because it moves nothing.
  EXPECT_EQ(json::encode(all[0]),
            R"({"seq":1,"stage":"seen","network":"mainnet","custody_descriptor":")" + crypto::hex_encode(filled32(0xCD)) + R"(","outputs":[{"txid":")" + crypto::hex_encode(filled32(0x30)) +
                R"(","vout":0,"amount":7}],"confirmations":6,"evidence_profile":1,"evidence":")" +
                crypto::hex_encode(filled32(0xEF)) + R"(","effect":"seen","amount":"0","tx_id":")" +
                crypto::hex_encode(first.tx_id.bytes) + R"(","recorded_at":)" + std::to_string(first.timestamp) +
                R"(,"signers":[")" + crypto::hex_encode(watcher.id.bytes) + R"("],"attestors":[]})");
  EXPECT_EQ(all[2].stage, "qualified");
  EXPECT_EQ(all[2].effect, "attached");
  EXPECT_EQ(all[2].amount, "150000000");
  const std::string third = json::encode(all[2]);
  // The same value appears in both forms within one record, so each is searched for with its own
  // quoting.
  EXPECT_NE(third.find(R"("vout":0,"amount":150000000})"), std::string::npos) << third;
  EXPECT_NE(third.find(R"("amount":"150000000")"), std::string::npos) << third;
  // Custodians and attestors are listed apart, although all of them approved the same command.
  EXPECT_EQ(all[2].signers, (std::vector<json::Hex32>{{executor.id.bytes}, {watcher.id.bytes}}));
  EXPECT_EQ(all[2].attestors, std::vector<json::Hex32>{{attestor.id.bytes}});
  EXPECT_EQ(all[3].effect, "excess");
  EXPECT_EQ(all[4].stage, "reorged");
  EXPECT_EQ(all[4].effect, "reorged");
  EXPECT_EQ(all[4].amount, "150000000");

  // A page is whole or an error: a missing record fails it even when later ones exist, and
  // so does a record kept under another number.
  const auto key = [&](std::uint32_t seq) { return state::m4_corpus_key(state::kM4Prefix, chain, deed, seq); };
  // Copies of the intact records, needed to undo each damage before the next case.
  const Bytes third_bytes = **w.db->get_meta(key(3));
  const Bytes fourth_bytes = **w.db->get_meta(key(4));
  // ASSERT inside the lambda leaves only the lambda, so the test itself goes on after a failed
  // edit.
  edit_store([&] { ASSERT_TRUE(w.db->remove_meta(key(3))); });
  EXPECT_EQ(page(deed, std::nullopt, 100).error().message(), "storage error: corpus receipt 3 is missing");
  // With a limit of 2 the page ends at record 2 and never reads the gap.
  EXPECT_EQ(seqs(deed, std::nullopt, 2), (std::vector<std::uint32_t>{1, 2})) << "a page short of it still reads";
  edit_store([&] {
    ASSERT_TRUE(w.db->put_meta(key(3), third_bytes));
    // Record 5's bytes are valid in themselves but carry number 5 under key 4. The page after 2
    // reads record 3 without trouble and still fails as a whole.
    ASSERT_TRUE(w.db->put_meta(key(4), **w.db->get_meta(key(5))));
  });
  EXPECT_EQ(page(deed, 2, 100).error().message(),
            "storage error: native reference M4 state: corpus record identity mismatch");
  edit_store([&] { ASSERT_TRUE(w.db->put_meta(key(4), Bytes{4, 0, 5, 1})); });
  // After 3 with limit 1 reads record 4 alone, so the error can only come from the damaged bytes.
  // Only the prefix is compared, as the decoder adds its own detail.
  const std::string damaged = page(deed, 3, 1).error().message();
  EXPECT_TRUE(damaged.starts_with("storage error: native reference M4 state: decoding: ")) << damaged;
  edit_store([&] { ASSERT_TRUE(w.db->put_meta(key(4), fourth_bytes)); });
  // Record 5 was copied, never moved, so restoring record 4 is enough to make the tail readable
  // again.
  EXPECT_EQ(seqs(deed, 3, 100), (std::vector<std::uint32_t>{4, 5}));
}

}  // namespace deed_corpus_cases
}  // namespace
}  // namespace tesmir::engine::testing::deedtrade
