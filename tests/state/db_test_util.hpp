#pragma once
// Shared fixtures of the state database tests: a scratch directory, a handle, a dump of
// every tree for byte-for-byte comparison, journaled writes and a capture of the log.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::state::dbtest {

namespace fs = std::filesystem;

using TempDir = ::tesmir::test::TempDir;

inline Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline ByteView v(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
inline std::string err(const TesmirError& e) { return e.message(); }

inline std::unique_ptr<StateDb> open_ok(const fs::path& p) {
  auto db = StateDb::open(p);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
  if (!db) return nullptr;
  (*db)->set_check_edits(true);
  return std::move(*db);
}

using TreeDump = std::vector<std::tuple<int, Bytes, Bytes>>;

// Every row of every opened tree.
inline TreeDump dump(const StateDb& db) {
  TreeDump out;
  for (std::size_t i = 0; i < kTreeCount; ++i) {
    auto r = db.scan_prefix(static_cast<Tree>(i), {}, [&](ByteView k, ByteView val) {
      out.emplace_back(int(i), Bytes(k.begin(), k.end()), Bytes(val.begin(), val.end()));
      return true;
    });
    EXPECT_TRUE(r.has_value());
  }
  return out;
}

inline void jput(StateDb& db, Tree t, std::string_view k, std::string_view val) {
  ASSERT_TRUE(db.journaled_put(t, v(k), v(val)).has_value());
}
inline void jdel(StateDb& db, Tree t, std::string_view k) { ASSERT_TRUE(db.journaled_remove(t, v(k)).has_value()); }

// Collects the formatted messages of the default logger while alive.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { spdlog::default_logger()->sinks().push_back(sink_); }
  ~LogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::vector<std::string> lines() const {
    std::lock_guard l(sink_->mu_lines);
    return sink_->lines;
  }
  bool contains(std::string_view needle) const {
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex mu_lines;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard l(mu_lines);
      lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace tesmir::state::dbtest
