#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "crypto/encoding.hpp"
#include "node/auditor.hpp"
#include "node/log.hpp"
#include "node/shutdown.hpp"
#include "node/startup.hpp"
#include "state/db.hpp"
#include "process.hpp"

namespace tesmir::node {
namespace {

using test::TempDir;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [shared](const char* name) -> const char* {
    auto it = shared->find(name);
    return it == shared->end() ? nullptr : it->second.c_str();
  };
}

TEST(Startup, HomeDirectoryExpansion) {
  auto home = env_of({{"HOME", "/h"}});
  EXPECT_EQ(home_dir("~/x", home), "/h/x");
  EXPECT_EQ(home_dir("~", home), "/h");
  EXPECT_EQ(home_dir("~other/x", home), "~other/x");
  EXPECT_EQ(home_dir("/abs/~/x", home), "/abs/~/x");
  EXPECT_EQ(home_dir("~/x", env_of({{"USERPROFILE", "/u"}})), "/u/x");
  EXPECT_EQ(home_dir("~/x", env_of({{"HOME", "\xff"}, {"USERPROFILE", "/u"}})), "/u/x");
  EXPECT_EQ(home_dir("~/x", env_of({})), "~/x");
}

TEST(Startup, DataDirectoryAndParentsAreOwnerOnly) {
  TempDir tmp("private-dir");
  const auto dir = tmp.path / "a" / "b" / "c";
  ASSERT_TRUE(create_private_dir(dir));
  for (auto p : {dir, dir.parent_path(), dir.parent_path().parent_path()}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_TRUE(create_private_dir(dir)) << "an existing directory is accepted";
  std::FILE* f = std::fopen((tmp.path / "file").c_str(), "w");
  std::fclose(f);
  auto blocked = create_private_dir(tmp.path / "file" / "data");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "creating data dir " + (tmp.path / "file" / "data").string());
}

struct DbFixture : ::testing::Test {
  TempDir tmp{"startup-db"};
  std::unique_ptr<state::StateDb> db;
  void SetUp() override {
    auto r = state::StateDb::open(tmp.path / "db");
    ASSERT_TRUE(r) << r.error().message();
    db = std::move(*r);
  }
  std::optional<std::string> meta(std::string_view key) {
    auto v = db->get_meta(key);
    if (!v || !*v) return std::nullopt;
    return std::string((*v)->begin(), (*v)->end());
  }
};

TEST_F(DbFixture, MakerKeyIsImportedReplacedAndDeleted) {
  ASSERT_TRUE(import_maker_x25519_key(*db, nullptr));
  EXPECT_FALSE(meta("kerta_x25519_pubkey"));
  ASSERT_TRUE(import_maker_x25519_key(*db, " key-one "));
  EXPECT_EQ(meta("kerta_x25519_pubkey"), " key-one ") << "stored exactly as given";
  const auto gen = db->write_generation();
  ASSERT_TRUE(import_maker_x25519_key(*db, " key-one "));
  EXPECT_EQ(db->write_generation(), gen) << "an equal value is not written again";
  ASSERT_TRUE(import_maker_x25519_key(*db, "key-two"));
  EXPECT_EQ(meta("kerta_x25519_pubkey"), "key-two");
  ASSERT_TRUE(import_maker_x25519_key(*db, ""));
  EXPECT_FALSE(meta("kerta_x25519_pubkey")) << "empty counts as unset";
}

TEST_F(DbFixture, StateRootIsStoredOnceAndWrongLengthsAreReplaced) {
  settle_state_root(*db);
  auto first = meta("latest_state_root");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 32u);
  const std::string other(32, '\x07');
  ASSERT_TRUE(db->put_meta("latest_state_root", state::ByteView(reinterpret_cast<const std::uint8_t*>(other.data()), 32)));
  settle_state_root(*db);
  EXPECT_EQ(meta("latest_state_root"), other) << "a stored root is kept, not recomputed";
  const std::string short_root(31, '\x07');
  ASSERT_TRUE(db->put_meta("latest_state_root", state::ByteView(reinterpret_cast<const std::uint8_t*>(short_root.data()), 31)));
  settle_state_root(*db);
  EXPECT_EQ(meta("latest_state_root"), first);
}

TEST_F(DbFixture, ShutdownWhoseFlushFailsIsAnError) {
  ASSERT_TRUE(graceful_shutdown(*db));
  db->set_store_fault(state::StoreFault{[](state::StoreFault::Op op, std::optional<state::Tree>, state::ByteView)
                                            -> std::optional<std::string> {
    if (op == state::StoreFault::Op::Flush) return std::string("disk gone");
    return std::nullopt;
  }});
  auto r = graceful_shutdown(*db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "flushing the state database at shutdown");
  ASSERT_EQ(r.error().causes.size(), 1u);
  EXPECT_NE(r.error().causes[0].find("disk gone"), std::string::npos);
}

TEST(SupplyHaltBanner, FramedWithTheMessage) {
  const std::string b = supply_halt_banner("the totals");
  EXPECT_TRUE(b.starts_with("\n╔"));
  EXPECT_NE(b.find("\n║  SUPPLY HALT — THIS NODE'S BOOKS DO NOT BALANCE" + std::string(22, ' ') + "║\n"), std::string::npos);
  EXPECT_NE(b.find("╝\n  the totals\n\n  ADMISSION IS HALTED."), std::string::npos);
  EXPECT_TRUE(b.ends_with("  keep accepting the transactions this one now refuses.\n\n"));
}

}  // namespace
}  // namespace tesmir::node
