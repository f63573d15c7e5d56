#include "rpc/records/amounts.hpp"

#include <limits>

#include "core/int128.hpp"

namespace tesmir::rpc {

namespace {
std::string six_digits(std::uint32_t rest) {
  std::string micro(6, '0');
  for (int i = 5; i >= 0; --i, rest /= 10) micro[static_cast<std::size_t>(i)] = static_cast<char>('0' + rest % 10);
  return micro;
}
}  // namespace

std::string qv_whole_text(u128 velkins) { return to_decimal(whole_qv(velkins)); }

std::string qv_six_decimals_text(u128 velkins) {
  return to_decimal(whole_qv(velkins)) + "." + six_digits(static_cast<std::uint32_t>(velkins % VELKINS_PER_QV));
}

double qv_double(u128 velkins) { return static_cast<double>(velkins) / static_cast<double>(VELKINS_PER_QV); }

std::uint64_t qv_whole_u64(u128 velkins) {
  const u128 q = whole_qv(velkins);
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  return q > max ? max : static_cast<std::uint64_t>(q);
}

std::string exact_qv_text(u128 velkins) {
  std::string out = to_decimal(whole_qv(velkins));
  const auto rest = static_cast<std::uint32_t>(velkins % VELKINS_PER_QV);
  if (rest == 0) return out;
  std::string micro = six_digits(rest);
  while (micro.back() == '0') micro.pop_back();
  out.push_back('.');
  out += micro;
  return out;
}

}  // namespace tesmir::rpc
