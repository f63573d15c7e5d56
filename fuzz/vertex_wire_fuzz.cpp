// Hostile bytes through the stored-vertex reader and its byte budget. Nothing may crash or
// reserve more than the stored value justifies; a vertex that decodes writes back the bytes
// it was read from, and its transaction reads the same through the unbudgeted reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dag/vertex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tesmir;
  const std::span<const std::uint8_t> in(data, size);
  auto v = dag::decode_vertex_wire(in);
  if (!v) {
    if (v.error().message().empty()) std::abort();
    return 0;
  }
  const Bytes stored = dag::encode_vertex_wire(*v);
  if (stored.size() != dag::vertex_wire_len(*v) || stored.size() > size) std::abort();
  if (!std::equal(stored.begin(), stored.end(), in.begin())) std::abort();
  auto tx = decode_wire(in);
  if (!tx || !(*tx == v->transaction)) std::abort();
  auto again = dag::decode_vertex_wire(stored);
  if (!again || !(*again == *v)) std::abort();
  return 0;
}
