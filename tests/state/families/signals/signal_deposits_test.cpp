// The signal publisher's deposit: the governed amount with its range, and the tests a stored
// lock must pass to stand behind a binding (the publisher's own funds, locked to itself, with
// no term of its own, out of reach of both exits until the horizon). The same plainness test
// judges namespace bonds, where extension rights are not forgiven.
#include <gtest/gtest.h>

#include <functional>

#include "core/actions/shared.hpp"
#include "state/engine/child_chain_world.hpp"
#include "state/families/child_chains/child_chains.hpp"
#include "state/families/timelocks/timelocks.hpp"
#include "state/records/timelocks/timelock.hpp"

namespace tesmir::engine::testing {
namespace signal_deposit_cases {
namespace {

constexpr Timestamp kNow = 2'000'000'000, kHorizon = kNow + 86'400;
constexpr Balance kDeposit = 100'000'000;

struct SignalRegistryDeposits : ChildChainWorld {
  // An irrevocable self-lock of keys[1] holding exactly the deposit up to the horizon.
  records::TimeLockContract plain() const {
    records::TimeLockContract l;
    l.id = TxId{b32(0x44)};
    l.sender = keys[1].id;
    l.recipient_account_id = keys[1].id;
    l.recipient_key = keys[1].public_key;
    l.amount = kDeposit;
    l.created_at = kNow - 1'000;
    l.unlock_at = kHorizon;
    l.status = records::timelock_status::Pending{};
    return l;
  }
  std::string check(const records::TimeLockContract& l) const {
    auto r = check_publisher_deposit_lock(l, b32(0x44), keys[1].id, kDeposit, kHorizon, kNow);
    return r ? "ok" : r.error().message();
  }
  void claim_deposit(std::optional<std::uint64_t> value) {
    meta("reserved_u64_04_claim", "\"signal_publisher_deposit_velkins_v1\"");
    if (value) meta("reserved_u64_04", std::to_string(*value));
  }
};

TEST_F(SignalRegistryDeposits, TheGovernedAmountIsUsedOnlyInsideItsRange) {
  auto amount = [&] {
    auto d = signal_publisher_deposit(*w.db);
    return d ? std::to_string(static_cast<std::uint64_t>(*d)) : d.error().message();
  };
  EXPECT_EQ(amount(), "100000000");
  const auto range = [](std::uint64_t v) {
    return "signal: signal_publisher_deposit_velkins_v1 (reserved_u64_04) holds " + std::to_string(v) +
           " velkins, outside 1000000..=100000000000; refusing rather than substituting a deposit nobody voted for";
  };
  const struct {
    std::uint64_t value;
    std::string want;
  } cases[] = {
      {1'000'000, "1000000"},
      {100'000'000'000, "100000000000"},
      {999'999, range(999'999)},
      {100'000'000'001, range(100'000'000'001)},
  };
  for (const auto& c : cases) {
    claim_deposit(c.value);
    EXPECT_EQ(amount(), c.want) << c.value;
  }
  // A claimed value that cannot be read is refused, never replaced by the default.
  meta("reserved_u64_04", "not a number");
  EXPECT_FALSE(signal_publisher_deposit(*w.db));
}

TEST_F(SignalRegistryDeposits, EachRuleOfTheLockTestRefusesWithItsText) {
  using Tweak = std::function<void(records::TimeLockContract&)>;
  const AccountId other = keys[2].id;
  const struct {
    const char* name;
    Tweak tweak;
    std::string want;
  } cases[] = {
      {"plain", [](auto&) {}, "ok"},
      {"another id", [](auto& l) { l.id = TxId{b32(0x45)}; },
       TesmirError::Storage(ErrorText("signal state " + crypto::hex_encode(b32(0x44)) +
                                      ": timelock record does not match its lookup id"))
           .message()},
      {"claimed", [](auto& l) { l.status = records::timelock_status::Claimed{kNow}; }, "signal: deposit lock is not Pending"},
      {"other sender", [&](auto& l) { l.sender = other; }, "signal: deposit lock is not a self-lock of the publisher"},
      {"other recipient key", [&](auto& l) { l.recipient_key = keys[2].public_key; },
       "signal: deposit lock is not a self-lock of the publisher"},
      {"other beneficiary", [&](auto& l) { l.current_beneficiary = other; },
       "signal: deposit lock is not a self-lock of the publisher"},
      {"own beneficiary", [&](auto& l) { l.current_beneficiary = keys[1].id; }, "ok"},
      {"extension rights", [](auto& l) { l.extension_right = true; l.max_extensions = 3; l.extensions_used = 1; }, "ok"},
      {"lock type Y", [](auto& l) { l.lock_type = "Y"; }, "ok"},
      {"lock type S", [](auto& l) { l.lock_type = "S"; }, "ok"},
      {"lock type empty", [](auto& l) { l.lock_type = ""; }, "signal: deposit lock carries terms beyond a plain self-lock"},
      {"lock type YS", [](auto& l) { l.lock_type = "YS"; }, "signal: deposit lock carries terms beyond a plain self-lock"},
      {"restricted transfer", [](auto& l) { l.transferable = TransferFlag(transfer_flag::Restricted{}); },
       "signal: deposit lock carries terms beyond a plain self-lock"},
      {"person bound", [](auto& l) { l.recipient_binding = records::RecipientBinding::PersonBound; },
       "signal: deposit lock carries terms beyond a plain self-lock"},
      {"one velkin short", [](auto& l) { l.amount = kDeposit - 1; },
       "signal: deposit lock holds 99999999 velkins; the deposit is 100000000"},
      {"unlocks a second early", [](auto& l) { l.unlock_at = kHorizon - 1; },
       "signal: deposit lock unlocks at " + std::to_string(kHorizon - 1) + ", before the " + std::to_string(kHorizon) +
           " it must cover"},
      {"window ends now", [](auto& l) { l.cancellation_window_secs = 1'000; },
       "signal: deposit lock's cancellation window is still open"},
      {"window ended a second ago", [](auto& l) { l.cancellation_window_secs = 999; }, "ok"},
  };
  for (const auto& c : cases) {
    records::TimeLockContract l = plain();
    c.tweak(l);
    EXPECT_EQ(check(l), c.want) << c.name;
  }
}

TEST_F(SignalRegistryDeposits, ALockOpenToItsClaimNowIsRefusedAsReleasable) {
  records::TimeLockContract l = plain();
  l.unlock_at = kNow;
  auto r = check_publisher_deposit_lock(l, b32(0x44), keys[1].id, kDeposit, kNow, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signal: deposit lock is releasable now");
  // Past its claim window the lock can neither be released nor cancelled: that refusal is
  // the lock's own, returned as it is.
  l.claim_window_secs = 500;
  r = check_publisher_deposit_lock(l, b32(0x44), keys[1].id, kDeposit, kNow, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::ClaimWindowExpired);
}

TEST_F(SignalRegistryDeposits, ANamespaceBondForgivesNoExtensionRight) {
  records::TimeLockContract l = plain();
  EXPECT_TRUE(is_plain_self_lock(l));
  l.max_extensions = 2;
  EXPECT_FALSE(is_plain_self_lock(l));
  EXPECT_EQ(check(l), "ok");
}

}  // namespace
}  // namespace signal_deposit_cases
}  // namespace tesmir::engine::testing
