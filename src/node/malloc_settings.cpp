// The settings of the allocator linked into the node's executable (cmake/malloc.cmake); this
// source is built into the executable alone, never into a library or a test.
//
// jemalloc reads `malloc_conf` when it starts; being constant data, it is in place before the
// process's first allocation. The MALLOC_CONF variable, read after it, still overrides each
// setting for an operator who wants another.
#include <jemalloc/jemalloc.h>

#include <cstdlib>
#include <string_view>

// Pages freed in an arena go back to the system (MADV_DONTNEED: out of the resident set at
// once, not merely marked reclaimable) about a quarter of a second after they fall free: a
// burst of large RPC bodies is returned in well under a second, while memory freed and taken
// again within one request's time is reused without a system call.
extern "C" {
// The name and type are the library's.
const char* malloc_conf = "dirty_decay_ms:250,muzzy_decay_ms:0";
}

namespace {

// Decay happens only when an arena is next used unless a background thread does it; without
// one, an idle node would keep whatever its last burst left. The thread is started here
// rather than through `malloc_conf`, where the library warns it can deadlock its own start.
struct BackgroundPurge {
  BackgroundPurge() {
    const char* conf = std::getenv("MALLOC_CONF");
    if (conf != nullptr && std::string_view(conf).find("background_thread") != std::string_view::npos) return;
    bool on = true;
    (void)mallctl("background_thread", nullptr, nullptr, &on, sizeof on);
  }
};
const BackgroundPurge kBackgroundPurge;

}  // namespace
