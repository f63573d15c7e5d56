#include "rpc/records/amounts.hpp"

#include "core/int128.hpp"

namespace tesmir::rpc {

std::string exact_qv_text(u128 velkins) {
  std::string out = to_decimal(whole_qv(velkins));
  auto rest = static_cast<std::uint32_t>(velkins % VELKINS_PER_QV);
  if (rest == 0) return out;
  std::string micro(6, '0');
  for (int i = 5; i >= 0; --i, rest /= 10) micro[static_cast<std::size_t>(i)] = static_cast<char>('0' + rest % 10);
  while (micro.back() == '0') micro.pop_back();
  out.push_back('.');
  out += micro;
  return out;
}

}  // namespace tesmir::rpc
