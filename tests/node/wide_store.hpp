#pragma once
// A data directory of the development chain that holds many accounts, for a node whose walks of
// the whole state must take a while: the sealed genesis, then `accounts` empty accounts of a real
// account's size (a single-signature policy with its 1,312-byte key) written straight to the
// store, then one signed transfer applied over them, so that the chain is past genesis and its
// stored state root covers every row. The accounts hold nothing, so the supply stays whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "core/clock.hpp"
#include "crypto/blake3.hpp"
#include "dev_transfer.hpp"
#include "genesis/ceremony/boot.hpp"
#include "genesis/manifest.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/records/account.hpp"

namespace tesmir::node::test {

inline constexpr std::int64_t kWideStoreGenesis = 1789040036;

// Built at `data` (which must not exist yet); the transfer is dated `ts`.
inline void build_wide_store(const std::filesystem::path& data, std::size_t accounts, Timestamp ts) {
  auto opened = state::StateDb::open(data.string());
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<state::StateDb> db(std::move(*opened));
  FixedClock clock(kWideStoreGenesis + 10);
  ASSERT_TRUE(genesis::genesis_boot(*db, std::optional<json::Value>(json::Value(genesis::sealed_manifest())), clock));
  auto raw = state::raw_store(*db);
  Bytes key(1312);
  for (std::size_t n = 0; n < accounts; ++n) {
    records::Account a;
    Bytes32 seed{};
    for (int b = 0; b < 8; ++b) seed[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(n >> (8 * b));
    seed[31] = 0xA5;
    a.account_id = AccountId{crypto::blake3(seed)};
    a.nonce = 1;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(n * 131 + i);
    a.auth_policy = auth_policy::SingleSig{key};
    ASSERT_TRUE(raw.insert(state::Tree::accounts, a.account_id.bytes, records::encode_account(a)));
  }
  // The rows went in behind the account tree: the transfer's state root is built from them all.
  db->invalidate_account_tree();
  auto engine = open_engine(db);
  ASSERT_TRUE(engine);
  const SignedTransfer t = sign_transfer_on(*db, *engine, ts);
  auto applied = engine::apply_transaction(*engine, t.tx);
  ASSERT_TRUE(applied) << (applied ? "" : applied.error().message());
  ASSERT_TRUE(db->flush());
}

}  // namespace tesmir::node::test
