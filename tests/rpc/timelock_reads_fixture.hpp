#pragma once
// A scratch store with the time-lock reads registered, and the rows their tests plant: lock
// contracts, the claim and swap rows of hash locks, the anchor rows of a lock that backs a
// bound anchor.
#include "crypto/sha.hpp"
#include "rpc/bodies/timelock_reads.hpp"
#include "rpc/node_chain_fixture.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::rpc::test {

inline const AccountId kAlice = filled_id(0xA1);
inline const AccountId kBob = filled_id(0xB2);
inline const AccountId kCarol = filled_id(0xC3);
inline std::string b58(const AccountId& a) { return a.to_b58(); }
inline std::string jstr(std::string_view s) { return "\"" + std::string(s) + "\""; }

inline Bytes marker(std::uint8_t kind, std::size_t size, std::uint8_t fill = 0x11) {
  Bytes m(size, fill);
  if (size > 0) m[0] = kind;
  return m;
}
// The 0xC6 marker of a hash lock whose secret is `preimage`.
inline Bytes hash_lock_marker(const Bytes& preimage) {
  const auto h = crypto::sha256(preimage);
  Bytes m{0xC6};
  m.insert(m.end(), h.begin(), h.end());
  return m;
}

inline records::TimeLockContract contract(std::uint16_t n, const AccountId& from, const AccountId& to,
                                          Balance amount = 2'500'000, Timestamp created_at = 1'789'000'000,
                                          Timestamp unlock_at = 1'790'000'000) {
  records::TimeLockContract c;
  c.id = nth_id(n);
  c.sender = from;
  c.recipient_account_id = to;
  c.amount = amount;
  c.created_at = created_at;
  c.unlock_at = unlock_at;
  return c;
}

class TimeLockReads : public NodeChainDb {
 protected:
  void SetUp() override {
    NodeChainDb::SetUp();
    register_timelock_reads(reg);
  }
  void put(const records::TimeLockContract& c) {
    committed([&] { ASSERT_TRUE(state::put_timelock(*db, c)); });
  }
  void put_all(const std::vector<records::TimeLockContract>& cs) {
    committed([&] {
      for (const auto& c : cs) ASSERT_TRUE(state::put_timelock(*db, c));
    });
  }
  // The stored id text of the n-th lock.
  static std::string id_text(std::uint16_t n) { return hex(nth_id(n)); }
};

}  // namespace tesmir::rpc::test
