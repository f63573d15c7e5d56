#include "state/records/node_rewards/storage_lifecycle.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tesmir::records {

namespace {
void append_be_width(Bytes& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint64_t read_be_at(std::span<const std::uint8_t> b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}
TesmirError malformed(std::string_view text) { return TesmirError::Storage(ErrorText(text)); }

void put_entries(Bytes& out, const std::vector<LifecycleEntry>& list) {
  append_be_width(out, list.size(), 2);
  for (const auto& e : list) {
    out.insert(out.end(), e.version_root.begin(), e.version_root.end());
    append_be_width(out, e.first, 8);
    append_be_width(out, e.second, 8);
  }
}
LifecycleEntry get_entry(std::span<const std::uint8_t> b, std::size_t at) {
  LifecycleEntry e;
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), 32, e.version_root.begin());
  e.first = read_be_at(b, at + 32, 8);
  e.second = read_be_at(b, at + 40, 8);
  return e;
}
}  // namespace

Result<Bytes> CommitmentLifecycleState::encode() const {
  if (retained_versions.size() > kMaxEntries || grace_entries.size() > kMaxEntries)
    return fail(TesmirError::Serialization(ErrorText(fmt::format(
        "CommitmentLifecycleState list of {} entries exceeds the {} its count can state",
        std::max(retained_versions.size(), grace_entries.size()), kMaxEntries))));
  Bytes out;
  out.reserve(kMinSize + kEntrySize * (retained_versions.size() + grace_entries.size()));
  out.push_back(kVersion);
  out.push_back(closed ? 1 : 0);
  append_be_width(out, closed_at, 8);
  put_entries(out, retained_versions);
  put_entries(out, grace_entries);
  return out;
}

Result<CommitmentLifecycleState> CommitmentLifecycleState::decode(std::span<const std::uint8_t> b) {
  if (b.size() < kMinSize) return fail(malformed("CommitmentLifecycleState too short"));
  if (b[0] != kVersion)
    return fail(malformed(fmt::format("unsupported CommitmentLifecycleState version: {}", b[0])));
  CommitmentLifecycleState s;
  s.closed = b[1] != 0;
  s.closed_at = read_be_at(b, 2, 8);
  std::size_t at = 10;
  const std::size_t r = read_be_at(b, at, 2);
  at += 2;
  // Counts are at most 65535, so these products cannot overflow; entries are taken only
  // once the value is known to hold them.
  if (b.size() - at < r * kEntrySize) return fail(malformed("CommitmentLifecycleState truncated in retained versions"));
  s.retained_versions.reserve(r);
  for (std::size_t i = 0; i < r; ++i, at += kEntrySize) s.retained_versions.push_back(get_entry(b, at));
  if (b.size() - at < 2) return fail(malformed("CommitmentLifecycleState truncated before grace count"));
  const std::size_t g = read_be_at(b, at, 2);
  at += 2;
  if (b.size() - at < g * kEntrySize) return fail(malformed("CommitmentLifecycleState truncated in grace entries"));
  s.grace_entries.reserve(g);
  for (std::size_t i = 0; i < g; ++i, at += kEntrySize) s.grace_entries.push_back(get_entry(b, at));
  return s;
}

Result<DrainState> DrainState::decode(std::span<const std::uint8_t> b) {
  if (b.size() < kMinSize)
    return fail(malformed(fmt::format("DrainState too short: {} < {}. A record that does not carry rate_at_commitment "
                                    "cannot be billed, and no compiled rate exists to back-fill it.",
                                    b.size(), kMinSize)));
  return DrainState{read_be_at(b, 0, 8), read_be_at(b, 8, 8), read_be_at(b, 16, 8)};
}

Bytes DrainState::encode() const {
  Bytes out;
  out.reserve(kMinSize);
  append_be_width(out, first, 8);
  append_be_width(out, second, 8);
  append_be_width(out, rate_at_commitment, 8);
  return out;
}

Result<StorerEnrollment> StorerEnrollment::decode(std::span<const std::uint8_t> b) {
  if (b.size() < kSize) return fail(malformed(fmt::format("StorerEnrollment too short: {} < {}", b.size(), kSize)));
  StorerEnrollment e;
  std::copy(b.begin(), b.begin() + 32, e.id.begin());
  e.first = read_be_at(b, 32, 8);
  e.second = read_be_at(b, 40, 8);
  return e;
}

Bytes StorerEnrollment::encode() const {
  Bytes out(id.begin(), id.end());
  out.reserve(kSize);
  append_be_width(out, first, 8);
  append_be_width(out, second, 8);
  return out;
}

}  // namespace tesmir::records
