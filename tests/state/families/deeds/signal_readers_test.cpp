// The signal registry's records as the deed engine reads them: the record rule and its fault
// texts, entries and slot lengths, the admission of an original sample, bindings, the health log
// walk, counters, receiving-key rows; and the funding support readers (namespace bonds, registry
// rows, the debit that may not be routed). Fixtures are written with the readers' own encoders.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "state/db_test_util.hpp"
#include "state/engine/verb.hpp"
#include "state/families/deeds/funding_support.hpp"
#include "state/families/deeds/signal_records.hpp"
#include "state/deed_fixtures.hpp"
#include "state/signals/records.hpp"

namespace tesmir::state {
namespace {
namespace signal_readers_cases {

using namespace dbtest;
using namespace state::deeds;
using namespace signals;
using deedtest::account;
using deedtest::filled32;

// Builds the fault text shared by the registry's readers, which names the key of the damaged row
// as well as the reason.
std::string state(const std::string& key, const std::string& detail) {
  return "storage error: signal state " + key + ": " + detail;
}

// Encodes as the writer does, version tag included. The result is dereferenced unchecked, so it
// suits only records that fit the writer's size budget.
template <class T>
Bytes value_of(const T& record) {
  return *encode_signal_value(record);
}
// Puts a version tag, low byte first, before a body: tag 2 becomes the bytes 2, 0. Building values
// by hand allows tags and body sizes that encode_signal_value would not write.
Bytes tagged(std::uint16_t tag, const Bytes& body) {
  Bytes out{static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(tag >> 8)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// An entry whose lowest valid value is negative, so a sample can lie within the range and still
// not be positive. With 24 slots a day, a slot lasts 3,600 s, may be posted for 600 s after its
// end, and is usable for three slot lengths.
SignalEntry entry_of(std::uint32_t slots_per_day) {
  SignalEntry e;
  e.name.text = "LTC/USDC close";
  e.quantity.text = "USDC per LTC";
  e.provider.text = "desk";
  e.value_type = 1;
  e.scale = 8;
  e.valid_min = -5;
  e.valid_max = 1'000'000;
  e.slots_per_day = slots_per_day;
  e.deadline_secs_after_slot = 600;
  e.consumption_lifetime_slots = 3;
  e.schema_rev = 1;
  e.schema_history = {{1, 1'700'000'000}};
  e.created_at = 1'700'000'000;
  return e;
}

TEST(SignalReadersRecordRule, FaultTextsOfTheEntryReader) {
  const std::string key = signal_entry_key(filled32(0xE1));
  const Bytes good = value_of(entry_of(24));
  Bytes extra = good;
  extra.push_back(0);
  Bytes bad_name = good;
  // Two bytes of tag and an eight-byte length stand before the text. 0xFF can never begin a UTF-8
  // sequence, so the string is refused at its index 0.
  bad_name[2 + 8] = 0xFF;  // the name's first byte
  // A history count one above the elements that follow.
  SignalEntry counted = entry_of(24);
  const Bytes counted_bytes = value_of(counted);
  Bytes history_short = counted_bytes;
  // Counted from the end: 8 bytes of created_at, one history element of 12 bytes, and the 8-byte
  // count itself. With the count raised to 2, the decoder looks for a second 12-byte element where
  // only the 8 bytes of created_at remain, and runs out of input.
  const std::size_t history_count_at = counted_bytes.size() - 8 - 12 - 8;
  history_short[history_count_at] = 2;
  SignalEntry huge = entry_of(24);
  huge.name.text.assign(70'000, 'n');
  // Encoded with the plain wire encoder and tagged by hand, because the record writer refuses an
  // entry of this size, as checked further down.
  Bytes over_budget = tagged(1, wire::encode(huge));
  // The length reads as 16,777,215 with no text behind it. The answer is the size limit and not an
  // end of file, so a claimed length is held against the budget before its bytes are looked for.
  Bytes long_claim = tagged(1, Bytes{0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0});  // a name of 16 MiB

  struct Case {
    std::string name;
    Bytes value;
    std::string want;  // empty: reads
  };
  // The cases cover the tag, the body and what follows it. A value under two bytes fails on the
  // tag, a foreign tag is refused without reading the body as version 1, and a correct body with
  // one byte left over is still refused.
  const Case cases[] = {
      {"one byte", {1}, "record shorter than its version tag"},
      {"the tag alone", {1, 0}, "io error: unexpected end of file"},
      {"tag 2", tagged(2, Bytes(good.begin() + 2, good.end())), "record version 2 is not readable here"},
      {"one byte more", extra, "Slice had bytes remaining after deserialization"},
      {"a name that is not UTF-8", bad_name, "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"a history count past the elements", history_short, "io error: unexpected end of file"},
      {"a name longer than the budget", long_claim, "the size limit has been reached"},
      {"a body past the budget", over_budget, "the size limit has been reached"},
      {"the entry", good, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is passed along with the bytes so that a fault can name the row; nothing is read
    // from a store here.
    auto r = decode_signal_entry(c.value, key);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, entry_of(24));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::Storage);
      EXPECT_EQ(r.error().message(), state(key, c.want));
    }
  }
  // The writer's side of the budget.
  auto refused = encode_signal_value(huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "serialization error: signal encoding: the size limit has been reached");

  // Through the store: absent is none; tag 2 under a "v2" key is refused the same way.
  TempDir tmp;
  auto db = open_ok(tmp.path);
  // A missing row is a successful read of nothing: value() would throw on an error, and the
  // optional inside it is empty.
  EXPECT_FALSE(load_signal_entry(*db, filled32(0xE1)).value());
  EXPECT_FALSE(load_signal_orientation(*db, filled32(0xE1)).value());
  const std::string orientation_key = signal_orientation_key(filled32(0xE1));
  // The body is a valid orientation and only the tag is wrong, so the refusal rests on the tag
  // alone. Writing the same body under the writer's own tag then reads back.
  ASSERT_TRUE(db->put_meta(orientation_key, tagged(2, *encode_orientation_record_body({{"LTC"}, {"USDC"}}))));
  EXPECT_EQ(load_signal_orientation(*db, filled32(0xE1)).error().message(),
            state(orientation_key, "record version 2 is not readable here"));
  ASSERT_TRUE(db->put_meta(orientation_key, value_of(OrientationRecord{{"LTC"}, {"USDC"}})));
  EXPECT_EQ(load_signal_orientation(*db, filled32(0xE1)).value()->quote.text, "USDC");

  // The day is divided by the slot count and rounded down: 86,400 / 7 gives 12,342 with 6 s left
  // over. A count of 0 gives one slot of a whole day instead of a division by zero.
  for (auto [per_day, len] : {std::pair{0u, 86'400u}, std::pair{24u, 3'600u}, std::pair{7u, 12'342u}})
    EXPECT_EQ(slot_len_secs(entry_of(per_day)), len) << per_day;
}

// The times follow from slot 10 of an hourly entry. It ends at 11 * 3,600 = 39,600, and the
// deadline is 600 s later at 40,200; both ends are admitted. A sample recorded at 39,700 expires
// at 39,700 + 3 * 3,600 = 50,500.
TEST(SignalReadersSamples, AdmissionWindowRangeRevisionAndLifetime) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  const SignalSource source{filled32(0xE1), account(0x21), 1};
  const SignalEntry entry = entry_of(24);  // slots of 3,600 s, 600 s after each to post
  const std::string window = "storage error: native reference M4 state: an original sample outside its admission window";
  const std::string range = "storage error: native reference M4 state: an original sample outside its entry's range";
  // `as_of` is the time at which the sample is to be used. It is 0 in the cases that do not
  // concern expiry, which keeps every sample unexpired there.
  struct Case {
    std::string name;
    std::uint64_t slot;
    SampleRecord sample;
    std::int64_t as_of;
    std::string want;  // "none", "sample", or the refusal
  };
  auto sample = [](i128 value, std::int64_t at) { return SampleRecord{value, 1, at, filled32(0x7E)}; };
  // Recorded at an admissible time but with a zero transaction id. It is refused with the same
  // text as a sample outside the window.
  SampleRecord zero_tx = sample(5, 39'700);
  zero_tx.tx_id = {};
  SampleRecord rev2 = sample(5, 39'700);
  // The source was built with revision 1. A sample of another revision is not a fault; it simply
  // does not count and reads as none.
  rev2.schema_rev = 2;
  const std::uint64_t kMaxSlot = std::numeric_limits<std::uint64_t>::max();
  // Two kinds of answer are kept apart. A sample that could not have been admitted is a storage
  // error, while one that was admitted but cannot be used (not positive, another revision,
  // expired) is none. So -6 is refused as out of range, but -5 and 0 are none. Expiry is
  // exclusive: usable at 50,499 and gone at 50,500. The slot kMaxSlot / 3600 times 3,600 still
  // fits 64 unsigned bits but not a signed 64-bit time.
  const Case cases[] = {
      {"at the slot's end", 10, sample(5, 39'600), 0, "sample"},
      {"at the deadline", 10, sample(5, 40'200), 0, "sample"},
      {"a second early", 10, sample(5, 39'599), 0, window},
      {"a second late", 10, sample(5, 40'201), 0, window},
      {"no transaction", 10, zero_tx, 0, window},
      {"at valid_min", 10, sample(-5, 39'700), 0, "none"},  // admitted, then not positive
      {"below valid_min", 10, sample(-6, 39'700), 0, range},
      {"at valid_max", 10, sample(1'000'000, 39'700), 0, "sample"},
      {"above valid_max", 10, sample(1'000'001, 39'700), 0, range},
      {"zero value", 10, sample(0, 39'700), 0, "none"},
      {"another schema revision", 10, rev2, 0, "none"},
      {"a second before expiry", 10, sample(5, 39'700), 50'499, "sample"},
      {"at expiry", 10, sample(5, 39'700), 50'500, "none"},
      {"the last slot", kMaxSlot, sample(5, 39'700), 0, "native reference M4: sample slot overflows"},
      {"a slot past the clock", kMaxSlot / 3600, sample(5, 39'700), 0, "native reference M4: sample slot overflows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sample is written even for the overflowing slots, since an absent one would read as none
    // and never reach the slot arithmetic.
    ASSERT_TRUE(db->put_meta(signal_sample_key(source.entry, source.publisher, c.slot), value_of(c.sample)));
    auto r = load_original_sample(*db, source, entry, c.slot, c.as_of);
    std::string got = !r ? r.error().message() : (*r ? "sample" : "none");
    EXPECT_EQ(got, c.want);
    if (r && *r) {
      // Expiry counts from the time of recording, not from the end of the slot, so a later posting
      // within the window also lasts longer.
      EXPECT_EQ((*r)->expiry, c.sample.recorded_at + 3 * 3600);
      EXPECT_EQ((*r)->slot, c.slot);
      EXPECT_EQ((*r)->value, c.sample.value);
      EXPECT_EQ((*r)->publisher, source.publisher);
    }
  }
  // An absent sample is none for any slot, without arithmetic.
  EXPECT_FALSE(load_original_sample(*db, source, entry, kMaxSlot - 1, 0).value());
  // 16 bytes of value, 4 of schema revision, 8 of time and 32 of transaction id make 60.
  EXPECT_EQ(encode_sample_record_body(sample(1, 1))->size(), 60u);
}

TEST(SignalReadersBindings, BindingsCountersAndTheHealthLog) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  const Bytes32 entry = filled32(0xE1);
  const AccountId publisher = account(0x21);
  SignalBinding binding{filled32(0x10), std::nullopt, 5, false};
  // Without a guardian the body is 32 bytes of id, 1 of option tag, 8 of number and 1 of flag, 42
  // in all. A guardian adds its 32 bytes, which gives 74 and, with the version tag, 76.
  EXPECT_EQ(encode_signal_binding_body(binding)->size(), 42u);
  binding.guardian = account(0x22);
  const Bytes guarded = value_of(binding);
  EXPECT_EQ(guarded.size(), 2u + 74);
  const std::string key = signal_bind_key(entry, publisher);
  EXPECT_EQ(decode_signal_binding(guarded, key).value(), binding);
  Bytes bad_tag = guarded, bad_bool = guarded;
  // Offset 2 + 32 is the guardian's option tag, just after the version tag and the 32-byte id; the
  // last byte is the flag. Both take 0 or 1 only, and a 2 is refused with a text of its own.
  bad_tag[2 + 32] = 2;
  bad_bool.back() = 2;
  EXPECT_EQ(decode_signal_binding(bad_tag, key).error().message(), state(key, "tag for enum is not valid, found 2"));
  EXPECT_EQ(decode_signal_binding(bad_bool, key).error().message(),
            state(key, "invalid u8 while decoding bool, expected 0 or 1, found 2"));
  EXPECT_EQ(value_of(DepositUse{entry, publisher}).size(), 66u);

  // Counters.
  const std::string counter = signal_health_seq_key(entry, publisher);
  // The two readers differ on a missing counter: one gives 0, the other none. They also name a
  // malformed counter with different prefixes.
  EXPECT_EQ(read_counter_u64(*db, counter).value(), 0u);
  EXPECT_FALSE(read_optional_counter(*db, counter).value());
  ASSERT_TRUE(db->put_meta(counter, Bytes{1, 2, 3, 4}));
  EXPECT_EQ(read_counter_u64(*db, counter).error().message(), state(counter, "counter is not 8 bytes"));
  EXPECT_EQ(read_optional_counter(*db, counter).error().message(),
            "storage error: native reference v2 state " + counter + ": counter is not 8 bytes");
  // The lowest byte comes first, so the leading 7 counts as 7 and the final 1 as 2 to the power
  // 56.
  ASSERT_TRUE(db->put_meta(counter, Bytes{7, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(read_counter_u64(*db, counter).value(), (std::uint64_t{1} << 56) + 7);

  // The log after a cursor, up to the first absent number, against one lookup per number.
  auto put_event = [&](std::uint64_t n) {
    // Flag and time both follow from the number, so a record that is skipped or out of order shows
    // up when the walks are compared.
    ASSERT_TRUE(db->put_meta(signal_health_key(entry, publisher, n), value_of(HealthRecord{n % 2 == 1, n * 10})));
  };
  // Number 6 is left out on purpose. It makes a gap that ends a walk begun below it, with 7 and 8
  // beyond.
  for (std::uint64_t n : {1, 2, 3, 4, 5, 7, 8}) put_event(n);
  // Keys of another shape under the log's prefix, and another publisher's log, are no events.
  ASSERT_TRUE(db->put_meta(signal_health_key(entry, publisher, 3) + "x", Bytes{1}));
  // This event carries the number missing from the first publisher's log, so a walk that mixed the
  // two logs would pass over the gap.
  ASSERT_TRUE(db->put_meta(signal_health_key(entry, account(0x23), 6), value_of(HealthRecord{true, 1})));
  // The plain form of the walk, used as the reference: one lookup per number from cursor + 1 until
  // one is absent.
  auto point_walk = [&](std::uint64_t cursor) {
    std::vector<HealthRecord> out;
    for (std::uint64_t n = cursor + 1;; ++n) {
      auto e = load_health_record(*db, entry, publisher, n).value();
      if (!e) break;
      out.push_back(*e);
    }
    return out;
  };
  // From 0 the walk gives 1 to 5 and from 2 it gives 3 to 5. From 5 it gives nothing, as 6 is
  // absent, while from 6 it gives 7 and 8. From 8 and 100 there is nothing left.
  for (std::uint64_t cursor : {0, 2, 5, 6, 8, 100}) {
    auto walked = load_signal_health_after(*db, entry, publisher, cursor);
    ASSERT_TRUE(walked) << walked.error().message();
    EXPECT_EQ(*walked, point_walk(cursor)) << "cursor " << cursor;
  }
  EXPECT_EQ(load_signal_health_after(*db, entry, publisher, 2).value().size(), 3u);
  EXPECT_EQ(load_signal_health_after(*db, entry, publisher, 6).value().size(), 2u);
  // The largest cursor has no number after it. It must give an empty walk and not start again at 0
  // through wraparound.
  EXPECT_TRUE(load_signal_health_after(*db, entry, publisher, std::numeric_limits<std::uint64_t>::max()).value().empty());
  // A damaged event inside the walk refuses it; one after the gap is never read.
  const std::string four = signal_health_key(entry, publisher, 4);
  // A good tag and a good flag byte, but without the eight bytes of time that should follow.
  ASSERT_TRUE(db->put_meta(four, Bytes{1, 0, 1}));
  EXPECT_EQ(load_signal_health_after(*db, entry, publisher, 0).error().message(),
            state(four, "io error: unexpected end of file"));
  ASSERT_TRUE(db->put_meta(signal_health_key(entry, publisher, 8), Bytes{9}));
  EXPECT_EQ(load_signal_health_after(*db, entry, publisher, 6).error().message(),
            state(signal_health_key(entry, publisher, 8), "record shorter than its version tag"));
  // The walk reads event 5 and stops at the absent 6. Events 4 and 8 are both damaged by now, but
  // 4 lies before the cursor's next number and 8 behind the gap.
  EXPECT_EQ(load_signal_health_after(*db, entry, publisher, 4).value().size(), 1u);
}

TEST(SignalReadersReceivingKeys, RowsAndTheirIdIndex) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  const AccountId owner = account(0x12);
  ReceivingKeysRecord row;
  // Only the fields set here matter to this test; the keys and proofs keep their defaults, as the
  // row reader does not check them.
  row.keys.account = owner;
  row.keys.schema_rev = 1;
  row.keys.evm_chain_id = 42'161;
  row.tx_id = filled32(0x51);
  row.seq = 3;
  const Bytes body = *encode_receiving_keys_record_body(row);
  EXPECT_EQ(body.size(), 142u);
  const std::string latest = signal_receiving_keys_key(owner);
  ASSERT_TRUE(db->put_meta(latest, tagged(1, body)));
  EXPECT_EQ(load_receiving_keys_record(*db, latest).value(), row);
  Bytes testnet2 = tagged(1, body);
  // The offset skips the tag, the 32-byte account and the 4-byte schema revision and lands on the
  // low byte of a variant index. Only 0 and 1 are known there.
  testnet2[2 + 32 + 4] = 2;
  ASSERT_TRUE(db->put_meta(latest, testnet2));
  EXPECT_EQ(load_receiving_keys_record(*db, latest).error().message(),
            state(latest, "invalid value: integer `2`, expected variant index 0 <= i < 2"));

  // The log row under 20 digits; a shorter number names another, absent key.
  ASSERT_TRUE(db->put_meta(signal_receiving_keys_log_key(owner, 3), tagged(1, body)));
  EXPECT_TRUE(load_receiving_keys_record(*db, signal_receiving_keys_log_key(owner, 3)).value());
  EXPECT_FALSE(load_receiving_keys_record(*db, "signal_receiving_keys_log:v2:" + owner.to_b58() + ":3").value());

  // The index holds the account and the 8-byte sequence number, from which the log row's key can
  // be built: 2 + 32 + 8 = 42 bytes.
  const Bytes index = tagged(1, *encode_receiving_keys_id_body(owner, 3));
  ASSERT_EQ(index.size(), 42u);
  const std::string id_key = signal_receiving_keys_id_key(row.tx_id);
  ASSERT_TRUE(db->put_meta(id_key, index));
  EXPECT_EQ(load_receiving_keys_id_index(*db, row.tx_id).value(), (ReceivingKeysIdIndex{owner, 3}));
  // One byte short and, below, one byte long: the index follows the same record rule as the other
  // rows, so both are refused.
  ASSERT_TRUE(db->put_meta(id_key, Bytes(index.begin(), index.end() - 1)));
  EXPECT_EQ(load_receiving_keys_id_index(*db, row.tx_id).error().message(),
            state(id_key, "io error: unexpected end of file"));
  Bytes longer = index;
  longer.push_back(0);
  ASSERT_TRUE(db->put_meta(id_key, longer));
  EXPECT_EQ(load_receiving_keys_id_index(*db, row.tx_id).error().message(),
            state(id_key, "Slice had bytes remaining after deserialization"));
  EXPECT_EQ(receiver_latest_row_missing().message(),
            "storage error: native reference M4 state: a receiver's record without its latest row");
}

TEST(SignalReadersFundingSupport, NamespaceBondsRegistryRowsAndDebits) {
  const std::string lock_hex = crypto::hex_encode(filled32(0xB0));
  const std::string other_hex = crypto::hex_encode(filled32(0xB1));
  const std::string hex_text = "storage error: namespace state bond_lock_id: expected a timelock ID encoded as hex";
  const std::string length_text = "storage error: namespace state bond_lock_id: expected exactly 32 bytes";
  // `pending` and `approved` are the JSON texts of the two records. An empty string means that the
  // record is not written at all, which differs from a written empty list.
  struct Case {
    std::string name, pending, approved;
    std::string want;  // "true", "false" or the refusal
  };
  // Pending applications are searched before approved namespaces, and the first decisive element
  // settles the answer. A malformed element ahead of the match therefore refuses, while one behind
  // the match is never reached. Only protocol_owned set to true excuses a missing bond. Dropping
  // two hex digits from the lock's id leaves 31 bytes, which is valid hex of the wrong length.
  const Case cases[] = {
      {"nothing registered", "", "", "false"},
      {"protocol-owned is skipped", R"([{"protocol_owned": true}])", "[]", "false"},
      {"protocol_owned false", R"([{"protocol_owned": false}])", "[]", hex_text},
      {"no member", R"([{}])", "[]", hex_text},
      {"not an object", R"([5])", "[]", hex_text},
      {"not hex", R"([{"bond_lock_id": "zz"}])", "[]", hex_text},
      {"31 bytes", "[{\"bond_lock_id\": \"" + lock_hex.substr(2) + "\"}]", "[]", length_text},
      {"pending bonds it", "[{\"bond_lock_id\": \"" + lock_hex + "\"}]", "[]", "true"},
      {"approved bonds it", "[{\"bond_lock_id\": \"" + other_hex + "\"}]", "[{\"bond_lock_id\": \"" + lock_hex + "\"}]",
       "true"},
      {"a malformed application first", R"([{"bond_lock_id": 1}])", "[{\"bond_lock_id\": \"" + lock_hex + "\"}]", hex_text},
      {"a match before a malformed record",
       "[{\"bond_lock_id\": \"" + lock_hex + "\"}, {}]", "[]", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto db = open_ok(tmp.path);
    if (!c.pending.empty()) {
      ASSERT_TRUE(db->put_meta(kPendingApplicationsKey, v(c.pending)));
    }
    if (!c.approved.empty()) {
      ASSERT_TRUE(db->put_meta(kApprovedNamespacesKey, v(c.approved)));
    }
    auto r = lock_backs_namespace_registration(*db, filled32(0xB0));
    EXPECT_EQ(r ? (*r ? "true" : "false") : r.error().message(), c.want);
    // Several sources against one reading of the records.
    auto registry = load_namespace_registry(*db);
    ASSERT_TRUE(registry);
    // Built once and then asked per lock. Building it does not refuse on malformed elements; the
    // refusal comes from backs, so the answer and its text agree with the single lookup.
    const NamespaceBonds bonds = NamespaceBonds::of(*registry);
    auto again = bonds.backs(filled32(0xB0));
    EXPECT_EQ(again ? (*again ? "true" : "false") : again.error().message(), c.want);
  }

  struct Row {
    std::string json;
    bool ok;
  };
  // A row may be an object or an array of its fields in order, and unknown members are ignored. A
  // repeated field, a missing one, trailing characters, blank input and a bare number are refused.
  const Row rows[] = {
      {R"({"account_id":"x","registered_at":5,"attributes":[]})", true},
      {R"({"account_id":"x","registered_at":5,"attributes":[],"note":"ignored"})", true},
      {R"(["x",5,"att",[]])", true},
      {R"({"account_id":"x","registered_at":5,"registered_at":6,"attributes":[]})", false},
      {R"({"account_id":"x","registered_at":5,"attributes":[]}x)", false},
      {R"({"account_id":"x","attributes":[]})", false},
      {"[]", false},
      {"  ", false},
      {"7", false},
  };
  for (const Row& r : rows) {
    auto parsed = parse_registry_row(v(r.json));
    EXPECT_EQ(parsed.has_value(), r.ok) << r.json << (parsed ? "" : " -> " + parsed.error().to_string());
  }
  auto row = parse_registry_row(v(R"({"account_id":"x","registered_at":5,"attributes":[]})"));
  EXPECT_FALSE(row->attestation);
  EXPECT_EQ(row->registered_at, 5);
  // The first row parses without an attestation, which is optional. For refused rows the text has
  // to name the culprit: the repeated field, or the expected struct when the input is a scalar.
  auto twice = parse_registry_row(v(R"({"account_id":"x","registered_at":5,"registered_at":6,"attributes":[]})"));
  EXPECT_NE(twice.error().message.find("registered_at"), std::string::npos) << twice.error().message;
  auto scalar = parse_registry_row(v("7"));
  EXPECT_NE(scalar.error().message.find("struct RegistryRow"), std::string::npos) << scalar.error().message;

  // The debit that must move at once.
  TempDir tmp;
  auto db = open_ok(tmp.path);
  records::Account a;
  a.account_id = account(1);
  a.balance = 1000;
  a.type_k_enabled = true;
  // An enabled type K with a nonzero delay is what makes a debit go the protected-send way, which
  // this helper does not accept.
  a.type_k_delay_secs = 3600;
  engine::Staging staging(*db);
  debit_route::TypeK route;
  route.recipient = account(2);
  route.now = 1000;
  // A debit of zero succeeds before routing is considered, even on an account whose debits would
  // be routed, and leaves the balance alone.
  EXPECT_TRUE(debit_nonzero_without_routing(staging, a, 0, route, "the initial fee reserve"));
  EXPECT_EQ(a.balance, 1000u);
  auto routed = debit_nonzero_without_routing(staging, a, 10, route, "the initial fee reserve");
  ASSERT_FALSE(routed);
  EXPECT_EQ(routed.error().message(), "native reference M4: the initial fee reserve cannot be protected-send routed");
  // With no delay the same account is debited at once, so the call succeeds although type K is
  // still enabled.
  a.type_k_delay_secs = 0;
  EXPECT_TRUE(debit_nonzero_without_routing(staging, a, 10, route, "native QV funding"));
  // 1,000 - 10 - 10 = 980: the refused debit had already taken its 10 from the account in memory.
  // A caller must therefore drop or restore its copy after a refusal and roll its bracket back.
  EXPECT_EQ(a.balance, 980u) << "the routed debit left the balance to the caller's bracket";
  EXPECT_EQ(publisher_share_overflow().message(), "arithmetic overflow: v2 fill publisher share would overflow");
}

}  // namespace signal_readers_cases
}  // namespace
}  // namespace tesmir::state
