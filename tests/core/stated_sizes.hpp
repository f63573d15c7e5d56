#pragma once
// The rows of the stated-size tables: the length a layout states for a value, the length the
// library's encoder writes, the length its size count gives, and whether decoding the bytes
// gives the value back using all of them. Rows built on actions carry their 4-byte tag. The
// tables are spread over several files (stated_sizes_*_test.cpp) so that the verb families'
// codecs are instantiated in parallel.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/encoder_instances.hpp"
#include "core/transaction.hpp"
#include "core/verb_harness.hpp"
#include "core/wire_fixtures.hpp"

namespace tesmir::stated_sizes {

using test::acct;
using test::b32;
using test::hex;
using test::lock;

inline constexpr std::size_t kTag = 4;
inline constexpr std::size_t kKeyLen = 1312;
inline constexpr std::size_t kSigLen = 2420;

inline Bytes key() { return Bytes(kKeyLen, 0x4b); }
inline Bytes sig() { return Bytes(kSigLen, 0x53); }
inline Bytes sig(std::size_t n) { return Bytes(n, 0x5a); }

// One row: the length the layout states, the length written, the length the size count
// gives, and whether decoding the bytes gave the value back using all of them.
struct Stated {
  std::string what;
  std::size_t stated = 0;
  std::size_t written = 0;
  std::size_t measured = 0;
  bool round_trips = true;
};

// A verb as an action, its tag included; `tag` is checked against the payload's type.
template <class T>
Stated stated(std::string_view what, std::uint32_t tag, const T& v, std::size_t n) {
  EXPECT_EQ(verb_tag_v<T>, tag) << what;
  const Action a = v;
  const Bytes b = encode_action_bytes(a);
  wire::Reader r(b);
  Action back;
  decode_action(r, back);
  return Stated{std::string(what), n, b.size(), action_serialized_size(a),
                r.ok() && r.position() == b.size() && back == a};
}

template <class T>
Stated verb(std::string what, const T& v, std::size_t n) {
  return stated(std::move(what), verb_tag_v<T>, v, n);
}

// The zero value of a tag: every number zero, every option absent, every list empty.
inline Stated minimal(std::uint32_t tag, std::size_t n) {
  const Action a = test::zero_action(tag);
  return Stated{std::string(a.verb_name()) + ", minimal", n, encode_action_bytes(a).size(), action_serialized_size(a),
                test::action_refusal(encode_action_bytes(a)) == "<decoded>"};
}

// A value outside any verb: no tag.
template <class T>
Stated stated_record(std::string what, const T& v, std::size_t n) {
  const Bytes b = wire::encode(v);
  wire::Reader r(b);
  T back{};
  wire::decode_from(r, back);
  return Stated{std::move(what), n, b.size(), wire::encoded_size(v), r.ok() && r.position() == b.size() && back == v};
}

inline Stated stated_tx(std::string what, const Transaction& tx, std::size_t n) {
  const Bytes b = encode_transaction_wire(tx);
  auto back = decode_wire(b);
  return Stated{std::move(what), n, b.size(), tx.wire_len(), back && *back == tx};
}

inline Stated stated_body(std::string what, const Transaction& tx, std::size_t n) {
  const Bytes b = tx.body_bytes();
  return Stated{std::move(what), n, b.size(), wire::encoded_size(tx.body()), true};
}

// A length computed by the caller (the size counters of stored-record readers).
inline Stated stated_count(std::string what, std::size_t counted, std::size_t n) {
  return Stated{std::move(what), n, counted, counted, true};
}

class Table {
 public:
  void add(std::vector<Stated> rows) { rows_.insert(rows_.end(), rows.begin(), rows.end()); }
  void add_length(std::string what, std::size_t got, std::size_t stated) {
    rows_.push_back(Stated{std::move(what), stated, got, got, true});
  }
  // A value whose length the layouts do not state: it must still decode back to itself.
  template <class T>
  void reencodes(const T& v, std::uint32_t tag) {
    std::string what(T::tesmir_name);
    what.append(" re-encodes");
    Stated s = stated(std::string_view(what), tag, v, 0);
    s.stated = s.written;
    rows_.push_back(std::move(s));
  }
  const std::vector<Stated>& rows() const { return rows_; }

 private:
  std::vector<Stated> rows_;
};

// Every row of the table is written, measured and read back as the layouts state.
inline void expect_as_stated(const Table& table) {
  ASSERT_FALSE(table.rows().empty());
  for (const auto& r : table.rows()) {
    EXPECT_EQ(r.written, r.stated) << r.what;
    EXPECT_EQ(r.measured, r.written) << r.what;
    EXPECT_TRUE(r.round_trips) << r.what;
  }
}

}  // namespace tesmir::stated_sizes
