// The bodies the program has. Each body group provides one registration function and adds
// its call here.
#include "rpc/comms_policy.hpp"
#include "rpc/method_table.hpp"
#include "rpc/bodies/reads_methods.hpp"
#include "rpc/submit.hpp"

namespace tesmir::rpc {

MethodRegistry build_registry() {
  MethodRegistry r;
  register_submission(r);
  register_comms_methods(r);
  register_reads(r);
  return r;
}

}  // namespace tesmir::rpc
