// Hostile bytes through decode_wire, the one entry point of received transactions. Nothing
// may crash or allocate more than the input justifies; whatever decodes must measure as it
// writes, write back the bytes it was read from, and read again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/transaction_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tesmir;
  const std::span<const std::uint8_t> in(data, size);
  auto tx = decode_wire(in);
  if (!tx) {
    // Every refusal has its text; none is empty.
    if (tx.error().message().empty()) std::abort();
    return 0;
  }
  const Bytes wire = encode_transaction_wire(*tx);
  if (wire.size() != tx->wire_len() || wire.size() > size) std::abort();
  if (!std::equal(wire.begin(), wire.end(), in.begin())) std::abort();
  std::size_t actions = 0;
  for (const auto& a : tx->actions) actions += action_encoded_len(a);
  const Bytes body = tx->body_bytes();
  if (body.size() < 66 + actions) std::abort();
  auto again = decode_wire(wire);
  if (!again || !(*again == *tx)) std::abort();
  if (again->compute_tx_id() != tx->compute_tx_id()) std::abort();
  return 0;
}
