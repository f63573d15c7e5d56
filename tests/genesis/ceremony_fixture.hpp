#pragma once
// Shared fixtures of the ceremony tests: a scratch data directory with its database, the
// sealed manifest and its typed parameters, and a capture of the log lines.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "genesis/manifest.hpp"
#include "genesis/params.hpp"
#include "genesis/genesis_test_util.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::genesis::testing {

namespace fs = std::filesystem;

// In memory where the machine has it: a killed process loses nothing the kernel holds, and
// genesis flushes after every journal entry.
struct ScratchDir : ::tesmir::test::TempDir {
  ScratchDir() : TempDir(::tesmir::test::kMemoryBacked, "ceremony-test") {}
};

inline std::unique_ptr<state::StateDb> open_db(const fs::path& p) {
  auto db = state::StateDb::open(p);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
  return db ? std::move(*db) : nullptr;
}

inline GenesisParams params_of(const json::Value& manifest) {
  auto p = GenesisParams::read_from_value(manifest);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
  return p ? std::move(*p) : GenesisParams{};
}

// The lines the default logger writes while it lives (level and pattern "%v").
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::info)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(20000)), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("ceremony-test", sink_);
    logger->set_pattern("%l %v");
    logger->set_level(level);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  // Lines containing `needle`.
  std::vector<std::string> with(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

inline std::string meta_text(const state::StateDb& db, std::string_view key) {
  auto v = db.get_meta(key);
  if (!v || !*v) return "<absent>";
  return std::string((*v)->begin(), (*v)->end());
}

}  // namespace tesmir::genesis::testing

namespace tesmir::genesis::testing {

// Every (tree, key, value) of the database, for before/after comparisons.
using TreeDump = std::vector<std::tuple<std::size_t, Bytes, Bytes>>;
inline TreeDump dump(const state::StateDb& db) {
  TreeDump out;
  for (std::size_t t = 0; t < state::kTreeCount; ++t)
    (void)db.scan_prefix(static_cast<state::Tree>(t), {}, [&](state::ByteView k, state::ByteView v) {
      out.emplace_back(t, Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
      return true;
    });
  return out;
}

// A copy of a closed data directory.
inline void copy_dir(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

inline bool db_is_empty(state::StateDb& db) {
  auto e = db.genesis_target_is_empty();
  return e && *e;
}

}  // namespace tesmir::genesis::testing
