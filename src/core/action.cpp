#include "core/action.hpp"

#include <memory>
#include <new>

#include "core/actions/payload_ops.hpp"

namespace tesmir {

namespace {

// The per-verb operations behind Action's members, one table each, indexed by the tag.
template <class... Ts>
struct Ops {
  using Dtor = void (*)(void*) noexcept;
  using Copy = void (*)(void*, const void*);
  using Move = bool (*)(void*, void*) noexcept;
  using Make = void (*)(void*);
  using Eq = bool (*)(const void*, const void*);
  using Apart = std::size_t (*)() noexcept;
  static constexpr Dtor dtor[] = {&detail::PayloadOps<Ts>::destroy...};
  static constexpr Copy copy[] = {&detail::PayloadOps<Ts>::copy...};
  static constexpr Move move[] = {&detail::PayloadOps<Ts>::move...};
  static constexpr Make make[] = {&detail::PayloadOps<Ts>::make...};
  static constexpr Eq eq[] = {&detail::PayloadOps<Ts>::equal...};
  static constexpr Apart apart[] = {&detail::PayloadOps<Ts>::held_apart...};
};
using ActionOps = ActionTypes::apply<Ops>;

// The zero Transfer is held in the slot (actions/verbs_0.cpp checks it) and making it
// allocates nothing, so it refills a slot whose allocation was handed over without throwing.
void refill(std::uint32_t& tag, std::byte* slot) noexcept {
  tag = 0;
  ActionOps::make[0](slot);
}

}  // namespace

Action::Action() : tag_(0) { ActionOps::make[0](slot_); }

Action::Action(ZeroOf zero) : tag_(zero.tag) { ActionOps::make[tag_](slot_); }

Action::Action(const Action& other) : tag_(other.tag_) { ActionOps::copy[tag_](slot_, other.slot_); }

// A payload held apart moves by its address alone.
Action::Action(Action&& other) noexcept : tag_(other.tag_) {
  if (ActionOps::move[tag_](slot_, other.slot_)) refill(other.tag_, other.slot_);
}

// Copies aside first, so that a failed copy leaves this action as it was.
Action& Action::operator=(const Action& other) {
  if (this != &other) {
    Action copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Action& Action::operator=(Action&& other) noexcept {
  if (this != &other) {
    ActionOps::dtor[tag_](slot_);
    tag_ = other.tag_;
    if (ActionOps::move[tag_](slot_, other.slot_)) refill(other.tag_, other.slot_);
  }
  return *this;
}

Action::~Action() { ActionOps::dtor[tag_](slot_); }

// The new payload is made before the old one goes, so a failed allocation leaves this action
// as it was.
void Action::reset_to(std::uint32_t tag) {
  Action fresh(ZeroOf{tag});
  *this = std::move(fresh);
}

bool operator==(const Action& a, const Action& b) {
  return a.tag_ == b.tag_ && ActionOps::eq[a.tag_](a.slot_, b.slot_);
}

std::size_t detail::action_footprint(const Action& a) noexcept { return sizeof(Action) + ActionOps::apart[a.tag_](); }

std::optional<std::string_view> action_variant_at_ordinal(std::uint32_t ordinal) {
  // Every verb's smallest payload is all zeros and none is longer than this, so the probe
  // decodes every live tag and only an ordinal past the last verb fails.
  static constexpr std::size_t kZeroTail = 8192;
  std::array<std::uint8_t, 4 + kZeroTail> probe{};
  for (std::size_t i = 0; i < 4; ++i) probe[i] = static_cast<std::uint8_t>(ordinal >> (8 * i));
  auto decoded = wire::decode<Action>(probe);
  if (!decoded) return std::nullopt;
  return decoded->verb_name();
}

wire::Bytes encode_action_bytes(const Action& a) {
  wire::Bytes out;
  wire::Writer w = wire::Writer::sized(out, action_serialized_size(a));
  encode_action(w, a);
  w.finish();
  return out;
}

crypto::Hash32 compute_schema_digest() {
  crypto::Blake3Hasher h;
  static constexpr std::uint8_t kSeparator[1] = {0};
  for (std::size_t i = 0; i < KNOWN_VERB_NAMES.size(); ++i) {
    if (i != 0) h.update(std::span<const std::uint8_t>(kSeparator));
    h.update(KNOWN_VERB_NAMES[i]);
  }
  return h.finalize();
}

}  // namespace tesmir
