/*
 * Tests the steps a node takes as it starts and stops: finding directories, reading settings from
 * the environment or a file, sizing the store's caches, settling stored metadata, and refusing an
 * exposed RPC address or a bad keyfile. Environment variables come through an EnvLookup built by
 * env_of, so no test depends on the process's real environment. Files and stores live in a TempDir
 * made for each test. Most checks pin the exact error text or log fields, so rewording a message
 * in the node means changing it here too. The DbFixture tests share a set-up that opens a fresh
 * store, while the others call the start-up functions directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "crypto/encoding.hpp"
#include "node/apply_fixture.hpp"
#include "node/auditor.hpp"
#include "node/log.hpp"
#include "node/shutdown.hpp"
#include "node/keyfile.hpp"
#include "node/rpc_exposure.hpp"
#include "node/startup.hpp"
#include "state/db.hpp"
#include "node/process.hpp"

namespace tesmir::node {
namespace {

using test::TempDir;

// The map is held by shared_ptr, so copies of the lookup share it and the returned c_str() stays
// valid while one of them lives. An unset name gives nullptr, which is distinct from a variable
// set to "".
EnvLookup env_of(std::map<std::string, std::string> vars) {
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [shared](const char* name) -> const char* {
    auto it = shared->find(name);
    return it == shared->end() ? nullptr : it->second.c_str();
  };
}

// Just a leading "~" that stands alone or is followed by "/" is replaced; "~other" and a "~"
// further along stay as they are. A HOME of "\xff", which is not valid UTF-8, is passed over for
// USERPROFILE, and with neither set the path comes back unchanged.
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
  // The two parents were created by the same call, so they must have mode 0700 as well, not the
  // default mode for new directories.
  for (auto p : {dir, dir.parent_path(), dir.parent_path().parent_path()}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_TRUE(create_private_dir(dir)) << "an existing directory is accepted";
  // A regular file in the place of a parent directory makes the creation fail, whatever user runs
  // the test.
  std::FILE* f = std::fopen((tmp.path / "file").c_str(), "w");
  std::fclose(f);
  auto blocked = create_private_dir(tmp.path / "file" / "data");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "creating data dir " + (tmp.path / "file" / "data").string());
}

TEST(Startup, AccountTreeKeepRowsFromTheEnvironment) {
  // Unset is a success holding no value, which callers can tell from a number given and from an
  // error.
  EXPECT_EQ(account_tree_save_rows(env_of({})).value(), std::nullopt);
  EXPECT_EQ(account_tree_save_rows(env_of({{kAccountTreeSaveRowsEnv, "1"}})).value(), std::optional<std::size_t>(1));
  EXPECT_EQ(account_tree_save_rows(env_of({{kAccountTreeSaveRowsEnv, "250000"}})).value(),
            std::optional<std::size_t>(250'000));
  // The whole string has to be digits: signs, spaces, suffixes and hex are refused, as are zero
  // and a number too large for 64 bits. An empty value is an error too, unlike an unset variable.
  for (const char* bad : {"", "0", "-4", "+4", " 4", "4 ", "4k", "0x10", "99999999999999999999999"}) {
    SCOPED_TRACE(std::string("value \"") + bad + "\"");
    const auto read = account_tree_save_rows(env_of({{kAccountTreeSaveRowsEnv, bad}}));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().joined(), std::string("reading TESMIR_ACCOUNT_TREE_KEEP_ROWS: expected a whole number of "
                                                 "account rows from 1 up, got \"") +
                                         bad + "\"");
  }
}

// The cache's size: the variable, else the settings file's member, else the store's default;
// a value given in either place that is not a whole number of MiB from 1 up ends start-up.
TEST(Startup, StoreCacheFromTheEnvironmentOrTheSettingsFile) {
  TempDir tmp("store-cache");
  // Writing the same name again replaces the file, which the loops below rely on for other.json
  // and wrong.json.
  const auto write = [&](const std::string& name, const std::string& text) {
    std::FILE* f = std::fopen((tmp.path / name).c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return tmp.path / name;
  };
  Args none;
  EXPECT_EQ(store_cache_bytes(none, env_of({})).value(), state::StoreSettings::kDefaultBlockCacheBytes);
  // MiB become bytes by a shift of 20: 512 gives 536,870,912.
  EXPECT_EQ(store_cache_bytes(none, env_of({{kStoreCacheMibEnv, "512"}})).value(), std::size_t(512) << 20);

  Args file;
  file.node_operational = write("ops.json", R"({"sweep_executor_interval_seconds": 60, "store_cache_mib": 2048})");
  EXPECT_EQ(store_cache_bytes(file, env_of({})).value(), std::size_t(2048) << 20);
  EXPECT_EQ(store_cache_bytes(file, env_of({{kStoreCacheMibEnv, "64"}})).value(), std::size_t(64) << 20)
      << "the variable wins";
  Args legacy;  // no settings file: the genesis file is the settings document, as for the sweeps
  legacy.genesis_params = write("genesis.json", R"({"store_cache_mib": 96})");
  EXPECT_EQ(store_cache_bytes(legacy, env_of({})).value(), std::size_t(96) << 20);
  // A document that is not an object, is not JSON or lacks the member gives no size, so the
  // default applies and start-up goes on. A member that is present but wrong is an error, as the
  // last loop shows.
  for (const char* doc : {"[1, 2]", "not json", "{}"}) {
    Args other;
    other.node_operational = write("other.json", doc);
    EXPECT_EQ(store_cache_bytes(other, env_of({})).value(), state::StoreSettings::kDefaultBlockCacheBytes) << doc;
  }
  // Both paths are set, and the genesis file does hold 96; getting the default shows that it is
  // consulted only when no settings file is named.
  Args missing;
  missing.node_operational = tmp.path / "absent.json";
  missing.genesis_params = legacy.genesis_params;
  EXPECT_EQ(store_cache_bytes(missing, env_of({})).value(), state::StoreSettings::kDefaultBlockCacheBytes)
      << "a settings file named but absent is not replaced by the genesis file";

  // The last value is 2^44: times 2^20 it would be 2^64 bytes, one more than 64 bits can hold. The
  // largest accepted is therefore 17592186044415.
  for (const char* bad : {"", "0", "-4", "+4", " 4", "4k", "0x10", "99999999999999999999999", "17592186044416"}) {
    SCOPED_TRACE(std::string("value \"") + bad + "\"");
    const auto read = store_cache_bytes(none, env_of({{kStoreCacheMibEnv, bad}}));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().joined(), std::string("reading TESMIR_STORE_CACHE_MIB: expected a whole number of MiB from 1 "
                                                 "to 17592186044415, got \"") +
                                         bad + "\"");
  }
  // The member must be a JSON integer. The string "256" is refused though it reads as a number,
  // and null counts as a value given, not as an absent member. The error shows the value as JSON,
  // so the string keeps its quotes.
  for (const char* bad : {"0", "1.5", "-3", "\"256\"", "null"}) {
    SCOPED_TRACE(bad);
    Args wrong;
    wrong.node_operational = write("wrong.json", std::string(R"({"store_cache_mib": )") + bad + "}");
    const auto read = store_cache_bytes(wrong, env_of({}));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().joined(), "reading store_cache_mib from " + wrong.node_operational->string() +
                                         ": expected a whole number of MiB from 1 to 17592186044415, got " + bad);
  }
}

// The start-up logs the size it chose and where from; a settings file that gives none because
// it cannot be read or holds no JSON object is named in a warning with the reason, once, and the
// start goes on with the default.
TEST(Startup, StoreCacheSaysWhereItsSizeCameFromAndWhyAFileGaveNone) {
  TempDir tmp("store-cache-log");
  const auto write = [&](const std::string& name, const std::string& text) {
    std::FILE* f = std::fopen((tmp.path / name).c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return tmp.path / name;
  };
  // The capture is in place before the call and emptied right after it, so the text returned
  // belongs to this one reading and lines can be counted per case.
  const auto logged = [](const Args& args, const EnvLookup& env) {
    test::LogCapture logs;
    const auto bytes = store_cache_bytes(args, env);
    const std::string text = logs.take();
    EXPECT_TRUE(bytes) << text;
    return text;
  };
  const auto set_lines = [](const std::string& text) { return test::lines_with(text, "store block cache set"); };
  const auto warnings = [](const std::string& text) {
    return test::lines_with(text, "store cache setting not read from the settings file");
  };

  Args none;
  auto text = logged(none, env_of({{kStoreCacheMibEnv, "512"}}));
  ASSERT_EQ(set_lines(text).size(), 1u) << text;
  EXPECT_EQ(test::field_of(set_lines(text)[0], "mib"), "512");
  EXPECT_EQ(test::field_of(set_lines(text)[0], "from"), "TESMIR_STORE_CACHE_MIB");

  Args file;
  file.node_operational = write("ops.json", R"({"store_cache_mib": 2048})");
  text = logged(file, env_of({}));
  ASSERT_EQ(set_lines(text).size(), 1u) << text;
  EXPECT_EQ(test::field_of(set_lines(text)[0], "mib"), "2048");
  EXPECT_EQ(test::field_of(set_lines(text)[0], "from"), "store_cache_mib");
  EXPECT_EQ(test::field_of(set_lines(text)[0], "path"), file.node_operational->string());
  EXPECT_TRUE(warnings(text).empty()) << text;

  const auto unreadable = tmp.path / "a-directory.json";
  // A directory under the file's name gives a path that exists but cannot be read as a file,
  // without relying on permissions, which root would bypass.
  std::filesystem::create_directory(unreadable);
  // The write() calls run while the table is being built, so the files exist before the loop
  // starts; absent.json is named but never created.
  const struct {
    const char* row;
    std::filesystem::path path;
    const char* reason;  // empty: none, the file was read
  } rows[] = {
      {"no file", {}, ""},
      {"a file without the member", write("empty.json", "{}"), ""},
      {"missing", tmp.path / "absent.json", "No such file or directory"},
      {"unreadable", unreadable, "Is a directory"},
      {"not JSON", write("text.json", "store_cache_mib = 64"), "not JSON"},
      {"not UTF-8", write("bytes.json", "{\"store_cache_mib\": 64, \"x\": \"\xff\"}"), "not valid UTF-8"},
      {"not an object", write("array.json", R"([{"store_cache_mib": 64}])"), "not a JSON object"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    Args args;
    // An empty path stands for a start with no settings file, so the option is left unset and not
    // set to an empty path.
    if (!r.path.empty()) args.node_operational = r.path;
    text = logged(args, env_of({}));
    ASSERT_EQ(set_lines(text).size(), 1u) << text;
    // In all these rows the size falls back to the default of 128 MiB, and the log says so once
    // even when a warning is given as well.
    EXPECT_EQ(test::field_of(set_lines(text)[0], "mib"), "128");
    EXPECT_EQ(test::field_of(set_lines(text)[0], "from"), "default");
    const auto warned = warnings(text);
    // No file, or a readable object without the member, is an ordinary start and must not warn.
    if (*r.reason == 0) {
      EXPECT_TRUE(warned.empty()) << text;
      continue;
    }
    // Reported without leaving the test, so the remaining rows still run; the continue also keeps
    // warned[0] from being read when there is no warning.
    if (warned.size() != 1) {
      ADD_FAILURE() << "warned " << warned.size() << " times: " << text;
      continue;
    }
    EXPECT_NE(warned[0].find("WARN"), std::string::npos) << warned[0];
    EXPECT_EQ(test::field_of(warned[0], "path"), r.path.string()) << warned[0];
    EXPECT_NE(warned[0].find(std::string("error=") + r.reason), std::string::npos) << warned[0];
  }
}

// The size set reaches the store the start-up opens.
TEST(Startup, TheLedgerOpensTheStoreWithTheCacheSet) {
  TempDir tmp("store-cache-ledger");
  Args args;
  args.data_dir = tmp.path / "data";
  args.offline = true;
  args.no_telemetry = true;
  state::BlockCacheFigures seen;
  // The callback is handed the opened store during start-up, which lets the test read the cache
  // sizes in use and not just the setting.
  const auto ledger = start_ledger(args, env_of({{kStoreCacheMibEnv, "48"}}), [&](state::StateDb& db) {
    seen = db.block_cache(state::Tree::accounts);
  });
  // An eighth (6 MiB) holds 87,381 slots of 72 bytes for the balance cache, a quarter is the account
  // row cache's; the block cache the rest.
  EXPECT_EQ(seen.balance_cache_bytes, std::size_t{87'381} * 72);
  EXPECT_EQ(seen.row_cache_bytes, std::size_t(12) << 20);
  // The three parts must add up to the 48 MiB set. The balance cache takes 6,291,432 bytes of its
  // 6,291,456, as a slot is not split, and the 24 bytes left over go to the block cache:
  // 31,457,304 bytes.
  EXPECT_EQ(seen.capacity + seen.balance_cache_bytes + seen.row_cache_bytes, std::size_t(48) << 20);
}

// Opens an empty store for each test. Members are destroyed in reverse order, so db closes before
// tmp goes; keep tmp declared first.
struct DbFixture : ::testing::Test {
  TempDir tmp{"startup-db"};
  std::unique_ptr<state::StateDb> db;
  void SetUp() override {
    auto r = state::StateDb::open(tmp.path / "db");
    ASSERT_TRUE(r) << r.error().message();
    db = std::move(*r);
  }
  // Gives the stored bytes as text. A failed read and an absent key both come back as nullopt, so
  // a test that expects nullopt does not tell them apart.
  std::optional<std::string> meta(std::string_view key) {
    auto v = db->get_meta(key);
    if (!v || !*v) return std::nullopt;
    return std::string((*v)->begin(), (*v)->end());
  }
};

// Walks one store through the whole life of the key, each step starting from what the last one
// left: unset, imported, given again, replaced, deleted. Spaces around the value are part of it
// and are not trimmed.
TEST_F(DbFixture, MakerKeyIsImportedReplacedAndDeleted) {
  ASSERT_TRUE(import_maker_x25519_key(*db, nullptr));
  EXPECT_FALSE(meta("kerta_x25519_pubkey"));
  ASSERT_TRUE(import_maker_x25519_key(*db, " key-one "));
  EXPECT_EQ(meta("kerta_x25519_pubkey"), " key-one ") << "stored exactly as given";
  // The generation moves with writes to the store, so an unchanged number shows that the second
  // import wrote nothing, which the equal value alone could not show.
  const auto gen = db->write_generation();
  ASSERT_TRUE(import_maker_x25519_key(*db, " key-one "));
  EXPECT_EQ(db->write_generation(), gen) << "an equal value is not written again";
  ASSERT_TRUE(import_maker_x25519_key(*db, "key-two"));
  EXPECT_EQ(meta("kerta_x25519_pubkey"), "key-two");
  // Deletes the stored key: an operator who clears the setting must not leave the old key in
  // place.
  ASSERT_TRUE(import_maker_x25519_key(*db, ""));
  EXPECT_FALSE(meta("kerta_x25519_pubkey")) << "empty counts as unset";
}

TEST_F(DbFixture, StateRootIsStoredOnceAndWrongLengthsAreReplaced) {
  // Nothing is stored yet, so the root is computed from the empty store and saved.
  settle_state_root(*db);
  auto first = meta("latest_state_root");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 32u);
  // 32 bytes that differ from the computed root: if settling recomputed the root, this value would
  // be overwritten.
  const std::string other(32, '\x07');
  ASSERT_TRUE(db->put_meta("latest_state_root", state::ByteView(reinterpret_cast<const std::uint8_t*>(other.data()), 32)));
  settle_state_root(*db);
  EXPECT_EQ(meta("latest_state_root"), other) << "a stored root is kept, not recomputed";
  // One byte short of a root. Length is what marks it as unusable, and since the ledger has not
  // changed, the recomputed root equals the first one.
  const std::string short_root(31, '\x07');
  ASSERT_TRUE(db->put_meta("latest_state_root", state::ByteView(reinterpret_cast<const std::uint8_t*>(short_root.data()), 31)));
  settle_state_root(*db);
  EXPECT_EQ(meta("latest_state_root"), first);
}

// The first shutdown shows that the flush succeeds without a fault, so the later error comes from
// the fault alone. The store stays usable after it, which lets the same handle be shut down twice.
TEST_F(DbFixture, ShutdownWhoseFlushFailsIsAnError) {
  ASSERT_TRUE(graceful_shutdown(*db));
  db->set_store_fault(state::StoreFault{[](state::StoreFault::Op op, std::optional<state::Tree>, state::ByteView)
                                            -> std::optional<std::string> {
    // Fails just the flush; nullopt lets other operations go ahead, so the error cannot come from
    // an earlier step.
    if (op == state::StoreFault::Op::Flush) return std::string("disk gone");
    return std::nullopt;
  }});
  auto r = graceful_shutdown(*db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "flushing the state database at shutdown");
  // The store's own reason is kept as a cause beneath the shutdown message, so the operator sees
  // both what was being done and why it failed.
  ASSERT_EQ(r.error().causes.size(), 1u);
  EXPECT_NE(r.error().causes[0].find("disk gone"), std::string::npos);
}

TEST(SupplyHaltBanner, FramedWithTheMessage) {
  const std::string b = supply_halt_banner("the totals");
  EXPECT_TRUE(b.starts_with("\n╔"));
  // The padding counts characters, not bytes: the title with its two leading spaces is 48
  // characters, and 22 more make a row of 70. The dash takes three bytes in UTF-8, so padding by
  // bytes would put the right border out of line.
  EXPECT_NE(b.find("\n║  SUPPLY HALT — THIS NODE'S BOOKS DO NOT BALANCE" + std::string(22, ' ') + "║\n"), std::string::npos);
  EXPECT_NE(b.find("╝\n  the totals\n\n  ADMISSION IS HALTED."), std::string::npos);
  EXPECT_TRUE(b.ends_with("  keep accepting the transactions this one now refuses.\n\n"));
}

}  // namespace
}  // namespace tesmir::node

namespace tesmir::node {
namespace {

TEST(RpcExposure, LoopbackOrTokenRequired) {
  auto addr = [](const char* t) { return *parse_socket_address(t); };
  for (const char* ok : {"127.0.0.1:8545", "127.0.0.2:9000", "[::1]:8545", "[::ffff:127.0.0.1]:8545"})
    EXPECT_TRUE(check_rpc_exposure(addr(ok), nullptr)) << ok;
  for (const char* exposed : {"0.0.0.0:8545", "[::]:8545", "[::ffff:10.0.0.1]:8545", "10.1.2.3:1"}) {
    EXPECT_FALSE(check_rpc_exposure(addr(exposed), nullptr)) << exposed;
    // A token of spaces alone counts as no token.
    EXPECT_FALSE(check_rpc_exposure(addr(exposed), "   ")) << exposed;
    EXPECT_TRUE(check_rpc_exposure(addr(exposed), "secret")) << exposed;
  }
  auto r = check_rpc_exposure(addr("0.0.0.0:8545"), "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("FATAL: --rpc-addr 0.0.0.0:8545 is not a loopback address"));
  // The advice keeps the operator's port and changes just the host, so it can be copied as it
  // stands.
  EXPECT_NE(r.error().message.find("pass --rpc-addr 127.0.0.1:8545,"), std::string::npos);
  EXPECT_NE(r.error().message.find("If it genuinely must listen on 0.0.0.0, set"), std::string::npos);
  // An IPv6 address keeps its brackets in the message, as it has to be written on the command
  // line.
  EXPECT_TRUE(check_rpc_exposure(addr("[::]:8545"), nullptr).error().message.starts_with("FATAL: --rpc-addr [::]:8545 "));
}

TEST(OperatorKeyfile, LoadedWholeOrRefusedInOneLine) {
  TempDir tmp("keyfile");
  auto write = [&](const char* name, const std::string& text) {
    auto p = tmp.path / name;
    std::FILE* f = std::fopen(p.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return p;
  };
  // Hex is accepted in upper case, and a member the loader does not know is ignored.
  auto good = load_operator_keypair(write("good.json", R"({"public_key":"00AB","secret_key":"01","other":1})"));
  ASSERT_TRUE(good);
  // There are two layers: the load succeeded, and it holds a keypair.
  ASSERT_TRUE(*good);
  EXPECT_EQ((*good)->public_key, (Bytes{0x00, 0xab}));
  struct Case {
    const char* text;
    const char* message;
  };
  // public_key is dealt with first: the row with "zz" has no secret_key at all, yet the error is
  // about decoding public_key. A wrong type, or a document that is not an object, reads as a
  // missing member. "abc" fails for its odd number of digits.
  const Case cases[] = {
      {R"({"secret_key":"01"})", "operator keyfile missing public_key"},
      {R"({"public_key":5,"secret_key":"01"})", "operator keyfile missing public_key"},
      {R"([1])", "operator keyfile missing public_key"},
      {R"({"public_key":"zz"})", "decoding public_key hex: "},
      {R"({"public_key":"00","secret_key":"abc"})", "decoding secret_key hex: "},
      {"not json", "parsing operator keyfile JSON: "},
  };
  for (const auto& c : cases) {
    auto r = load_operator_keypair(write("bad.json", c.text));
    ASSERT_FALSE(r) << c.text;
    // The reason is joined into the message itself and not kept as a cause, which is what keeps
    // the refusal to one line.
    EXPECT_TRUE(r.error().causes.empty());
    EXPECT_TRUE(r.error().message.starts_with(std::string("an operator keyfile was supplied but could not be loaded: ") +
                                              c.message))
        << r.error().message;
  }
  // A keyfile that was named but does not exist is an error, not a start without a keypair.
  auto missing = load_operator_keypair(tmp.path / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "an operator keyfile was supplied but could not be loaded: reading operator keyfile: No such file or "
            "directory");
}

}  // namespace
}  // namespace tesmir::node
