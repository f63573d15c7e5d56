// The storage pool's daily yield: an equal share of one period amount to every provider that
// holds a verified storage proof for the day and the minimum stake. Each day closes once it
// pays, or at once while the pool is missing or empty. A qualifying provider that can never
// be credited is left out, so that one such account cannot refuse every transaction of a day.
#include <fmt/core.h>

#include <algorithm>

#include "core/int128.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/log.hpp"
#include "state/engine/services.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"
#include "state/families/node_rewards/family.hpp"
#include "state/families/node_rewards/storage_yield.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/account.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"

namespace tesmir::engine {

namespace {

constexpr std::string_view kMarkerMagic = "TMELIGv2";
constexpr std::size_t kMarkerBytes = 80;

VerbResult storage_yield_row(const SweepArgs& a) {
  auto r = distribute_storage_yield_for_epoch(a.sweep, as_record_time(a.chain_now) / 86'400);
  if (!r) return fail(std::move(r.error()));
  return {};
}

}  // namespace

Result<bool> distribute_storage_yield_for_epoch(const SweepHandle& s, std::uint64_t epoch) {
  const state::StateDb& db = s.view();
  // A day nobody is paid is swept again by its every transaction: what it passes over is
  // logged once per record and reason.
  const auto first = [&](const std::string& what) { return s.first_notice(what); };
  if (TESMIR_TRY(db.get_meta(state::storage_yield_distributed_key(epoch)))) return false;
  const AccountId& pool_id = state::storage_pool_account();
  auto pool = TESMIR_TRY(db.get_account(pool_id));
  if (!pool || pool->balance == 0) {
    TESMIR_TRY(s.write_now<&state::mark_storage_yield_distributed>(epoch));
    return false;
  }
  const std::string prefix = fmt::format("storage_eligible:{}:", epoch);
  std::vector<std::pair<std::string, Bytes>> markers;
  TESMIR_TRY(db.scan_prefix(state::Tree::meta, state::ByteView(reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()),
                            [&](state::ByteView k, state::ByteView v) {
                              markers.emplace_back(std::string(k.begin(), k.end()), Bytes(v.begin(), v.end()));
                              return true;
                            }));
  struct Recipient {
    std::string name;
    records::Account account;
  };
  std::vector<Recipient> recipients;
  for (const auto& [key, value] : markers) {
    if (value.size() != kMarkerBytes || !std::equal(kMarkerMagic.begin(), kMarkerMagic.end(), value.begin())) {
      if (first("storage_eligible marker skipped " + key))
        logger::warn("{}storage_eligible marker is not from a verified Merkle open — skipping epoch={} key={}",
                     kLogTarget, epoch, key);
      continue;
    }
    const std::string name = key.substr(prefix.size());
    auto decoded = crypto::base58_decode_exact(name, 32);
    if (!decoded) continue;
    AccountId id{};
    std::copy(decoded->begin(), decoded->end(), id.bytes.begin());
    auto stake = TESMIR_TRY(db.get_meta("storage_stake:" + id.to_b58()));
    if (!stake || stake->size() != 16) continue;
    u128 held = 0;
    for (std::size_t i = 0; i < 16; ++i) held |= u128{(*stake)[i]} << (8 * i);
    if (held < kMinStorageStake) continue;
    auto account = TESMIR_TRY(db.get_account(id));
    if (!account || is_unreleasable(*account)) {
      const std::string_view reason = account ? "unreleasable" : "unknown account";
      if (first(fmt::format("storage yield recipient left out {} {} {}", epoch, id.to_b58(), reason)))
        logger::warn("{}storage yield recipient cannot be credited; left out of the epoch epoch={} account={} reason={}",
                     kLogTarget, epoch, id.to_b58(), reason);
      continue;
    }
    recipients.push_back(Recipient{id.to_b58(), std::move(*account)});
  }
  if (recipients.empty()) return false;
  std::sort(recipients.begin(), recipients.end(), [](const Recipient& a, const Recipient& b) { return a.name < b.name; });
  const u128 period = pool->balance < kStoragePeriodDivisor ? pool->balance : pool->balance / kStoragePeriodDivisor;
  const u128 n = recipients.size();
  const u128 each = period / n;
  const u128 extra = period % n;
  u128 total = 0;
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    const u128 amount = each + (u128{i} < extra ? 1 : 0);
    if (amount == 0) continue;
    records::Account& a = recipients[i].account;
    if (__builtin_add_overflow(a.balance, amount, &a.balance) || __builtin_add_overflow(total, amount, &total))
      return fail(overflow("storage yield credit"));
    TESMIR_TRY(s.put_account_now(a));
  }
  auto again = TESMIR_TRY(db.get_account(pool_id));
  if (!again) return fail(TesmirError::UnknownAccount(ErrorText(pool_id)));
  if (again->balance < period) return fail(overflow("storage yield pool deduction"));
  again->balance -= period;
  TESMIR_TRY(s.put_account_now(*again));
  TESMIR_TRY(s.write_now<&state::mark_storage_yield_distributed>(epoch));
  logger::info("{}storage yield distributed for epoch epoch={} recipient_count={} per_recipient={} total={}", kLogTarget,
               epoch, recipients.size(), to_decimal(each), to_decimal(period));
  return true;
}

SweepRows storage_yield_sweeps() {
  static const SweepFill rows[] = {{"distribute_storage_yield", &storage_yield_row}};
  return rows;
}

}  // namespace tesmir::engine
