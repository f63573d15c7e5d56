#pragma once
// The checks every verb passes (verb_codec_test.cpp runs them over every tag) and the helpers
// the action suites share. They go through Action, so they exercise exactly the codec that
// transactions use; the random values of the 235 payloads are built once, in
// random_actions_*.cpp, rather than in every suite that tests a few of them.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/action.hpp"
#include "core/random_value.hpp"

namespace tesmir::test {

inline constexpr std::string_view kEndOfInput = "io error: unexpected end of file";

// A random value of the verb with this tag (below ACTION_COUNT).
Action random_action(Rng& rng, std::uint32_t tag);

// The zero value of the verb with this tag, as its tag followed by zero bytes decodes.
Action zero_action(std::uint32_t tag);

// The refusal text of decode_action over the bytes, or "<decoded>".
std::string action_refusal(std::span<const std::uint8_t> in, wire::ReadMode mode = wire::ReadMode::Plain);

// The tag followed by 8,192 zero bytes decodes to the zero value, using the tag and exactly
// `payload_len` bytes when given, and encodes back to the tag followed by those zeros.
// Returns the payload length found.
std::size_t expect_decodes_from_zeros(std::uint32_t tag, std::optional<std::size_t> payload_len = std::nullopt);

// Random values of the verb: the measured size is the written length, decoding (plain and
// budgeted, with a byte after the action) gives the value back and stops at its end,
// encoding again gives the same bytes, a clone is equal and encodes alike, and losing the
// payload's last byte is noticed.
void expect_random_round_trips(std::uint32_t tag, Rng& rng, int rounds);

// Random values cut anywhere inside the payload (about `cuts` places each) are refused as
// truncated: "io error: unexpected end of file", or "io error: " inside a string.
void expect_truncations_refused(std::uint32_t tag, Rng& rng, int rounds, std::size_t cuts);

// Every proper prefix of the tag followed by the zero payload ends inside the verb.
void expect_zero_prefixes_refused(std::uint32_t tag, std::size_t payload_len);

}  // namespace tesmir::test

// Random actions of any verb, for random transactions.
template <>
struct tesmir::test::Random<tesmir::Action> {
  static void fill(Rng& rng, Action& a, int depth);
};
