// What the thread-sanitizer tree's suppression list (scripts/tsan-suppressions.txt) leaves out.
// The store's engine is linked uninstrumented, and what it does through the C library on
// memory it publishes with its own atomics would be reported falsely; the list leaves out
// reports naming those internals of the store. The project's code the store calls back (its
// listener, its log, its file system) is ours to judge: a race in it must be reported, though
// the store's thread is the one that runs it. A child (this binary started afresh) runs a
// deliberate race between a listener of the store and the thread that opened it, under no
// list, under a list that names every frame mentioning the store's namespace (a listener's
// own signature does), and under the tree's list; each report goes to a directory of its own.
#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/listener.h>
#include <rocksdb/options.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/sanitizer.hpp"
#include "support/self_child.hpp"

namespace tesmir::state {
namespace {

namespace fs = std::filesystem;

constexpr const char* kListProbeDirEnv = "TESMIR_LIST_PROBE_DIR";

// Written by the listener on the store's flush thread and by the thread that opened the
// store, with nothing ordering the two: the race the probe is for. Relaxed atomics tell the
// opener the flush came without ordering anything.
struct ListProbeShared {
  int written = 0;
  std::atomic<bool> flushed{false};
};
ListProbeShared list_probe_shared;

class ListProbeListener final : public rocksdb::EventListener {
 public:
  const char* Name() const override { return "ListProbeListener"; }
  void OnFlushCompleted(rocksdb::DB*, const rocksdb::FlushJobInfo&) override {
    // Late enough that the opener's flush call has long returned and it is writing in its loop,
    // held by no lock of the store's.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    list_probe_shared.written = 1;
    list_probe_shared.flushed.store(true, std::memory_order_relaxed);
  }
};

TEST(SaysTrueSanitizerListChild, DISABLED_ARaceInAStoreListener) {
  const char* dir = std::getenv(kListProbeDirEnv);
  if (!dir) GTEST_SKIP() << "run only as the suppression list probe's child";
  rocksdb::Options options;
  options.create_if_missing = true;
  options.listeners.push_back(std::make_shared<ListProbeListener>());
  rocksdb::DB* raw = nullptr;
  ASSERT_TRUE(rocksdb::DB::Open(options, dir, &raw).ok());
  std::unique_ptr<rocksdb::DB> db(raw);
  ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), "key", "value").ok());
  rocksdb::FlushOptions flush;
  flush.wait = false;
  ASSERT_TRUE(db->Flush(flush).ok());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int after = 0;
  for (int i = 2; after < 20 && std::chrono::steady_clock::now() < until; ++i) {
    list_probe_shared.written = i;
    if (list_probe_shared.flushed.load(std::memory_order_relaxed)) ++after;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(after, 0) << "the flush never came";
}

// The reports the child wrote in `dir` that name the probe's listener.
int list_probe_reports(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    n += s.find("WARNING: ThreadSanitizer: data race") != std::string::npos &&
         s.find("OnFlushCompleted") != std::string::npos;
  }
  return n;
}

TEST(SaysTrueSanitizerList, ARaceInAListenerTheStoreCallsIsReportedUnderTheTreesList) {
  if (!tesmir::test::kThreadSanitized)
    GTEST_SKIP() << "a probe of the thread-sanitizer tree's suppression list: it runs in that tree only";
  tesmir::test::TempDir tmp;
  const fs::path every_frame = tmp.path / "every-store-frame.txt";
  std::ofstream(every_frame) << "race:rocksdb::\n";
  const struct {
    std::string name;
    std::string list;  // empty: none
    bool reported;
  } rows[] = {
      {"no list", "", true},
      {"a list naming every frame that mentions the store", every_frame.string(), false},
      {"the tree's list", std::string(TESMIR_SOURCE_DIR) + "/scripts/tsan-suppressions.txt", true},
  };
  int row_index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path store = tmp.path / ("store-" + std::to_string(row_index));
    const fs::path reports = tmp.path / ("reports-" + std::to_string(row_index++));
    fs::create_directories(reports);
    std::string options = "log_path=" + (reports / "report").string() + ":exitcode=0";
    if (!row.list.empty()) options += ":suppressions=" + row.list;
    const pid_t pid = tesmir::test::spawn_self_on("SaysTrueSanitizerListChild.DISABLED_ARaceInAStoreListener",
                                                  {{kListProbeDirEnv, store.string()}, {"TSAN_OPTIONS", options}});
    ASSERT_GT(pid, 0) << "the child could not be started";
    const auto status = tesmir::test::wait_self_child(pid, std::chrono::minutes(3));
    ASSERT_TRUE(status) << "the child did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the child's own checks failed";
    EXPECT_EQ(list_probe_reports(reports) > 0, row.reported);
  }
}

}  // namespace
}  // namespace tesmir::state
