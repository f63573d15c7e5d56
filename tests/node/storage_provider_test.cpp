// The storage provider's start-up: the effective capacity from the operator's locked stake, the
// device ceiling and the 10^12-byte cap, the serve-only banner, an unreadable account, and the
// storage root made owner-only, or the node running on without a provider.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <limits>

#include "node/apply_fixture.hpp"
#include "node/fleet_fixture.hpp"
#include "node/fleet_comms.hpp"
#include "node/storage_provider.hpp"

namespace tesmir::node::test {
namespace {
namespace storage_provider_cases {

// Capacities are counted in units of 2^30 bytes, so the cap of 10^12 bytes shows as 931 in the
// log: 10^12 / 2^30 is 931.3, cut to a whole number.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Runs start-up once per row and reads the outcome from the log. The capacity is the smallest of
// what the stake allows, the device's size if given, and the cap; with no operator the stake sets
// no limit.
TEST(NodeServicesStorageProvider, CapacityFollowsTheLockedStake) {
  TempDir tmp("storage-capacity");
  AccountId op{};
  op.bytes.fill(3);
  // The first five fields after the name are inputs or choose them; gb and banner are the results
  // expected in the log.
  struct Case {
    std::string name;
    bool with_operator;
    std::optional<Balance> locked;  // none: no account
    bool unreadable;
    std::optional<std::uint64_t> capacity;
    bool earn;
    std::string gb;
    bool banner;
  };
  // The minimum bond is 10^10 velkins and allows 10 GiB; one velkin less allows nothing, not a
  // little less. The banner needs both earning asked for and a stake that was read as too small,
  // so serving alone does not raise it, and an unreadable account gets a warning instead. The
  // stake of 2^100 does not fit in 64 bits and must end at the cap, not wrap round to a small
  // number.
  const Case cases[] = {
      {"no operator", false, std::nullopt, false, std::nullopt, false, "931", false},
      {"no operator, a one-GiB device", false, std::nullopt, false, kGiB, false, "1", false},
      {"exactly the minimum bond", true, 10'000'000'000, false, std::nullopt, true, "10", false},
      {"one velkin short, earning", true, 9'999'999'999, false, std::nullopt, true, "0", true},
      {"one velkin short, serving", true, 9'999'999'999, false, std::nullopt, false, "0", false},
      {"a smaller device wins", true, 100'000'000'000, false, 5 * kGiB, true, "5", false},
      {"a device past the ceiling", false, std::nullopt, false, 2'000'000'000'000, false, "931", false},
      {"a stake past the ceiling", true, Balance(1) << 100, false, std::nullopt, true, "931", false},
      {"no account", true, std::nullopt, false, std::nullopt, true, "0", true},
      {"an unreadable account", true, std::nullopt, true, std::nullopt, true, "0", false},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<ScriptedState>();
    if (c.locked) state->account_view = AccountView{0, 0, *c.locked};
    // Makes the account read fail, which is a different case from a read that finds no account.
    if (c.unreadable) state->failing = {"account"};
    // Each row gets its own root, so none starts from a directory left by another.
    StorageProviderConfig config{c.capacity, tmp.path / ("root-" + std::to_string(k++)),
                                 c.with_operator ? std::optional<AccountId>(op) : std::nullopt, c.earn};
    LogCapture logs;
    auto provider = StorageProvider::init(config, state);
    const std::string out = logs.take();
    ASSERT_TRUE(provider) << provider.error().joined();
    const auto done = lines_with(out, "INFO tesmir_node::storage_provider: storage provider initialized");
    ASSERT_EQ(done.size(), 1u) << out;
    EXPECT_EQ(field_of(done[0], "effective_capacity_gb"), c.gb) << done[0];
    EXPECT_EQ(field_of(done[0], "earning"), c.earn ? "true" : "false");
    EXPECT_EQ(field_of(done[0], "storage_path"), config.storage_path.string());
    const auto banner = lines_with(out, "STORAGE EARNING DISABLED: operator stake below minimum bond.");
    ASSERT_EQ(banner.size(), c.banner ? 1u : 0u) << out;
    // The row with no account also shows the banner but has no locked figure to compare. For
    // 9,999,999,999 velkins, locked_qv is 9999: the division by 1,000,000 drops the rest, so a
    // stake one velkin short does not show as 10000.
    if (c.banner && c.locked) {
      EXPECT_EQ(field_of(banner[0], "locked_qv"), std::to_string(static_cast<std::uint64_t>(*c.locked / 1'000'000)));
      EXPECT_EQ(field_of(banner[0], "required_velkins"), "10000000000");
      EXPECT_EQ(field_of(banner[0], "required_qv"), "10000");
    }
    EXPECT_EQ(lines_with(out, "WARN tesmir_node::storage_provider: failed to read operator locked balance, assuming 0 "
                              "error=storage error: account unreadable")
                  .size(),
              c.unreadable ? 1u : 0u)
        << out;
  }
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // At this rate the product would pass 64 bits, so it stops at the largest value.
  EXPECT_EQ(authorised_capacity_bytes(top), top);
  EXPECT_EQ(authorised_capacity_bytes(10'000'000'000), 10 * kGiB);
  EXPECT_EQ(authorised_capacity_bytes(9'999'999'999), 0u);
  EXPECT_EQ(authorised_capacity_bytes(10'000'000'001), 10 * kGiB + 1);  // 1.07 bytes per velkin, fraction dropped
}

TEST(NodeServicesStorageProvider, TheRootIsOwnerOnlyOrTheNodeRunsWithoutIt) {
  TempDir tmp("storage-root");
  const auto root = tmp.path / "a" / "b" / "storage";
  auto provider = StorageProvider::init({std::nullopt, root, std::nullopt, false}, std::make_shared<ScriptedState>());
  ASSERT_TRUE(provider) << provider.error().joined();
  // The parents made on the way to the root must be owner-only too, not just the root.
  for (const auto& dir : {tmp.path / "a", tmp.path / "a" / "b", root}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }

  // A regular file where a directory is needed makes creation fail with "Not a directory".
  std::ofstream(tmp.path / "file") << "x";
  const auto blocked = tmp.path / "file" / "storage";
  auto refused = StorageProvider::init({std::nullopt, blocked, std::nullopt, false}, std::make_shared<ScriptedState>());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "creating storage directory: " + blocked.string());
  EXPECT_EQ(refused.error().causes, std::vector<std::string>{"Not a directory"});

  // At start-up: --storage-earn alone starts the provider; a root that cannot be made is a warning.
  auto args_with = [&](std::vector<std::string> argv) {
    // Puts the program name first, where the parser expects it, so the calls below list just the
    // options.
    argv.insert(argv.begin(), "tesmir-node");
    auto parsed = parse_args(argv, [](const char*) -> const char* { return nullptr; });
    return std::get<Args>(std::move(parsed));
  };
  const EnvLookup env = [](const char*) -> const char* { return nullptr; };
  {
    LogCapture logs;
    auto started = start_storage_provider(args_with({"--storage-earn", "--storage-path", (tmp.path / "earn").string()}),
                                          nullptr, env);
    const std::string out = logs.take();
    EXPECT_NE(started, nullptr) << out;
    EXPECT_EQ(lines_with(out, "WARN tesmir_node: storage_earn enabled but no operator_wallet — running serve-only (no "
                              "earning)")
                  .size(),
              1u)
        << out;
    // This line comes from start-up itself, under tesmir_node, and is separate from the one the
    // provider logs under tesmir_node::storage_provider.
    EXPECT_EQ(lines_with(out, "INFO tesmir_node: storage provider initialized").size(), 1u) << out;
  }
  {
    LogCapture logs;
    auto started = start_storage_provider(args_with({"--storage-provider", "--storage-path", blocked.string()}), nullptr, env);
    const std::string out = logs.take();
    // A null pointer is how start-up says the node goes on without a provider; the cause appears
    // in the warning.
    EXPECT_EQ(started, nullptr);
    const auto warned = lines_with(out, "WARN tesmir_node: failed to initialize storage provider");
    ASSERT_EQ(warned.size(), 1u) << out;
    EXPECT_NE(warned[0].find("error=creating storage directory: " + blocked.string() + ": Not a directory"),
              std::string::npos)
        << warned[0];
    EXPECT_TRUE(lines_with(out, "storage_earn").empty());
  }
  {
    LogCapture logs;
    // With neither storage option given, nothing is started and nothing is logged.
    EXPECT_EQ(start_storage_provider(args_with({}), nullptr, env), nullptr);
    EXPECT_EQ(logs.take(), "");
  }
}

}  // namespace storage_provider_cases
}  // namespace
}  // namespace tesmir::node::test
