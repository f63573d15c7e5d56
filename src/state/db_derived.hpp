#pragma once
// What the store derives from its stored bytes and keeps beside them (StateDb::decoded,
// StateDb::figure, the meta rewrites that hand back their derivation): the definitions of the
// store's derivation templates. The store's own header declares them; a source that reads or
// writes through a derivation includes this one.
#include <array>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "state/db.hpp"

namespace tesmir::state {

namespace derivation {
// The value a kept answer hands out: itself, or its Result's value; null for a refusal.
template <class R>
std::shared_ptr<const typename Unrefused<R>::type> value_of(std::shared_ptr<R> answer) {
  if constexpr (Unrefused<R>::refuses) {
    if (!*answer) return nullptr;
    auto* v = &answer->value();
    return std::shared_ptr<const typename Unrefused<R>::type>(std::move(answer), v);
  } else {
    return answer;
  }
}
template <class R>
Result<std::shared_ptr<const typename Unrefused<R>::type>> answer_of(std::shared_ptr<R> answer) {
  if constexpr (Unrefused<R>::refuses)
    if (!*answer) return std::unexpected(answer->error());
  return value_of(std::move(answer));
}
// Whether what an edit left (`left`) is what its function derives afresh from the bytes the
// edit returned (`fresh`): D's own agrees_with when it has one (an answer holding more than
// the bytes give, such as where each entry starts, found on the way), else ==. A D with
// neither is refused at the write (write_derived), never passed over unchecked.
template <class D>
concept EditChecked = requires(const D& a, const D& b) {
  { a.agrees_with(b) } -> std::convertible_to<bool>;
} || std::equality_comparable<D>;
template <class D>
bool agrees(const D& left, const D& fresh) {
  if constexpr (requires { left.agrees_with(fresh); }) return left.agrees_with(fresh);
  else return left == fresh;
}
template <auto Fn, std::size_t N, std::size_t... I>
Answer<Fn> call_on(const std::array<std::optional<Bytes>, N>& raw, std::index_sequence<I...>) {
  return Fn(raw[I]...);
}
}  // namespace derivation

template <auto Fn, class... Key>
requires derivation::FromBytes<Fn, sizeof...(Key)>
Result<std::shared_ptr<const DecodedOf<Fn>>> StateDb::decoded(const Key&... keys) const {
  using R = derivation::Answer<Fn>;
  constexpr std::size_t n = sizeof...(Key);
  static_assert(n > 0 && n == derivation::Of<decltype(Fn)>::arity, "one key for each of the function's arguments");
  const std::array<std::string_view, n> ks{std::string_view(keys)...};
  {
    const std::any kept = derivation(&derivation_tag<Fn>, ks);
    if (const auto* answer = std::any_cast<std::shared_ptr<R>>(&kept)) return derivation::answer_of(*answer);
  }
  const std::vector<std::uint64_t> writes = derivation_writes(ks);
  std::array<std::optional<Bytes>, n> raw;
  for (std::size_t i = 0; i < n; ++i) {
    auto read = get_meta(ks[i]);
    if (!read) return std::unexpected(std::move(read.error()));
    raw[i] = std::move(*read);
  }
  auto answer = std::make_shared<R>(derivation::call_on<Fn>(raw, std::make_index_sequence<n>{}));
  const void* identity = answer.get();
  keep_derivation(&derivation_tag<Fn>, ks, writes, std::any(answer), identity);
  return derivation::answer_of(std::move(answer));
}

template <auto Fn, auto Each, class... Key>
requires derivation::FromBytes<Each, 1>
Result<std::shared_ptr<const DecodedOf<Fn>>> StateDb::decoded_over(const Key&... keys) const {
  using R = derivation::Answer<Fn>;
  constexpr std::size_t n = sizeof...(Key);
  static_assert(n > 0 && n == derivation::Of<decltype(Fn)>::arity, "one key for each of the function's arguments");
  static_assert(derivation::Of<decltype(Each)>::arity == 1, "each part is derived from one key");
  const std::array<std::string_view, n> ks{std::string_view(keys)...};
  {
    const std::any kept = derivation(&composed_tag<Fn, Each>, ks);
    if (const auto* answer = std::any_cast<std::shared_ptr<R>>(&kept)) return derivation::answer_of(*answer);
  }
  const std::vector<std::uint64_t> writes = derivation_writes(ks);
  std::array<std::shared_ptr<const DecodedOf<Each>>, n> parts;
  for (std::size_t i = 0; i < n; ++i) {
    auto part = decoded<Each>(ks[i]);
    if (!part) return std::unexpected(std::move(part.error()));
    parts[i] = std::move(*part);
  }
  auto answer = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::make_shared<R>(Fn(parts[I]...));
  }(std::make_index_sequence<n>{});
  const void* identity = answer.get();
  keep_derivation(&composed_tag<Fn, Each>, ks, writes, std::any(answer), identity);
  return derivation::answer_of(std::move(answer));
}

template <auto Fn, class... Key>
requires derivation::FromBytes<Fn, sizeof...(Key)>
std::shared_ptr<const DecodedOf<Fn>> StateDb::decoded_if_derived(const Key&... keys) const {
  using R = derivation::Answer<Fn>;
  constexpr std::size_t n = sizeof...(Key);
  static_assert(n > 0 && n == derivation::Of<decltype(Fn)>::arity, "one key for each of the function's arguments");
  const std::array<std::string_view, n> ks{std::string_view(keys)...};
  const std::any kept = derivation(&derivation_tag<Fn>, ks);
  if (const auto* answer = std::any_cast<std::shared_ptr<R>>(&kept)) return derivation::value_of(*answer);
  return nullptr;
}

