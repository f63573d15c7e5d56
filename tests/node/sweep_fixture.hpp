#pragma once
// A fresh store and engine for the node's background sweeps, with the epoch day, the halt
// record and the store's write and flush counts under the test's control.
#include <gtest/gtest.h>

#include <memory>

#include "node/log.hpp"
#include "node/process.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/meta_bytes.hpp"

namespace tesmir::node::test {

struct SweepFixture : ::testing::Test {
  TempDir tmp{"sweeps"};
  std::shared_ptr<state::StateDb> db;
  std::unique_ptr<engine::StateEngine> engine;
  int flushes = 0;
  std::function<std::optional<std::string>(state::StoreFault::Op, std::optional<state::Tree>, state::ByteView)> fault;

  void SetUp() override {
    auto opened = state::StateDb::open(tmp.path / "db");
    ASSERT_TRUE(opened);
    db = std::shared_ptr<state::StateDb>(std::move(*opened));
    engine = std::make_unique<engine::StateEngine>(db, false);
    db->set_store_fault({[this](state::StoreFault::Op op, std::optional<state::Tree> t,
                                state::ByteView key) -> std::optional<std::string> {
      if (op == state::StoreFault::Op::Flush) ++flushes;
      return fault ? fault(op, t, key) : std::nullopt;
    }});
    log::setup(*log::Filter::parse("info"), false);
  }
  void set_day(std::uint64_t day) { ASSERT_TRUE(db->put_meta("last_rotated_epoch", engine::be64_of(day))); }
  void halt_all() {
    const std::string h = R"([{"halt_order_id":"0000000000000000000000000000000000000000000000000000000000000000",)"
      R"("halt_ts":0,"resume_ts":null,"resume_checkpoint_id":null,)"
      R"("ordered_by":"gov","reason":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}])";
    ASSERT_TRUE(db->put_meta("halt_intervals", state::ByteView(reinterpret_cast<const std::uint8_t*>(h.data()), h.size())));
  }
  // Runs `step` with standard output captured; returns what it wrote.
  template <class F>
  std::string logged(F&& step) {
    testing::internal::CaptureStdout();
    step();
    return testing::internal::GetCapturedStdout();
  }
};

inline state::ByteView text_view(const std::string& s) {
  return state::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace tesmir::node::test
