// tesmir_getAccount's answer, with the key's verdict the store keeps beside each row, against
// the plain computation (the stored key hashed on every read, the view built from the row and
// written by itself): byte for byte the same, through the method's frame and through the body,
// over many accounts and after every change of a row, for every kind of key and policy.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "crypto/blake3.hpp"
#include "rpc/bodies/reads.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "rpc/reads_fixture.hpp"
#include "state/db_trees.hpp"
#include "state/stores/offers/type_k_senders.hpp"
#include "state/stores/timelocks/lock_accounts.hpp"

namespace tesmir::rpc {
namespace {
namespace house_in_order_account_read_view {

Bytes nth_key(std::uint64_t n, std::size_t size = 1312) {
  std::mt19937_64 g(n + 0x5eed);
  Bytes key(size);
  for (auto& b : key) b = static_cast<std::uint8_t>(g());
  return key;
}

class HouseInOrderAccountReadView : public test::ReadsDb {
 protected:
  void SetUp() override {
    ReadsDb::SetUp();
    server->db = std::shared_ptr<state::StateDb>(db.get(), [](state::StateDb*) {});
  }

  // The answer the method's frame gives, whole.
  std::string frame(const AccountId& id) {
    return call_blocking(server, *reg.find("tesmir_getAccount"), "1", "[\"" + id.to_b58() + "\"]").text;
  }
  // The plain computation's answer: the row read, its identity checked, its key hashed, the
  // view built and written alone into the envelope.
  std::string plain(const AccountId& id) {
    const auto error = [](const TesmirError& e) {
      return R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":)" + json::encode(e.message()) + "}}";
    };
    auto a = db->get_account(id);
    if (!a) return error(a.error());
    if (!*a) return R"({"jsonrpc":"2.0","id":1,"result":null})";
    if ((*a)->account_id != id) return error(TesmirError::Storage(ErrorText("account identity differs from its stored key")));
    const auto tip = walk_tip_height(*db);
    const auto sent = state::sent_lock_figures(*db, id);
    const auto pending = state::pending_type_k_sends_of(*db, id);
    if (!tip || !sent || !pending) return "a read failed";
    const auto* single = std::get_if<auth_policy::SingleSig>(&(*a)->auth_policy);
    const bool own = single != nullptr && crypto::blake3(single->public_key) == id.bytes;
    auto view = build_account_view(std::move(**a), *tip, *sent, *pending, own);
    if (!view) return error(view.error());
    return R"({"jsonrpc":"2.0","id":1,"result":)" + json::encode(*view) + "}";
  }
  // Twice through the frame (the second from what the first kept) and once through the body,
  // each against the plain answer.
  void expect_plain(const AccountId& id, const std::string& step) {
    const std::string want = plain(id);
    EXPECT_EQ(frame(id), want) << step;
    EXPECT_EQ(frame(id), want) << step << ", again";
    const auto body = get_account(*db, id);
    if (body && *body)
      EXPECT_EQ(R"({"jsonrpc":"2.0","id":1,"result":)" + json::encode(**body) + "}", want) << step << ", the body";
  }

  records::Account account(const AccountId& id, const Bytes& key, u128 balance) {
    records::Account a;
    a.account_id = id;
    a.balance = balance;
    a.nonce = static_cast<Nonce>(balance % 1000);
    a.auth_policy = auth_policy::SingleSig{key};
    return a;
  }

  MethodRegistry reg = build_registry();
  std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>();
};

TEST_F(HouseInOrderAccountReadView, EveryAnswerIsThePlainComputationsBytes) {
  ASSERT_TRUE(state::ensure_lock_account_index(*db));
  ASSERT_TRUE(state::ensure_type_k_sender_index(*db));
  put_tip(0xa1, 4);
  constexpr std::uint64_t kAccounts = 120;
  std::vector<Bytes> keys;
  std::vector<AccountId> ids;
  for (std::uint64_t n = 0; n < kAccounts; ++n) {
    keys.push_back(nth_key(n, n % 9 == 4 ? 5000 : n % 9 == 5 ? 1 : 1312));
    ids.push_back(AccountId{crypto::blake3(keys.back())});
    records::Account a = account(ids.back(), keys.back(), 1'000'000 * n + n);
    if (n % 4 == 1) a.auth_policy = auth_policy::SingleSig{nth_key(n + 9999)};  // not its own key
    if (n % 6 == 2) a.auth_policy = auth_policy::MultiSig{1, 1, {keys.back()}};
    if (n % 13 == 3) a.auth_policy = auth_policy::SingleSig{Bytes{}};
    store(a);
    if (n % 10 == 0) put_lock(static_cast<std::uint8_t>(n), ids.back(), n + 1, true);
    if (n % 15 == 0) put_type_k(static_cast<std::uint8_t>(0x80 + n), ids.back(), n + 2);
  }
  for (std::uint64_t n = 0; n < kAccounts; ++n) expect_plain(ids[n], "account " + std::to_string(n));

  // Every change of a row, each read again through the frame.
  std::mt19937_64 g(5);
  for (int step = 0; step < 300; ++step) {
    const std::uint64_t n = g() % kAccounts;
    const AccountId& id = ids[n];
    switch (g() % 6) {
      case 0: {  // its key changed by one byte, then its own again at a later step
        Bytes k = keys[n];
        if (!k.empty()) k[g() % k.size()] ^= 0x40;
        store(account(id, k, g()));
        break;
      }
      case 1:
        store(account(id, keys[n], g()));
        break;
      case 2:  // a row stored under an id its record does not name: refused as before
        committed([&] { ASSERT_TRUE(db->put_account_raw(id.bytes, records::encode_account(account(ids[(n + 1) % kAccounts], keys[n], 1)))); });
        break;
      case 3:
        committed([&] { ASSERT_TRUE(db->journaled_remove(state::Tree::accounts, id.bytes)); });
        break;
      case 4:  // the very same row written again
        if (auto a = db->get_account(id); a && *a) store(**a);
        break;
      case 5:
        break;
    }
    expect_plain(id, "step " + std::to_string(step));
  }
}

}  // namespace house_in_order_account_read_view
}  // namespace
}  // namespace tesmir::rpc