template <auto Fn, class... Key>
requires derivation::FromBytes<Fn, sizeof...(Key)>
Result<DecodedOf<Fn>> StateDb::decoded_afresh(const Key&... keys) const {
  constexpr std::size_t n = sizeof...(Key);
  static_assert(n > 0 && n == derivation::Of<decltype(Fn)>::arity, "one key for each of the function's arguments");
  const std::array<std::string_view, n> ks{std::string_view(keys)...};
  std::array<std::optional<Bytes>, n> raw;
  for (std::size_t i = 0; i < n; ++i) {
    auto read = get_meta(ks[i]);
    if (!read) return std::unexpected(std::move(read.error()));
    raw[i] = std::move(*read);
  }
  return derivation::call_on<Fn>(raw, std::make_index_sequence<n>{});
}

template <auto Fn, auto Edit, class... Args>
requires derivation::FromBytes<Fn, 1>
Result<std::shared_ptr<const DecodedOf<Fn>>> StateDb::rewrite_meta(std::string_view key, Args&&... args) {
  return write_derived<Fn, Edit, false>(key, static_cast<Args&&>(args)...);
}

template <auto Fn, auto Edit, class... Args>
requires derivation::FromBytes<Fn, 1>
Result<std::shared_ptr<const DecodedOf<Fn>>> StateDb::replace_meta(std::string_view key, Args&&... args) {
  return write_derived<Fn, Edit, true>(key, static_cast<Args&&>(args)...);
}

template <auto Fn, auto Edit, bool Whole, class... Args>
Result<std::shared_ptr<const DecodedOf<Fn>>> StateDb::write_derived(std::string_view key, Args&&... args) {
  using R = derivation::Answer<Fn>;
  static_assert(derivation::Of<decltype(Fn)>::arity == 1, "a rewrite changes one value");
  static_assert(derivation::EditChecked<DecodedOf<Fn>>,
                "a written answer is checked against a fresh derivation: give it == or agrees_with");
  TakenDerivation taken = take_derivation(&derivation_tag<Fn>, key);
  std::shared_ptr<R> answer;
  if (auto* kept = std::any_cast<std::shared_ptr<R>>(&taken.answer); kept && !Whole) answer = std::move(*kept);
  taken.answer.reset();
  if (Whole) {
    taken.stored.reset();
    answer = std::make_shared<R>(DecodedOf<Fn>{});
  } else if (!answer) {
    taken.stored.reset();
    auto read = get_meta(key);
    if (!read) return std::unexpected(std::move(read.error()));
    answer = std::make_shared<R>(Fn(*read));
  } else if (answer.use_count() != 1) {
    answer = std::make_shared<R>(*answer);  // a reader holds it: it stays as it is
  } else {
    // use_count reads the count relaxed: a reader on another thread that let its copy go
    // last released it, and this fence pairs with that release, so the reader's reads of the
    // answer happen before the edit below changes it in place.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  if constexpr (derivation::Unrefused<R>::refuses)
    if (!*answer) return std::unexpected(answer->error());
  auto& d = [&]() -> DecodedOf<Fn>& {
    if constexpr (derivation::Unrefused<R>::refuses) return answer->value();
    else return *answer;
  }();
  Bytes next = Edit(d, taken.stored ? &*taken.stored : nullptr, static_cast<Args&&>(args)...);
  // What Edit left must be Fn over the bytes it returns, or every later read of the key is
  // answered with a value its bytes do not hold: recomputed where edits are checked, and a
  // write that breaks it is refused before anything is written.
  if (checks_edits()) {
    const R again = Fn(std::optional<Bytes>(next));
    bool same = false;
    if constexpr (derivation::Unrefused<R>::refuses) same = again && derivation::agrees(d, *again);
    else same = derivation::agrees(d, again);
    if (!same) return std::unexpected(edit_mismatch(key));
  }
  if (taken.stored) {
    auto put = put_meta_over(key, next, std::move(*taken.stored));
    if (!put) return std::unexpected(std::move(put.error()));
  } else {
    auto put = put_meta(key, next);
    if (!put) return std::unexpected(std::move(put.error()));
  }
  const void* identity = answer.get();
  // A rewrite keeps the bytes it wrote beside the answer, for the next rewrite's journal; a
  // value written whole keeps none, and the next rewrite's journal reads the value back.
  std::optional<Bytes> written;
  if constexpr (!Whole) written = std::move(next);
  keep_rewritten(&derivation_tag<Fn>, key, taken.writes, std::any(answer), identity, std::move(written));
  return derivation::value_of(std::move(answer));
}

template <auto Fn, Tree... Trees>
requires std::is_same_v<decltype(Fn), derivation::Answer<Fn> (*)(const StateDb&)>
Result<FigureOf<Fn>> StateDb::figure() const {
  using T = FigureOf<Fn>;
  static_assert(sizeof...(Trees) > 0, "a figure names the trees it is derived from");
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(std::uint64_t));
  static_assert(derivation::Unrefused<derivation::Answer<Fn>>::refuses, "a figure's function answers a Result");
  static const std::size_t slot = claim_figure_slot();
  static constexpr std::array<Tree, sizeof...(Trees)> trees{Trees...};
  const FigureBits kept = figure_bits(slot, trees);
  if (kept.bits) {
    T out;
    std::memcpy(&out, &*kept.bits, sizeof(T));
    return out;
  }
  auto derived = Fn(*this);
  if (!derived) return std::unexpected(std::move(derived.error()));
  std::uint64_t bits = 0;
  std::memcpy(&bits, &*derived, sizeof(T));
  keep_figure_bits(slot, kept.writes, bits);
  return *derived;
}

}  // namespace tesmir::state
