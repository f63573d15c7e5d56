// The test-relic faucet: one RelicMint of a single entombed velkin, built, proved and signed
// by the server with the faucet key, as the storage builders are, and handed to the
// pipeline. The relic comes into being when the apply loop applies that transaction.
//
// The two 60-second windows are node memory, not meta rows: a write beside the apply loop
// would land in another vertex's bracket (and roll back with it), and a node-local limit has
// no place in replicated state. One mint runs at a time and reserves both windows before
// its transaction is sent, so overlapping calls never derive one relic id or reuse the
// faucet's nonce; a mint that fails gives its reservation back.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/action.hpp"
#include "core/actions/relics.hpp"
#include "core/clock.hpp"
#include "core/json/json.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "rpc/bodies/governance_relics.hpp"
#include "rpc/builder.hpp"
#include "rpc/context.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/records/account.hpp"
#include "state/stores/meta_values.hpp"

namespace tesmir::rpc {

namespace {

ReadError mint_refusal(std::string text) { return refused(std::move(text)); }

// "type_n_enabled" is on only when it holds the JSON literal true.
ReadResult<bool> test_minting_enabled(const state::StateDb& db) {
  auto raw = db.get_meta("type_n_enabled");
  if (!raw) return std::unexpected(read_internal(raw.error()));
  if (!*raw) return false;
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>((*raw)->data()), (*raw)->size()));
  return v && v->is_bool() && v->as_bool();
}

// The wait a window imposes at `now`, or nothing when it is open. A last mint in the future
// counts as one just now.
std::optional<std::uint64_t> window_wait(const TestRelicWindows& w, std::string_view key, std::uint64_t now) {
  auto it = w.last_mint.find(key);
  if (it == w.last_mint.end() || it->second == 0) return std::nullopt;
  const std::uint64_t elapsed = now >= it->second ? now - it->second : 0;
  if (elapsed >= kTestRelicWindowSecs) return std::nullopt;
  return kTestRelicWindowSecs - elapsed;
}

// Both windows taken at `now`; undone on destruction unless kept. Entries whose window has
// closed are dropped, so the map holds at most the wallets of the last minute.
class WindowReservation {
 public:
  WindowReservation(TestRelicWindows& w, std::string_view wallet, std::uint64_t now) : w_(w) {
    std::erase_if(w_.last_mint, [now](const auto& e) { return e.second <= now && now - e.second >= kTestRelicWindowSecs; });
    for (std::string_view key : {wallet, kFaucetGlobalWindow}) {
      auto [it, inserted] = w_.last_mint.try_emplace(std::string(key), now);
      if (!inserted) {
        prior_.emplace_back(it->first, it->second);
        it->second = now;
      } else {
        added_.push_back(it->first);
      }
    }
  }
  ~WindowReservation() {
    if (kept_) return;
    for (const auto& key : added_) w_.last_mint.erase(key);
    for (const auto& [key, at] : prior_) w_.last_mint[key] = at;
  }
  WindowReservation(const WindowReservation&) = delete;
  WindowReservation& operator=(const WindowReservation&) = delete;
  void keep() { kept_ = true; }

 private:
  TestRelicWindows& w_;
  std::vector<std::string> added_;
  std::vector<std::pair<std::string, std::uint64_t>> prior_;
  bool kept_ = false;
};

std::uint64_t unix_now(const Clock& clock) {
  auto now = clock.unix_seconds();
  return now && *now > 0 ? static_cast<std::uint64_t>(*now) : 0;
}

}  // namespace

Bytes32 test_relic_id(std::string_view wallet_b58, std::uint64_t now, std::uint64_t mint_count) {
  const std::string preimage = "faucet:" + std::string(wallet_b58) + ":" + std::to_string(now) + ":" +
                               std::to_string(mint_count);
  return crypto::blake3(std::span(reinterpret_cast<const std::uint8_t*>(preimage.data()), preimage.size()));
}

