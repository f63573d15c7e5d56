// The bodies the program has. Each body group provides one registration function and adds
// its call here.
#include "rpc/method_table.hpp"
#include "rpc/bodies/reads_methods.hpp"

namespace tesmir::rpc {

MethodRegistry build_registry() {
  MethodRegistry r;
  register_reads(r);
  return r;
}

}  // namespace tesmir::rpc
