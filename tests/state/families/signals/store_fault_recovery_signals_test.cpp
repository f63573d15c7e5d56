// The read-fault differential (state/engine/store_fault_differential.hpp) over the signal
// registry's records, each a child-chain record in the namespace "signal" once the registry's
// activation slot has fired: an entry declared, oriented and revised by the governance
// authority, a publisher's binding on its own deposit, a sample and its correction, a halt and
// its resume, and an account's receiving keys with their proofs.
#include <gtest/gtest.h>

#include <iostream>

#include "state/engine/store_fault_differential.hpp"
#include "state/families/signals/signal_world.hpp"
#include "state/stores/timelocks/timelocks.hpp"
#include "support/checked.hpp"

namespace tesmir::engine::testing::store_fault_differential {
namespace signals_corpus_cases {
namespace {

// The known record of the "quorbel" seat's receiving keys on the development chain, with its
// proofs over this chain's descriptor digest (the receiving-keys suite holds their derivation).
Bytes from_hex(std::string_view s) { return tesmir::test::checked(crypto::hex_decode(s), "hex"); }
sg::ReceivingKeys quorbel_receiving_keys() {
  sg::ReceivingKeys k;
  const Bytes account = from_hex("ac90f7d4736b2bd407aa4ceebff355f742859e8aead122fb5a88635a17d15cf0");
  std::copy(account.begin(), account.end(), k.account.bytes.begin());
  k.schema_rev = 1;
  k.ltc_network = records::LtcNetwork::Mainnet;
  k.ltc_pubkey.bytes = from_hex("03e541a33495d999a5fda7ba3d76ffa4daed4e5c3c76b84db17c19a122e005c7c7");
  k.evm_chain_id = 42'161;
  const Bytes address = from_hex("9f7b3ff20a70e0d7976d7767d25aba35d0a34d49");
  std::copy(address.begin(), address.end(), k.evm_address.begin());
  k.derivation_profile = 1;
  k.ltc_pop.bytes = from_hex(
      "70cef39b4e79edc929aef27e50b83ba34f8b70e2eb9545b06f66539fc337e4255c325c7723e9e8ac453744f42f0c9e40a906de7fdf215ef9af2e"
      "56e1d968f54d");
  k.evm_pop.bytes = from_hex(
      "981afce3950ffccf9a9acb052161216c81028d7d6dc484c3fce31bd0d061185d2761ad8b317362353c1dae25bb0f24179ecbbb129f284aeae059"
      "e67ffe788ca11c");
  return k;
}

// The publisher's (seat 1's) deposit lock, its amount taken from its balance.
records::TimeLockContract deposit_of(const DevKey& owner) {
  records::TimeLockContract l;
  l.id.bytes = crypto::blake3(std::string_view("store fault recovery signal deposit"));
  l.sender = owner.id;
  l.recipient_key = owner.public_key;
  l.recipient_account_id = owner.id;
  l.amount = 100'000'000;
  l.unlock_at = kGenesisTs + 40'000'000;
  l.created_at = kGenesisTs;
  l.status = records::timelock_status::Pending{};
  return l;
}

Corpus corpus() {
  CorpusBuilder b;
  Step& declared = b.add("signals", "an hourly entry declared", 0,
                         [](Chain&) { return one(signal_action(hourly_protocol_add("ltc.usdc"))); });
  declared.plant = [](Chain& c) -> std::function<void(World&)> {
    const std::string at = std::to_string(c.now);
    const std::string authority = c.key(0).id.to_b58();
    return [at, authority](World& w) {
      meta("reserved_activation_ts_01_claim", "\"signal_registry_activation_v1\"")(w);
      meta("reserved_activation_ts_01", at)(w);
      meta("governance_authority", authority)(w);
    };
  };
  const auto entry = [](Chain& c) { return c.tx_of("an hourly entry declared").bytes; };
  b.add("signals", "the entry oriented", 0,
        [=](Chain& c) { return one(signal_action(sg::Orientation{entry(c), {"LTC"}, {"USDC"}})); });
  b.add("signals", "a publisher bound on its deposit", 1, [=](Chain& c) {
    return one(signal_action(sg::Bind{entry(c), deposit_of(c.key(1)).id.bytes, std::nullopt}));
  }).before = [](World& w) {
    const records::TimeLockContract l = deposit_of(w.keys[1]);
    ASSERT_TRUE(w.db->begin_atomic());
    auto a = w.db->get_account(l.sender);
    ASSERT_TRUE(a && *a && (*a)->balance >= l.amount);
    (*a)->balance -= l.amount;
    ASSERT_TRUE(w.db->put_account(**a));
    ASSERT_TRUE(state::put_timelock(*w.db, l));
    ASSERT_TRUE(w.db->commit_atomic());
  };
  // Samples of the hour two hours on from the binding, posted just after it closes.
  Step& sample = b.add("signals", "a sample of a closed hour", 1, [=](Chain& c) {
    return one(signal_action(sg::Sample{entry(c), 1, static_cast<std::uint64_t>(c.now) / 3'600 - 1, 42, false}));
  });
  sample.at = [](const Chain& c) { return (c.now / 3'600 + 3) * 3'600 + 10; };
  b.add("signals", "the sample corrected", 1, [=](Chain& c) {
    return one(signal_action(sg::Sample{entry(c), 1, static_cast<std::uint64_t>(c.now) / 3'600 - 1, 43, true}));
  });
  b.add("signals", "the entry revised", 0, [=](Chain& c) { return one(signal_action(sg::ProtocolRevise{entry(c), 2})); });
  b.add("signals", "the binding halted", 1,
        [=](Chain& c) { return one(signal_action(sg::Halt{{entry(c), c.key(1).id}})); });
  b.add("signals", "the binding resumed", 1,
        [=](Chain& c) { return one(signal_action(sg::Resume{{entry(c), c.key(1).id}})); });
  b.add("signals", "an account's receiving keys", 0, [](Chain&) {
    return one(signal_action(quorbel_receiving_keys()));
  }).seat = "quorbel_key";
  return std::move(b.steps);
}

}  // namespace
}  // namespace signals_corpus_cases

Corpus signals_corpus() { return signals_corpus_cases::corpus(); }

namespace signals_corpus_cases {
namespace {

TEST(StoreFaultRecoveryDifferential, TheSignalRegistryRecords) {
  Chain c;
  c.settle_genesis();
  ASSERT_GE(c.answering.keys.size(), 4u);
  for (const Step& s : corpus()) {
    c.run(s);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(c.findings.empty()) << c.findings.size() << " faults:" << c.found();
  std::cout << c.report("signal registry") << "\n";
}

}  // namespace
}  // namespace signals_corpus_cases
}  // namespace tesmir::engine::testing::store_fault_differential