ReadResult<RpcMintedTestRelic> mint_test_relic(const TestRelicMintDeps& d, std::string_view wallet_b58,
                                               std::string_view name) {
  if (!d.faucet_key) return std::unexpected(mint_refusal("Faucet not configured: set TESMIR_FAUCET_KEYFILE"));
  if (!d.db) return std::unexpected(internal_error("state database not attached"));
  if (!d.clock || !d.windows) return std::unexpected(internal_error("test-relic faucet has no clock or windows"));
  const state::StateDb& db = *d.db;
  auto enabled = test_minting_enabled(db);
  if (!enabled) return std::unexpected(enabled.error());
  if (!*enabled) return std::unexpected(mint_refusal("Testnet disabled: type_n_enabled is off"));
  if (wallet_b58.empty()) return std::unexpected(read_invalid_params("wallet_b58 is required"));
  auto recipient = AccountId::from_b58(wallet_b58);
  if (!recipient) return std::unexpected(read_invalid_params("Invalid wallet address: must be 32-byte base-58"));
  if (name.size() > kTestRelicNameMax) return std::unexpected(read_invalid_params("name exceeds 280 bytes"));
  auto faucet = signer_of(*d.faucet_key);
  if (!faucet) return std::unexpected(internal_error("faucet key pair is not an ML-DSA-44 key pair"));

  std::lock_guard<std::mutex> one_mint(d.windows->mint);
  const std::uint64_t now = unix_now(*d.clock);
  for (std::string_view key : {kFaucetGlobalWindow, wallet_b58})
    if (auto wait = window_wait(*d.windows, key, now))
      return std::unexpected(mint_refusal("Rate limited: try again in " + std::to_string(*wait) + " seconds"));

  const AccountId faucet_account = faucet->account_id();
  auto account = db.get_account(faucet_account);
  if (!account) return std::unexpected(read_internal(account.error()));
  if (!*account) return std::unexpected(mint_refusal("Faucet account not found in state"));
  if ((*account)->balance == 0)
    return std::unexpected(mint_refusal("Faucet pool empty: insufficient balance for dust entombment"));

  const std::string faucet_b58 = faucet_account.to_b58();
  auto count = state::relic_mint_count(db, faucet_b58);
  if (!count) return std::unexpected(read_internal(count.error()));

  RelicMintAction mint;
  mint.relic_id = test_relic_id(wallet_b58, now, *count);
  mint.backing = relic_backing::Backed{1};
  mint.expiry_at = now + kTestRelicLifetimeSecs;
  mint.denomination = "testnet";
  if (!name.empty()) mint.dedication = std::string(name);
  mint.atom_maker = faucet_b58;
  mint.recipient = *recipient;
  mint.sealed = false;
  mint.expiry_payee = ExpiryPayee::Gift;
  RpcMintedTestRelic answer{json::Hex32{mint.relic_id}, std::string(wallet_b58), mint.denomination, mint.expiry_at,
                            mint.dedication, {}};
  std::vector<Action> actions;
  actions.emplace_back(std::move(mint));

  WindowReservation reservation(*d.windows, wallet_b58, now);
  std::unique_lock<std::mutex> engine_lock;
  if (d.engine_mutex) engine_lock = std::unique_lock<std::mutex>(*d.engine_mutex);
  auto prepared = prepare_server_transaction(db, *faucet, std::move(actions),
                                             static_cast<Timestamp>(unix_now(*d.clock)));
  if (!prepared) return std::unexpected(prepared.error());
  // The work the apply loop will ask of these parents, never less than the server's own
  // setting: a mint admission refuses must not be answered as a success.
  std::uint8_t difficulty = d.pow_difficulty;
  if (d.engine && !d.engine->skip_pow_requirement) {
    auto required = d.engine->required_pow_difficulty(prepared->tx.parents);
    if (!required) return std::unexpected(read_internal(required.error()));
    difficulty = std::max(difficulty, *required);
  }
  if (engine_lock.owns_lock()) engine_lock.unlock();
  auto tx = prove_and_sign(std::move(*prepared), *faucet, difficulty);
  if (!tx) return std::unexpected(tx.error());
  answer.tx_id = json::Hex32{tx->tx_id.bytes};
  if (auto q = queue_transaction(d.engine ? &d.engine->db() : nullptr, d.send, std::move(*tx), "mintTestRelic"); !q)
    return std::unexpected(q.error());
  reservation.keep();

  spdlog::info("[tesmir_rpc::server] testnet Backed relic minted via engine wallet={} relic_id={} tx_id={}",
               answer.wallet, crypto::hex_encode(answer.relic_id.bytes), crypto::hex_encode(answer.tx_id.bytes));
  return answer;
}

}  // namespace tesmir::rpc
