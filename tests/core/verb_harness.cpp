// The shared verb checks of verb_harness.hpp. Random values of the 235 payloads are built in
// random_actions_*.cpp, one file per run of verbs, so that they compile in parallel.
#include "core/verb_harness.hpp"

#include <gtest/gtest.h>

#include "core/random_actions.hpp"
#include "core/types.hpp"

namespace tesmir::test {

namespace {
Bytes tag_bytes(std::uint32_t tag) { return wire::encode(tag); }
}  // namespace

Action random_action(Rng& rng, std::uint32_t tag) {
  for (const auto run : detail::kRandomActionRuns) {
    const auto makers = run();
    if (tag < makers.size()) return makers[tag](rng);
    tag -= static_cast<std::uint32_t>(makers.size());
  }
  ADD_FAILURE() << "no verb has tag " << tag;
  return Action();
}

void Random<Action>::fill(Rng& rng, Action& a, int) {
  a = random_action(rng, static_cast<std::uint32_t>(rng.below(ACTION_COUNT)));
}

Action zero_action(std::uint32_t tag) {
  Action a;
  a.reset_to(tag);
  return a;
}

std::string action_refusal(std::span<const std::uint8_t> in, wire::ReadMode mode) {
  wire::Reader r(in, mode);
  Action a;
  decode_action(r, a);
  return r.ok() ? std::string("<decoded>") : r.error();
}

std::size_t expect_decodes_from_zeros(std::uint32_t tag, std::optional<std::size_t> payload_len) {
  Bytes in = tag_bytes(tag);
  in.resize(4 + 8192, 0);
  wire::Reader r(in);
  Action a;
  decode_action(r, a);
  EXPECT_TRUE(r.ok()) << "tag " << tag << ": " << r.error();
  if (!r.ok()) return 0;
  EXPECT_EQ(a.tag(), tag);
  EXPECT_TRUE(a == zero_action(tag)) << "tag " << tag;
  const std::size_t len = r.position() - 4;
  if (payload_len) {
    EXPECT_EQ(len, *payload_len) << "tag " << tag;
  }
  Bytes want = tag_bytes(tag);
  want.resize(4 + len, 0);
  EXPECT_EQ(encode_action_bytes(a), want) << "tag " << tag;
  EXPECT_EQ(action_serialized_size(a), 4 + len) << "tag " << tag;
  return len;
}

void expect_random_round_trips(std::uint32_t tag, Rng& rng, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    const Action a = random_action(rng, tag);
    const Bytes b = encode_action_bytes(a);
    ASSERT_EQ(b.size(), action_serialized_size(a)) << "tag " << tag;
    ASSERT_EQ(b.size(), action_encoded_len(a));
    ASSERT_EQ(Bytes(b.begin(), b.begin() + 4), tag_bytes(tag));
    Bytes followed = b;
    followed.push_back(0xee);  // what follows an action belongs to the caller
    for (auto mode : {wire::ReadMode::Plain, wire::ReadMode::Bounded}) {
      wire::Reader r(followed, mode);
      Action d;
      decode_action(r, d);
      ASSERT_TRUE(r.ok()) << "tag " << tag << ": " << r.error();
      ASSERT_EQ(r.position(), b.size()) << "tag " << tag;
      ASSERT_TRUE(d == a) << "tag " << tag;
      ASSERT_EQ(encode_action_bytes(d), b) << "tag " << tag;
    }
    const Action c = a.clone();
    ASSERT_TRUE(c == a);
    ASSERT_EQ(encode_action_bytes(c), b);
    if (b.size() > 4) {
      ASSERT_NE(action_refusal(std::span(b.data(), b.size() - 1)), "<decoded>") << "tag " << tag;
    }
  }
}

void expect_truncations_refused(std::uint32_t tag, Rng& rng, int rounds, std::size_t cuts) {
  for (int i = 0; i < rounds; ++i) {
    const Bytes b = encode_action_bytes(random_action(rng, tag));
    const std::size_t step = 1 + (b.size() - 4) / cuts;
    for (std::size_t cut = 4; cut < b.size(); cut += step) {
      const std::string text = action_refusal(std::span(b.data(), cut));
      ASSERT_TRUE(text == kEndOfInput || text == "io error: ") << "tag " << tag << " cut at " << cut << ": " << text;
    }
  }
}

void expect_zero_prefixes_refused(std::uint32_t tag, std::size_t payload_len) {
  Bytes full = tag_bytes(tag);
  full.resize(4 + payload_len, 0);
  for (std::size_t n = 4; n < full.size(); ++n)
    ASSERT_EQ(action_refusal(std::span(full.data(), n)), kEndOfInput) << "tag " << tag << ", prefix of " << n;
}

}  // namespace tesmir::test
