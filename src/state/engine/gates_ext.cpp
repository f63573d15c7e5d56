// The reader of the trailing `ext` of the verbs whose extension the frame checks. Kept apart
// from the other gates because it needs every verb's layout; each reader is one field access
// picked by the action's ordinal.
#include <algorithm>

#include "core/actions/all.hpp"
#include "state/engine/gates.hpp"

namespace tesmir::engine {

namespace {

constexpr std::array<std::uint32_t, 64> kExtCheckedOrdinals = {
    1,   15,  19,  20,  21,  52,  53,  55,  58,  59,  60,  61,  62,  63,  64,  65,  68,  88,  89,  90,  91, 112,
    119, 120, 127, 151, 152, 153, 154, 156, 158, 159, 161, 162, 164, 165, 166, 173, 174, 175, 180, 187, 189, 194,
    195, 197, 198, 210, 211, 212, 213, 214, 215, 216, 217, 218, 219, 220, 221, 222, 223, 224, 225, 226};

constexpr bool ext_checked(std::uint32_t ordinal) { return std::ranges::binary_search(kExtCheckedOrdinals, ordinal); }

using ExtReader = std::optional<std::size_t> (*)(const Action&);

template <class T>
std::optional<std::size_t> read_ext(const Action& a) {
  const auto& ext = a.get_if<T>()->ext;
  if (!ext) return std::nullopt;
  return std::size(*ext);
}

template <class T>
constexpr ExtReader reader_for() {
  if constexpr (ext_checked(verb_tag_v<T>)) {
    static_assert(requires(const T& t) { t.ext.has_value(); }, "an ext-checked verb must end in an optional ext");
    return &read_ext<T>;
  } else {
    return nullptr;
  }
}

template <class... Ts>
struct ReaderTable {
  static constexpr std::array<ExtReader, sizeof...(Ts)> value = {reader_for<Ts>()...};
};

constexpr auto kReaders = ActionTypes::apply<ReaderTable>::value;

// Every checked ordinal names a verb, so each has its reader. Counted over the verbs rather
// than by comparing the readers with null, which is not a constant expression under the
// undefined-behaviour sanitizer.
template <class... Ts>
struct CheckedVerbCount {
  static constexpr std::size_t value = (std::size_t{ext_checked(verb_tag_v<Ts>)} + ... + 0);
};

static_assert(std::ranges::is_sorted(kExtCheckedOrdinals));
static_assert(ActionTypes::apply<CheckedVerbCount>::value == kExtCheckedOrdinals.size());

}  // namespace

const std::array<std::uint32_t, 64> EXT_CHECKED_ORDINALS = kExtCheckedOrdinals;

std::optional<std::size_t> checked_ext_length(const Action& action) {
  const ExtReader r = kReaders[action.tag()];
  return r ? r(action) : std::nullopt;
}

}  // namespace tesmir::engine
