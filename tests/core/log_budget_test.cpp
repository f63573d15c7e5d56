#include "core/log_budget.hpp"

#include <gtest/gtest.h>

#include "core/address_group.hpp"

namespace tesmir {
namespace {

using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

// Sources, identities and kinds of input cost an outsider nothing: however many there are,
// the lines written in a window stay at the node's share, and each source at its own.
TEST(LogBudget, ManySourcesAndIdentitiesWriteNoMoreThanTheNodesShare) {
  LogBudget b(LogBudgetSettings{.lines_per_source = 5, .lines_per_window = 20, .window = 10s});
  const auto t0 = Clk::now();
  std::size_t written = 0;
  for (int id = 0; id < 10000; ++id) {
    const std::string peer = "peer-" + std::to_string(id);
    b.bind_peer(peer, address_group("203.0." + std::to_string(id % 200) + "." + std::to_string(id % 251)));
    written += b.allow_peer(peer, t0 + std::chrono::milliseconds(id % 9000));
  }
  EXPECT_EQ(written, 20u);
  // One group alone gets its own share and no more.
  LogBudget one(LogBudgetSettings{.lines_per_source = 5, .lines_per_window = 20, .window = 10s});
  std::size_t of_one = 0;
  for (int id = 0; id < 1000; ++id) {
    const std::string peer = "p" + std::to_string(id);
    one.bind_peer(peer, address_group("198.51.100." + std::to_string(id % 250)));
    of_one += one.allow_peer(peer, t0);
  }
  EXPECT_EQ(of_one, 5u);
  // While that source is at its share, another still writes.
  EXPECT_TRUE(one.allow("192.0.2.0/24", t0));
}

// What was held back comes out once, after its window, with the source that sent most; a
// window with nothing held back gives no summary.
TEST(LogBudget, HeldBackLinesAreSummarisedOncePerWindow) {
  LogBudget b(LogBudgetSettings{.lines_per_source = 2, .lines_per_window = 3, .window = 10s});
  const auto t0 = Clk::now();
  for (int i = 0; i < 7; ++i) b.allow("a", t0);
  for (int i = 0; i < 3; ++i) b.allow("b", t0 + 1s);
  b.count_suppressed("b", t0 + 2s);
  EXPECT_FALSE(b.take_summary(t0 + 9s)) << "the window has not closed";
  auto s = b.take_summary(t0 + 10s);
  ASSERT_TRUE(s);
  // a: 2 written, 5 held; b: 1 written (the node's third), 2 held and 1 repeat.
  EXPECT_EQ(s->suppressed, 8u);
  EXPECT_EQ(s->sources, 2u);
  EXPECT_EQ(s->top_source, "a");
  EXPECT_EQ(s->top_suppressed, 5u);
  EXPECT_EQ(log_budget_summary_text(*s, b.settings()),
            "suppressed=8 sources=2 top_source=a top_suppressed=5 window_secs=10");
  EXPECT_FALSE(b.take_summary(t0 + 11s)) << "once";
  // The next window writes again; a quiet window gives no summary.
  EXPECT_TRUE(b.allow("a", t0 + 12s));
  EXPECT_FALSE(b.take_summary(t0 + 25s));
  // Windows nobody asked about add up into one summary.
  for (int i = 0; i < 4; ++i) b.allow("c", t0 + 31s);
  for (int i = 0; i < 4; ++i) b.allow("c", t0 + 41s);
  s = b.take_summary(t0 + 55s);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->suppressed, 4u);
  EXPECT_EQ(s->top_source, "c");
}

// The memory held stays bounded by the settings, whatever the number of groups and peers; a
// peer forgotten, or never bound, draws from the share of unknown sources.
TEST(LogBudget, GroupsAndBindingsAreBounded) {
  LogBudget b(LogBudgetSettings{.lines_per_source = 1, .lines_per_window = 1000, .window = 10s, .max_sources = 4,
                                .max_bound_peers = 3});
  const auto t0 = Clk::now();
  std::size_t written = 0;
  for (int g = 0; g < 100; ++g) written += b.allow("g" + std::to_string(g), t0);
  // Four groups apart and one share for all the others.
  EXPECT_EQ(written, 5u);
  for (int p = 0; p < 5; ++p) b.bind_peer("peer" + std::to_string(p), "grp" + std::to_string(p));
  EXPECT_EQ(b.group_of_peer("peer0"), kUnknownLogSource);
  EXPECT_EQ(b.group_of_peer("peer4"), "grp4");
  b.bind_peer("peer2", "moved");  // bound again: the newest, and in its new group
  b.bind_peer("peer5", "grp5");
  EXPECT_EQ(b.group_of_peer("peer2"), "moved");
  EXPECT_EQ(b.group_of_peer("peer3"), kUnknownLogSource);
  EXPECT_EQ(b.group_of_peer("never"), kUnknownLogSource);
}

struct AddressGroupCase {
  const char* ip;
  const char* narrow;
  const char* wide;
};

TEST(FairSlotsAddressGroup, PublicRangesByPrefixLocalOnesByAddress) {
  const AddressGroupCase cases[] = {
      {"203.0.113.77", "203.0.113.0/24", "203.0.0.0/16"},
      {"8.8.4.4", "8.8.4.0/24", "8.8.0.0/16"},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"127.0.0.200", "127.0.0.200", "127.0.0.200"},
      {"10.1.2.3", "10.1.2.3", "10.1.2.3"},
      {"172.16.9.9", "172.16.9.9", "172.16.9.9"},
      {"172.32.9.9", "172.32.9.0/24", "172.32.0.0/16"},
      {"192.168.1.20", "192.168.1.20", "192.168.1.20"},
      {"100.64.3.3", "100.64.3.3", "100.64.3.3"},
      {"169.254.0.5", "169.254.0.5", "169.254.0.5"},
      {"::ffff:203.0.113.9", "203.0.113.0/24", "203.0.0.0/16"},
      {"2001:db8:abcd:12:1::5", "2001:db8:abcd::/48", "2001:db8::/32"},
      {"2001:db8:abcd:ffff:ffff::1", "2001:db8:abcd::/48", "2001:db8::/32"},
      {"::1", "::1", "::1"},
      {"fd00::7", "fd00::7", "fd00::7"},
      {"fe80::1", "fe80::1", "fe80::1"},
      {"not an address", "not an address", "not an address"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_group(c.ip), c.narrow) << c.ip;
    EXPECT_EQ(address_group(c.ip, GroupWidth::Wide), c.wide) << c.ip;
  }
}

}  // namespace
}  // namespace tesmir
