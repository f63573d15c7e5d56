// The bodies the program has. Each body group provides one registration function and adds
// its call here.
#include "rpc/comms_policy.hpp"
#include "rpc/method_table.hpp"

namespace tesmir::rpc {

MethodRegistry build_registry() {
  MethodRegistry r;
  register_comms_methods(r);
  return r;
}

}  // namespace tesmir::rpc
