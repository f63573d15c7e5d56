// The humanity stake pool's balance and the oracle's stored price snapshot of one pair.
#include "core/int128.hpp"
#include "core/utf8.hpp"
#include "rpc/bodies/node_chain.hpp"
#include "rpc/records/amounts.hpp"
#include "state/db.hpp"
#include "state/records/account.hpp"
#include "state/records/oracle.hpp"
#include "state/stores/oracle.hpp"

namespace tesmir::rpc {

ReadResult<RpcHumanityStakeBalance> get_humanity_stake_balance(const state::StateDb& db) {
  const auto raw = db.get_meta("genesis_7_humanity_stake_pool");
  if (!raw) return std::unexpected(read_internal(raw.error()));
  if (!*raw) return std::unexpected(internal_error("Humanity Stake Pool address not found in genesis metadata"));
  const auto pool = AccountId::from_b58(utf8::lossy(**raw));
  if (!pool) return std::unexpected(internal_error("invalid Humanity Stake Pool address"));
  const auto account = db.get_account(*pool);
  if (!account) return std::unexpected(read_internal(account.error()));
  // A pool never credited has no account yet: its balance is 0.
  const u128 balance = *account ? (*account)->balance : 0;
  return RpcHumanityStakeBalance{to_decimal(balance), qv_whole_text(balance)};
}

ReadResult<std::optional<RpcOracleSnapshot>> get_oracle_snapshot(const state::StateDb& db, std::string_view pair) {
  // The pair is the key byte for byte: no trimming, no case folding.
  const auto s = state::get_oracle_snapshot(
      db, state::ByteView(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
  if (!s) return std::unexpected(read_internal(s.error()));
  if (!*s) return std::optional<RpcOracleSnapshot>{};
  // The store keeps the signed submission time in an unsigned field; its bits are the time.
  return std::optional<RpcOracleSnapshot>(RpcOracleSnapshot{(*s)->pair, (*s)->price_cents, (*s)->num_submissions,
                                                            static_cast<std::int64_t>((*s)->updated_at)});
}

}  // namespace tesmir::rpc
