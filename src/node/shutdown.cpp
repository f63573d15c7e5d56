#include "node/shutdown.hpp"

#include <chrono>
#include <cstddef>

#include "node/log.hpp"
#include "node/runtime.hpp"
#include "state/db.hpp"
#include "state/store_health.hpp"

// jemalloc's control call, where the node is linked with it (cmake/malloc.cmake); null with
// the system's allocator.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

namespace tesmir::node {

void end_background_work(Runtime& rt) {
  using log::Field;
  const StoreWorkEnded e = rt.end_store_work();
  log::event(log::Level::Info, log::kNode, "shutdown: background work stopped",
             {Field("lanes_ms", static_cast<unsigned long long>(e.lanes_ms)),
              Field("elapsed_ms", static_cast<unsigned long long>(e.joined_ms)),
              Field("walks_stopped", static_cast<unsigned long long>(e.walks_stopped))});
}

namespace {

// The pages freed lately go back to the system now rather than after the allocator's decay:
// the blocks let go of were freed on the threads that read them, into their arenas, and the
// keep allocates on this one.
void return_free_pages() {
  if (mallctl != nullptr) (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

}  // namespace

std::expected<void, NodeError> graceful_shutdown(state::StateDb& db) {
  using log::Field;
  // A store this process could not bring back holds other than what the node held: nothing of
  // it is written, and only a start recovers it.
  if (const std::string lost = db.store_health().figures().restart_needed; !lost.empty())
    return std::unexpected(NodeError::caused("stopping with the state database closed", lost));
  log::event(log::Level::Info, log::kNode, "shutdown: flushing state database");
  const auto start = std::chrono::steady_clock::now();
  auto flushed = db.flush();
  const auto elapsed_ms = static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  // A store that stopped taking writes after its disk refused one (a full disk) refuses the
  // flush too, and a save. What the node acknowledged does not wait for them: a transaction
  // applied was synced with its group before it was acknowledged, and one kept is in the kept
  // file; the writes the store took since its last sync are in the system's cache, which a stop
  // of the process keeps. The stop is then as clean as the disk allows.
  if (!flushed && db.writes_stopped()) {
    log::event(log::Level::Warn, log::kNode,
               "shutdown: the state database takes no writes since its disk refused one; not flushed, nothing "
               "acknowledged waits for it",
               {Field("error", db.write_stop_text()), Field("elapsed_ms", elapsed_ms)});
    log::event(log::Level::Info, log::kNode, "shutdown: complete — exiting cleanly");
    return {};
  }
  if (!flushed) {
    log::event(log::Level::Warn, log::kNode, "shutdown: state database flush FAILED",
               {Field("error", flushed.error().message()), Field("elapsed_ms", elapsed_ms)});
    return std::unexpected(NodeError::caused("flushing the state database at shutdown", flushed.error().message()));
  }
  log::event(log::Level::Info, log::kNode, "shutdown: state database flushed", {Field("elapsed_ms", elapsed_ms)});
  // Last, so that the next start finds the store as the tree describes it and need not build
  // the tree from every account; without it the next start builds it. The blocks the cache
  // holds go first: nothing reads them now, and the save's pieces take their room, not more.
  db.release_cached_blocks();
  return_free_pages();
  const auto save_start = std::chrono::steady_clock::now();
  if (auto saved = db.save_account_tree_for_restart(); !saved)
    log::event(log::Level::Warn, log::kNode, "shutdown: account state tree not kept for the next start",
               {Field("error", saved.error().message())});
  else if (*saved)
    log::event(log::Level::Info, log::kNode, "shutdown: account state tree kept for the next start",
               {Field("elapsed_ms", static_cast<unsigned long long>(
                                        std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - save_start)
                                            .count()))});
  log::event(log::Level::Info, log::kNode, "shutdown: complete — exiting cleanly");
  return {};
}

}  // namespace tesmir::node
