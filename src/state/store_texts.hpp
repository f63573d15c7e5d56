#pragma once
// The texts of the store layer's errors: store_texts.inc as the enum `StoreText`, and
// `store_message<StoreText::X>(...)` for the text of a store fault, an overflow in a sum or a
// record that does not decode (`TesmirError::Storage(store_message<StoreText::X>(...))`). The
// stores and records include this header and no list of the engine's or a verb family's: they
// return store errors, never a verb's refusal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "state/text_rows.hpp"

namespace tesmir::state {

enum class StoreText : std::uint16_t {
#define TESMIR_OTHER_TEXT(name, text) name,
#include "state/store_texts.inc"
#undef TESMIR_OTHER_TEXT
};

inline constexpr std::string_view kStoreTexts[] = {
#define TESMIR_OTHER_TEXT(name, text) text,
#include "state/store_texts.inc"
#undef TESMIR_OTHER_TEXT
};

constexpr std::string_view row_text(StoreText r) { return kStoreTexts[static_cast<std::size_t>(r)]; }

// The row's text with its "{}" filled in order by `args`.
template <StoreText R, class... Args>
std::string store_message(const Args&... args) {
  return row_message<R>(args...);
}

}  // namespace tesmir::state
