// The time-lock record as every lock listing writes it: the members a contract gives, the
// swap-version and claim-secret annotations of hash locks with their storage refusals, and
// the bound-anchor members, over seeded contracts read back through tesmir_getLocks (one
// unreadable annotation fails the whole listing) and tesmir_getLockById.
#include <functional>

#include "core/actions/timelocks.hpp"
#include "rpc/timelock_reads_fixture.hpp"

namespace tesmir::rpc::test {
namespace {
namespace timelock_record_cases {

namespace st = records::timelock_status;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class RpcTimeLocksRecord : public TimeLockReads {};

TEST_F(RpcTimeLocksRecord, WithoutMarkerIsWrittenMemberByMemberWithNulls) {
  auto c = contract(1, kAlice, kBob, 1'999'999, 1'789'000'100, 1'789'500'000);
  put(c);
  const std::string want =
      R"([{"lock_id":")" + id_text(1) + R"(","sender":")" + b58(kAlice) + R"(","recipient_account_id":")" + b58(kBob) +
      R"(","amount_velkins":"1999999","amount_qv":"1","unlock_at":1789500000,"created_at":1789000100,)"
      R"("status":"Pending","memo":null,"tags":null,"private":false,"lock_version":0,"claim_secret_hash":null,)"
      R"("lock_marker":null,"cancellation_window_secs":null,"email_recipient_hash":null,"claim_window_secs":null,)"
      R"("unclaimed_action":null,"lock_type":null,"lock_metadata":null,"convert_to":null}])";
  EXPECT_EQ(call("tesmir_getLocks", "[" + jstr(b58(kAlice)) + "]"), result(want));
}

TEST_F(RpcTimeLocksRecord, AnnotationsAndAnchorMembers) {
  const Bytes secret = bytes("\x01\x02\x03 secret");
  const Bytes other_secret = bytes("not it");
  const std::string secret_hex = crypto::hex_encode(secret);
  const Bytes c6 = hash_lock_marker(secret);
  const std::string c6_hex = crypto::hex_encode(c6);
  const std::string hash_hex = c6_hex.substr(2);
  const std::string anchor_id(64, 'a');
  const TxId claim_tx = nth_id(900), unstored_tx = nth_id(901), no_preimage_tx = nth_id(902);

  using Shape = std::function<void(records::TimeLockContract&)>;
  using Rows = std::function<void(const std::string& lock_id)>;
  struct Case {
    const char* name;
    Shape shape;
    Rows rows;
    // Texts of the record (with no error), or the whole error message.
    std::vector<std::string> contains;
    std::vector<std::string> absent;
    std::string error;
  };
  const Shape none = [](records::TimeLockContract&) {};
  const Rows no_rows = [](const std::string&) {};
  auto with_marker = [](Bytes m, bool claimed = false) -> Shape {
    return [m, claimed](records::TimeLockContract& c) {
      c.lock_marker = m;
      if (claimed) c.status = st::Claimed{1'789'000'900};
    };
  };
  auto swap_row = [&](Bytes v) -> Rows {
    return [this, v](const std::string& id) { put_meta_bytes("swap_rule:v2:" + id, v); };
  };
  auto claim_row = [&](Bytes v) -> Rows {
    return [this, v](const std::string& id) { put_meta_bytes("lock_claim_tx:v1:" + id, v); };
  };
  auto bytes_of = [](const TxId& t) { return Bytes(t.bytes.begin(), t.bytes.end()); };
  auto claim_vertex = [&](TxId tx, std::vector<std::string> secrets) -> Rows {
    return [this, tx, bytes_of, secrets](const std::string& id) {
      std::vector<Action> actions;
      Bytes32 lock_bytes;
      (void)crypto::hex_decode_into(id, lock_bytes);
      actions.push_back(Action(Transfer{kCarol, 5, std::nullopt}));
      for (const std::string& s : secrets) actions.push_back(Action(TimeLockClaimWithSecret{TimeLockId{TxId{lock_bytes}}, s}));
      put_vertex(tx, {}, 1'789'000'900, actions);
      put_meta_bytes("lock_claim_tx:v1:" + id, bytes_of(tx));
    };
  };
  auto anchor = [&](std::string record, Bytes promise) -> Rows {
    return [this, record, promise](const std::string& id) {
      put_meta_bytes("bound_anchor_by_lock:" + id, promise);
      put_meta("bound_anchor:" + std::string(promise.begin(), promise.end()), record);
    };
  };
  const std::string tx_hex = hex(claim_tx);
  const std::string claim_members = R"("claim_secret":)";
  const std::string after_marker = R"(","cancellation_window_secs")";

  // Each case's lock is the first of its own sender, whose listing holds one more plain lock.
  const std::vector<Case> cases = {
      {"a 33-byte e-mail marker shows its hash and is never annotated",
       with_marker(marker(0xC5, 33), true), swap_row(Bytes{1}),
       {R"("claim_secret_hash":")" + std::string(64, '1') + R"(","lock_marker":"c5)" + std::string(64, '1') + after_marker},
       {"swap_lock_version", "claim_secret_status"}, ""},
      {"a hash lock without a swap row is version 1", with_marker(c6), no_rows,
       {R"("claim_secret_hash":")" + hash_hex + R"(","lock_marker":")" + c6_hex +
        R"(","swap_lock_version":1,"cancellation_window_secs")"},
       {"claim_secret_status"}, ""},
      {"the one-byte row 2 is version 2", with_marker(c6), swap_row(Bytes{2}), {R"("swap_lock_version":2,)"}, {}, ""},
      {"two bytes fail the listing", with_marker(c6), swap_row(Bytes{2, 2}), {}, {},
       "storage error: swap_rule:v2:{id}: an unreadable swap-lock version"},
      {"the byte 1 fails the listing", with_marker(c6), swap_row(Bytes{1}), {}, {},
       "storage error: swap_rule:v2:{id}: an unreadable swap-lock version"},
      {"a 32-byte 0xC6 marker is only a marker", with_marker(marker(0xC6, 32)), swap_row(Bytes{1}),
       {R"("claim_secret_hash":null,"lock_marker":"c6)" + std::string(62, '1') + after_marker}, {"swap_lock_version"}, ""},
      {"a 34-byte 0xC6 marker is only a marker", with_marker(marker(0xC6, 34)), swap_row(Bytes{1}),
       {R"("claim_secret_hash":null,"lock_marker":"c6)" + std::string(66, '1') + after_marker}, {"swap_lock_version"}, ""},
      {"a claimed hash lock without a claim row is not_recorded", with_marker(c6, true), no_rows,
       {R"("swap_lock_version":1,"claim_secret_status":"not_recorded","cancellation_window_secs")"},
       {claim_members, "claim_tx_id"}, ""},
      {"the second secret action is the one whose preimage matches", with_marker(c6, true),
       claim_vertex(claim_tx, {crypto::hex_encode(other_secret), "zz", secret_hex, crypto::hex_encode(other_secret)}),
       {R"("lock_marker":")" + c6_hex + R"(","claim_secret":")" + secret_hex +
        R"(","swap_lock_version":1,"claim_secret_status":"revealed","claim_tx_id":")" + tx_hex + after_marker},
       {}, ""},
      {"a claim row of 31 bytes", with_marker(c6, true), claim_row(Bytes(31, 7)), {}, {},
       "storage error: lock_claim_tx:v1:{id}: 31 bytes, not 32"},
      {"a claim row naming no vertex", with_marker(c6, true), claim_row(bytes_of(unstored_tx)), {}, {},
       "storage error: lock {id}: its recorded claim " + hex(unstored_tx) + " has no vertex"},
      {"a claim vertex that reveals no preimage", with_marker(c6, true),
       claim_vertex(no_preimage_tx, {crypto::hex_encode(other_secret)}), {}, {},
       "storage error: lock {id}: its recorded claim " + hex(no_preimage_tx) + " reveals no preimage of its hash"},
      {"a pending hash lock is never given claim members", with_marker(c6), claim_row(Bytes(31, 7)),
       {R"("swap_lock_version":1,"cancellation_window_secs")"}, {"claim_secret_status"}, ""},
      {"an anchor with a refund_v1 exit gives the four anchor members", none,
       anchor(R"({"exit_rules":"refund_v1","refund_at":1790000500,"refund_grace_secs":3600})", bytes(anchor_id)),
       {R"("convert_to":null,"anchor_promise_id":")" + anchor_id +
        R"(","anchor_exit_rules":"refund_v1","anchor_refund_at":1790000500,"anchor_refund_to":"{sender}"})"},
       {}, ""},
      {"an anchor refunded to its recorded recipient", none,
       anchor(R"({"exit_rules":"refund_v1","refund_at":7,"refund_grace_secs":0,"refunded_at":9,"refund_recipient":")" +
                  b58(kCarol) + R"("})",
              bytes(anchor_id)),
       {R"("anchor_refund_at":7,"anchor_refund_to":")" + b58(kCarol) + R"("})"}, {}, ""},
      {"any other exit rule leaves the anchor members out", none,
       anchor(R"({"exit_rules":"refund_v2","refund_at":1790000500,"refund_grace_secs":3600})", bytes(anchor_id)),
       {R"("convert_to":null})"}, {"anchor_"}, ""},
      {"a signed refund time leaves them out", none,
       anchor(R"({"exit_rules":"refund_v1","refund_at":-1,"refund_grace_secs":3600})", bytes(anchor_id)), {},
       {"anchor_"}, ""},
      {"an anchor row that is not JSON leaves them out", none, anchor("{refund_v1", bytes(anchor_id)), {}, {"anchor_"},
       ""},
      {"an anchor index that is not text leaves them out", none,
       anchor(R"({"exit_rules":"refund_v1","refund_at":1,"refund_grace_secs":1})", Bytes{0xff, 0xfe}), {}, {"anchor_"},
       ""},
  };

  std::uint16_t n = 10;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const AccountId sender = filled_id(static_cast<std::uint8_t>(n));
    auto c = contract(n, sender, kBob);
    k.shape(c);
    put_all({c, contract(static_cast<std::uint16_t>(n + 1), sender, kCarol, 1, 1'788'000'000)});
    const std::string id = id_text(n);
    k.rows(id);
    auto fill = [&](std::string s) {
      const std::vector<std::pair<std::string, std::string>> marks = {{"{id}", id}, {"{sender}", b58(sender)}};
      for (const auto& [from, to] : marks)
        for (auto at = s.find(from); at != std::string::npos; at = s.find(from)) s.replace(at, from.size(), to);
      return s;
    };
    const std::string listing = call("tesmir_getLocks", "[" + jstr(b58(sender)) + "]");
    const std::string single = call("tesmir_getLockById", "[" + jstr(id) + "]");
    if (!k.error.empty()) {
      EXPECT_EQ(listing, error(-32603, fill(k.error)));
      EXPECT_EQ(single, error(-32603, fill(k.error)));
    } else {
      // The lookup answers the listing's first record.
      const auto first_end = listing.find(R"(},{"lock_id")");
      ASSERT_NE(first_end, std::string::npos) << listing;
      EXPECT_EQ(single, result(listing.substr(std::string(R"({"jsonrpc":"2.0","id":1,"result":[)").size(),
                                              first_end + 1 - std::string(R"({"jsonrpc":"2.0","id":1,"result":[)").size())));
      const std::string first = listing.substr(0, first_end + 1);
      for (const std::string& want : k.contains) EXPECT_NE(first.find(fill(want)), std::string::npos) << fill(want) << "\n" << first;
      for (const std::string& gone : k.absent) EXPECT_EQ(first.find(gone), std::string::npos) << gone << "\n" << first;
    }
    n = static_cast<std::uint16_t>(n + 2);
  }
}

}  // namespace timelock_record_cases
}  // namespace
}  // namespace tesmir::rpc::test
