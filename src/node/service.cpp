/*
 * Joins a path onto the base address, which is read from the environment at each call; an empty
 * variable counts as unset.
 */
#include "node/service.hpp"

#include "node/text.hpp"

namespace tesmir::node::service {

std::string base_url() {
  std::string base(kBuiltInBaseUrl);
  if (const char* v = env_or_null("TESMIR_SERVICE_BASE_URL"); v != nullptr && *v != '\0') base = v;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string url(std::string_view path) { return base_url() + std::string(path); }

}  // namespace tesmir::node::service
