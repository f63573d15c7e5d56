/*
 * Opens a fresh database in a temporary directory for each test and fills it with records whose
 * ids are one byte repeated, so a test can name a row by a small number. SetUp has to succeed
 * before a helper runs, because the helpers all write through db. Each helper builds a record,
 * fixes the fields the tests don't vary, and hands the write to committed(), so the row is already
 * committed when the helper returns.
 */
#pragma once
// A state database for the read bodies' tests, and the few rows they plant.
#include <gtest/gtest.h>

#include <memory>

#include "core/actions/all.hpp"
#include "crypto/blake3.hpp"
#include "dag/vertex.hpp"
#include "state/db.hpp"
#include "state/records/account.hpp"
#include "state/records/accounts/type_k.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/offers/offers_settings.hpp"
#include "state/stores/timelocks/timelocks.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::rpc::test {

inline AccountId filled_id(std::uint8_t byte) {
  AccountId id;
  id.bytes.fill(byte);
  return id;
}

class ReadsDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = state::StateDb::open(dir_.path / "db");
    ASSERT_TRUE(opened) << opened.error().message();
    db = std::move(*opened);
  }

  // Every write in its own committed bracket, as the apply loop makes them.
  template <class F>
  void committed(F&& write) {
    // A failed ASSERT leaves only the function or lambda it stands in: one inside write() ends
    // that lambda, and the commit below still runs.
    ASSERT_TRUE(db->begin_atomic());
    write();
    ASSERT_TRUE(db->commit_atomic());
  }

  records::Account put_account(const AccountId& id, u128 balance, Nonce nonce = 0) {
    records::Account a;
    a.account_id = id;
    a.balance = balance;
    a.nonce = nonce;
    a.auth_policy = auth_policy::SingleSig{Bytes(8, id.bytes[0])};
    committed([&] { ASSERT_TRUE(db->put_account(a)); });
    return a;
  }
  // Writes the record as given, so a test can alter what put_account returned and save it again.
  void store(const records::Account& a) {
    committed([&] { ASSERT_TRUE(db->put_account(a)); });
  }

  // A stored vertex of one transaction, made a tip.
  Transaction put_tip(std::uint8_t id_byte, std::uint64_t depth, std::vector<Action> actions = {},
                      Timestamp timestamp = 1'789'040'100) {
    Transaction tx;
    tx.tx_id.bytes.fill(id_byte);
    tx.timestamp = timestamp;
    tx.from = filled_id(0x77);
    tx.actions = std::move(actions);
    committed([&] {
      ASSERT_TRUE(db->put_vertex(dag::applied_vertex(tx, depth, timestamp, Bytes32{}, std::nullopt)));
      ASSERT_TRUE(db->add_dag_tip(tx.tx_id));
    });
    return tx;
  }

  void put_lock(std::uint8_t id_byte, const AccountId& sender, u128 amount, bool pending) {
    records::TimeLockContract c;
    c.id.bytes.fill(id_byte);
    c.sender = sender;
    c.recipient_account_id = filled_id(0x99);
    c.amount = amount;
    // A pending lock keeps the status a new record starts with; otherwise it is stored as
    // cancelled.
    if (!pending) c.status = records::timelock_status::Cancelled{};
    committed([&] { ASSERT_TRUE(state::put_timelock(*db, c)); });
  }

  void put_type_k(std::uint8_t id_byte, const AccountId& sender, u128 amount) {
    records::TypeKRecord r;
    r.record_id.fill(id_byte);
    r.sender = sender;
    r.recipient = filled_id(0x99);
    r.amount_velkins = amount;
    r.created_at = 10;
    r.settle_at = 20;
    committed([&] { ASSERT_TRUE(state::put_type_k_pending_send(*db, r)); });
  }

  void put_meta(std::string_view key, std::string_view value) {
    committed([&] {
      ASSERT_TRUE(db->put_meta(key, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size())));
    });
  }
  void put_meta_bytes(std::string_view key, const Bytes& value) {
    committed([&] { ASSERT_TRUE(db->put_meta(key, value)); });
  }

  // Declared before db so that it is destroyed after it: the database closes while its directory
  // still exists.
  tesmir::test::TempDir dir_{tesmir::test::kMemoryBacked, "tesmir-rpc-reads"};
  std::unique_ptr<state::StateDb> db;
};

}  // namespace tesmir::rpc::test
