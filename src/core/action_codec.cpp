#include <algorithm>

#include "core/action.hpp"
#include "core/actions/payload_ops.hpp"
#include "core/transaction_record.hpp"

// The per-tag tables of the action codec. The verbs' own code is compiled in
// actions/verbs_*.cpp; here only its addresses are taken.
namespace tesmir {

namespace {

template <class... Ts>
struct CodecOps {
  using Encode = void (*)(wire::Writer&, const void*);
  using Decode = void (*)(wire::Reader&, void*);
  using Size = std::size_t (*)(const void*);
  static constexpr Encode encode[] = {&detail::PayloadOps<Ts>::encode...};
  static constexpr Decode decode[] = {&detail::PayloadOps<Ts>::decode...};
  static constexpr Size size[] = {&detail::PayloadOps<Ts>::size...};
};
using ActionCodec = ActionTypes::apply<CodecOps>;

}  // namespace

void encode_action(wire::Writer& w, const Action& a) {
  w.u32(a.tag());
  ActionCodec::encode[a.tag()](w, a.slot_);
}

namespace {
// The tag, checked before anything after it is read; ACTION_COUNT when refused.
std::uint32_t read_tag(wire::Reader& r) {
  const std::uint32_t tag = r.u32();
  if (!r.ok()) return ACTION_COUNT;
  if (tag >= ACTION_COUNT) {
    r.fail_variant(tag, ACTION_COUNT);
    return ACTION_COUNT;
  }
  return tag;
}
}  // namespace

// One bounds check and one indirect call, whatever the tag; the payload is rebuilt as the
// verb's zero value and then read field by field.
void decode_action(wire::Reader& r, Action& a) {
  const std::uint32_t tag = read_tag(r);
  if (tag == ACTION_COUNT) return;
  a.reset_to(tag);
  ActionCodec::decode[tag](r, a.slot_);
}

void decode_action_payload(wire::Reader& r, Action& a) { ActionCodec::decode[a.tag()](r, a.slot_); }

std::size_t action_serialized_size(const Action& a) { return 4 + ActionCodec::size[a.tag()](a.slot_); }

}  // namespace tesmir

namespace tesmir::wire {

void Codec<std::vector<Action>>::encode(Writer& w, const std::vector<Action>& v) {
  w.u64(v.size());
  for (const auto& a : v) encode_action(w, a);
}

void Codec<std::vector<Action>>::decode(Reader& r, std::vector<Action>& v) {
  const std::uint64_t n = r.u64();
  if (!r.ok()) return;
  v.clear();
  // The up-front reservation is bounded whatever the count says (720 actions, and never more
  // than 1 MiB): a list longer than that grows as it actually decodes, so memory follows the
  // bytes that arrived, not the count a sender declared.
  constexpr std::uint64_t kReserveActions = 720;
  constexpr std::uint64_t kReserveBytes = std::uint64_t{1} << 20;
  constexpr std::uint64_t kReserveCap = std::min<std::uint64_t>(kReserveActions, kReserveBytes / sizeof(Action));
  v.reserve(static_cast<std::size_t>(std::min({n, r.remaining() / 4, kReserveCap})));
  const std::size_t start = r.position();
  for (std::uint64_t i = 0; i < n; ++i) {
    // Each action is built in place as its verb's zero value, then read into.
    const std::uint32_t tag = read_tag(r);
    if (tag == ACTION_COUNT) return;
    decode_action_payload(r, v.emplace_back(Action::ZeroOf{tag}));
    if (!r.ok()) return;
    if (const std::size_t used = r.position() - start; used > MAX_TX_BODY_BYTES) {
      r.fail(TesmirError::TransactionBodyTooLarge(MAX_TX_BODY_BYTES, used).message());
      return;
    }
  }
}

std::size_t Codec<std::vector<Action>>::size(const std::vector<Action>& v) {
  std::size_t n = 8;
  for (const auto& a : v) n += action_serialized_size(a);
  return n;
}

}  // namespace tesmir::wire
