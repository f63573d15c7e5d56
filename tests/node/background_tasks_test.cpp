// The periodic sweeps as tasks of the runtime: a pass, handed to the blocking pool, leaves the
// references to the engine as it found them.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "node/apply_fixture.hpp"
#include "node/background.hpp"
#include "node/runtime.hpp"
#include "node/process.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;

// Standard output goes to a file while the value lives, so that a task's log lines can be read
// while it runs.
struct StdoutToFile {
  std::filesystem::path file;
  int saved = -1;
  explicit StdoutToFile(std::filesystem::path f) : file(std::move(f)) {
    std::fflush(stdout);
    saved = ::dup(1);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
  }
  std::string text() const {
    std::fflush(stdout);
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

template <class P>
bool eventually(P done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(BackgroundTasks, ASweepPassLeavesTheEngineReferencesAsTheyWere) {
  TempDir tmp("background-tasks");
  LoopWorld w;
  // Under a halt the guardian pass logs that it moves nothing: the sign that a pass ran. The
  // pass's clock reads 0 here, and a halt holds only after its own second.
  const std::string halt = R"([{"halt_order_id":"0000000000000000000000000000000000000000000000000000000000000000",)"
      R"("halt_ts":-1,"resume_ts":null,"resume_checkpoint_id":null,)"
      R"("ordered_by":"gov","reason":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}])";
  ASSERT_TRUE(w.world.db->put_meta("halt_intervals",
                                   state::ByteView(reinterpret_cast<const std::uint8_t*>(halt.data()), halt.size())));
  log::setup(*log::Filter::parse("debug"), false);
  // Spare references: a reference lost by a pass shows in the count instead of freeing the
  // engine under the test.
  const std::vector<std::shared_ptr<LedgerEngine>> spare(8, w.engine);
  const long held = w.engine.use_count();
  auto rt = Runtime::build(2);
  ASSERT_TRUE(rt);
  bool passed = false;
  {
    StdoutToFile out(tmp.path / "log");
    spawn_guardian_sweep(**rt, w.engine, 3'600);  // its first pass at once
    passed = eventually([&] { return out.text().find("halt in effect — sweep suppressed") != std::string::npos; });
  }
  ASSERT_TRUE(passed);
  // The pass has ended once its job's reference is gone; the task keeps its own.
  EXPECT_TRUE(eventually([&] { return w.engine.use_count() <= held + 1; }));
  EXPECT_EQ(w.engine.use_count(), held + 1);
  (*rt)->shutdown();
  rt->reset();
  EXPECT_EQ(w.engine.use_count(), held);
}

}  // namespace
}  // namespace tesmir::node::test
