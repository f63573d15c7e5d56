// The signal envelope: the payload text, the header, the kind, each record's body and field
// rules, the record id and the payload hash, each refused with its own text; a payload that
// passes is exactly its own canonical text. Admission and RPC submission run the same check
// once the registry is live, and admit every signal record unchecked before.
#include <gtest/gtest.h>

#include <functional>

#include "core/action.hpp"
#include "core/actions/child_chains.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/db_test_util.hpp"
#include "state/engine/admission.hpp"
#include "state/families/signals/signals.hpp"

namespace tesmir::engine::testing {
namespace signal_envelope_cases {
namespace {

namespace sg = engine::signal;

Bytes32 id32(std::uint8_t fill) {
  Bytes32 b;
  b.fill(fill);
  return b;
}

sg::ProtocolAdd hourly_entry() {
  sg::ProtocolAdd a;
  a.name.text = "ltc.usdc_close-1";
  a.quantity.text = "USDC per LTC";
  a.provider.text = "desk";
  a.value_type = 1;
  a.scale = 8;
  a.valid_min = 1;
  a.valid_max = i128{1} << 100;
  a.slots_per_day = 24;
  a.deadline_secs_after_slot = 900;
  a.consumption_lifetime_slots = 48;
  a.schema_rev = 1;
  return a;
}

std::string text_of(const sg::SignalPayload& p) {
  auto t = sg::encode_signal_envelope(p);
  EXPECT_TRUE(t) << t.error().message();
  return t ? *t : std::string{};
}

std::string record_id_of(const std::string& payload) {
  auto bytes = crypto::hex_decode(payload);
  if (!bytes || bytes->size() < 3) return "signal:sample";
  auto name = sg::signal_kind_name((*bytes)[2]);
  return "signal:" + std::string(name ? *name : "sample");
}

// The check's verdict on `payload` under its own kind's record id and hash.
std::string verdict(const std::string& payload, std::optional<std::string> record_id = std::nullopt,
                    std::optional<Bytes32> hash = std::nullopt, std::optional<std::string> previous = std::nullopt) {
  auto r = sg::check_signal_envelope(record_id ? *record_id : record_id_of(payload), payload,
                                     hash ? *hash : crypto::blake3(std::string_view(payload)), previous);
  return r ? "ok" : r.error().message();
}

TEST(SignalEnvelopeText, HeaderKindAndTextRefusals) {
  const sg::Sample sample{id32(0xE1), 1, 10, 5, false};
  const std::string good = text_of(sample);
  ASSERT_EQ(good.size(), 128u) << "version, kind and a 61-byte body";
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bad_bool = good;
  bad_bool.replace(bad_bool.size() - 2, 2, "02");
  const std::string length = "signal: payload must be 2..=1024 hex characters of even length, got ";
  const struct {
    const char* name;
    std::string payload;
    std::string want;
  } cases[] = {
      {"empty", "", length + "0"},
      {"1023 characters", std::string(1023, 'a'), length + "1023"},
      {"1026 characters", std::string(1026, 'a'), length + "1026"},
      {"1024 characters pass the length rule", "01000f" + std::string(1018, 'a'), "signal: unknown envelope kind 15"},
      {"two characters", "01", "signal: envelope shorter than its version and kind"},
      {"version alone", "0100", "signal: envelope shorter than its version and kind"},
      {"reserved kind", "010007",
       "feature not active: signal kind `register` (7) is reserved and not active"},
      {"reserved kind 12", "01000c", "feature not active: signal kind `rate` (12) is reserved and not active"},
      {"kind 0", "010000", "signal: unknown envelope kind 0"},
      {"unknown kind", "01000f", "signal: unknown envelope kind 15"},
      {"version 2", "020001", "signal: envelope version 2 is not readable by this node (it reads 1)"},
      {"upper-case hex", upper, "signal: payload is not canonical lowercase hex"},
      {"not hex", "01000z", "signal: payload is not canonical lowercase hex"},
      {"invalid bool", bad_bool, "signal: malformed sample body: invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"a byte after the body", good + "00",
       "signal: malformed sample body: Slice had bytes remaining after deserialization"},
      {"a short body", good.substr(0, good.size() - 2), "signal: malformed sample body: io error: unexpected end of file"},
      {"the sample", good, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.payload), c.want) << c.name;
}

TEST(SignalEnvelopeText, RecordIdPreviousRecordAndHash) {
  const std::string halt = text_of(sg::Halt{{id32(0xE1), AccountId{id32(0x21)}}});
  EXPECT_EQ(verdict(halt), "ok");
  EXPECT_EQ(verdict(halt, "signal:resume"), "signal: record_id must be exactly `signal:halt`, got `signal:resume`");
  EXPECT_EQ(verdict(halt, "signal:halt "), "signal: record_id must be exactly `signal:halt`, got `signal:halt `");
  EXPECT_EQ(verdict(halt, std::nullopt, std::nullopt, std::string("signal:halt")),
            "signal: previous_record_id must be absent");
  // The hash is over the text's characters, not the envelope's bytes.
  const Bytes decoded = *crypto::hex_decode(halt);
  EXPECT_EQ(verdict(halt, std::nullopt, crypto::blake3(decoded)), "signal: payload_hash does not match BLAKE3(payload)");

  // Every active kind round-trips and names itself.
  sg::ReceivingKeys keys;
  keys.account = AccountId{id32(0x12)};
  keys.schema_rev = 1;
  keys.ltc_pubkey.bytes = *crypto::hex_decode("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  keys.evm_chain_id = 1;
  keys.evm_address.fill(7);
  keys.derivation_profile = 1;
  keys.ltc_pop.bytes = Bytes(64, 1);
  keys.evm_pop.bytes = Bytes(65, 1);
  const std::pair<sg::SignalPayload, const char*> payloads[] = {
      {hourly_entry(), "signal:protocol_add"},
      {sg::Bind{id32(1), id32(2), AccountId{id32(3)}}, "signal:bind"},
      {sg::Sample{id32(1), 1, 2, -3, true}, "signal:sample"},
      {sg::Resume{{id32(1), AccountId{id32(2)}}}, "signal:resume"},
      {sg::ProtocolRevise{id32(1), 2}, "signal:protocol_revise"},
      {keys, "signal:receiving_keys"},
      {sg::Orientation{id32(1), {"LTC"}, {"USDC"}}, "signal:orientation"},
  };
  for (const auto& [p, id] : payloads) {
    const std::string t = text_of(p);
    auto back = sg::check_signal_envelope(id, t, crypto::blake3(std::string_view(t)), std::nullopt);
    ASSERT_TRUE(back) << id << ": " << back.error().message();
    EXPECT_EQ(back->index(), p.index()) << id;
    EXPECT_EQ(text_of(*back), t) << id;
  }
  EXPECT_EQ(text_of(keys).size(), 518u);

  // The body's limit and the envelope's: a 510-byte body fits its encoder but not the envelope.
  keys.evm_pop.bytes.resize(65 + 254);
  auto over = sg::encode_signal_envelope(keys);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "signal: envelope is 513 bytes; the ceiling is 512");
  keys.evm_pop.bytes.resize(65 + 257);
  over = sg::encode_signal_envelope(keys);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "serialization error: signal encoding: the size limit has been reached");
}

TEST(SignalEnvelopeRecords, FieldRulesOfEachRecord) {
  using Tweak = std::function<void(sg::ProtocolAdd&)>;
  const struct {
    const char* name;
    Tweak tweak;
    std::string want;
  } adds[] = {
      {"the entry", [](auto&) {}, "ok"},
      {"empty name", [](auto& a) { a.name.text = ""; }, "signal: name must be non-empty [a-z0-9._-]"},
      {"upper-case name", [](auto& a) { a.name.text = "LTC"; }, "signal: name must be non-empty [a-z0-9._-]"},
      {"65-byte name", [](auto& a) { a.name.text.assign(65, 'a'); }, "signal: name is 65 bytes; the ceiling is 64"},
      {"64-byte provider", [](auto& a) { a.provider.text.assign(64, 'P'); }, "ok"},
      {"65-byte quantity", [](auto& a) { a.quantity.text.assign(65, 'Q'); },
       "signal: quantity is 65 bytes; the ceiling is 64"},
      {"value type 2", [](auto& a) { a.value_type = 2; }, "signal: value_type 2 is not defined (1 = fixed-point close)"},
      {"scale 19", [](auto& a) { a.scale = 19; }, "signal: scale 19 exceeds 18"},
      {"min equal to max", [](auto& a) { a.valid_min = a.valid_max = -4; }, "ok"},
      {"min 0 above max -1", [](auto& a) { a.valid_min = 0; a.valid_max = -1; },
       "signal: valid_min exceeds valid_max: no value could ever be admitted"},
      {"deadline 899", [](auto& a) { a.deadline_secs_after_slot = 899; },
       "signal: deadline_secs_after_slot 899 must be 900..=86400"},
      {"lifetime 14", [](auto& a) { a.consumption_lifetime_slots = 14; },
       "signal: consumption_lifetime_slots 14 must be 15..=3650"},
      {"lifetime 39 against a day's deadline",
       [](auto& a) { a.deadline_secs_after_slot = 86'400; a.consumption_lifetime_slots = 39; },
       "signal: consumption_lifetime_slots 39 does not outlive the strategy window: 15 slots plus the 86400 s "
       "deadline"},
      {"lifetime 40 against a day's deadline",
       [](auto& a) { a.deadline_secs_after_slot = 86'400; a.consumption_lifetime_slots = 40; }, "ok"},
      {"schema_rev 2", [](auto& a) { a.schema_rev = 2; }, "signal: a new entry starts at schema_rev 1"},
  };
  for (const auto& c : adds) {
    sg::ProtocolAdd a = hourly_entry();
    c.tweak(a);
    EXPECT_EQ(verdict(text_of(a)), c.want) << c.name;
  }
  for (std::uint32_t n : {0u, 7u, 11u, 13u, 14u, 17u, 19u, 21u, 22u, 23u, 25u}) {
    sg::ProtocolAdd a = hourly_entry();
    a.slots_per_day = n;
    a.consumption_lifetime_slots = 3'650;
    EXPECT_EQ(verdict(text_of(a)), "signal: slots_per_day " + std::to_string(n) + " must be 1..=24 and divide 86400");
  }
  for (std::uint32_t n : {1u, 5u, 9u, 16u, 20u}) {
    sg::ProtocolAdd a = hourly_entry();
    a.slots_per_day = n;
    EXPECT_EQ(verdict(text_of(a)), "ok") << n;
  }

  EXPECT_EQ(verdict(text_of(sg::ProtocolRevise{id32(1), 1})), "signal: new_schema_rev must be at least 2");
  const std::string codes = "signal: an orientation names two distinct codes of 1..=16 bytes of A-Z0-9";
  EXPECT_EQ(verdict(text_of(sg::Orientation{id32(1), {"LTC"}, {"LTC"}})), codes);
  EXPECT_EQ(verdict(text_of(sg::Orientation{id32(1), {"ltc"}, {"USDC"}})), codes);
  EXPECT_EQ(verdict(text_of(sg::Orientation{id32(1), {std::string(16, 'A')}, {"USDC"}})), "ok");
  EXPECT_EQ(verdict(text_of(sg::Orientation{id32(1), {std::string(17, 'A')}, {"USDC"}})), codes);
  EXPECT_EQ(verdict(text_of(sg::Orientation{id32(1), {""}, {"USDC"}})), codes);

  using KeysTweak = std::function<void(sg::ReceivingKeys&)>;
  const std::string point = "signal: ltc_pubkey must be a valid 33-byte compressed secp256k1 point";
  const struct {
    const char* name;
    KeysTweak tweak;
    std::string want;
  } keys_cases[] = {
      {"the keys", [](auto&) {}, "ok"},
      {"schema_rev 2", [](auto& k) { k.schema_rev = 2; }, "signal: receiving keys schema_rev must be 1"},
      {"uncompressed prefix", [](auto& k) { k.ltc_pubkey.bytes[0] = 4; }, point},
      {"x not on the curve", [](auto& k) { k.ltc_pubkey.bytes = Bytes(33, 0); k.ltc_pubkey.bytes[0] = 2; k.ltc_pubkey.bytes[32] = 5; },
       point},
      {"32-byte key", [](auto& k) { k.ltc_pubkey.bytes.pop_back(); }, point},
      {"zero address", [](auto& k) { k.evm_address.fill(0); }, "signal: evm_address cannot be zero"},
      {"zero chain", [](auto& k) { k.evm_chain_id = 0; }, "signal: evm_chain_id and derivation_profile are non-zero"},
      {"zero profile", [](auto& k) { k.derivation_profile = 0; },
       "signal: evm_chain_id and derivation_profile are non-zero"},
      {"63-byte proof", [](auto& k) { k.ltc_pop.bytes.pop_back(); },
       "signal: the proofs of possession are 64 (Litecoin) and 65 (EVM) bytes"},
  };
  for (const auto& c : keys_cases) {
    sg::ReceivingKeys k;
    k.account = AccountId{id32(0x12)};
    k.schema_rev = 1;
    k.ltc_pubkey.bytes = *crypto::hex_decode("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    k.evm_chain_id = 1;
    k.evm_address.fill(7);
    k.derivation_profile = 1;
    k.ltc_pop.bytes = Bytes(64, 1);
    k.evm_pop.bytes = Bytes(65, 1);
    c.tweak(k);
    EXPECT_EQ(verdict(text_of(k)), c.want) << c.name;
  }
  // The network index is an enumeration of two.
  sg::ReceivingKeys k;
  std::string t = text_of(k);
  t.replace(6 + 2 * (32 + 4), 8, "02000000");
  EXPECT_EQ(verdict(t), "signal: malformed receiving_keys body: invalid value: integer `2`, expected variant index 0 <= i < 2");
}

// Admission reads the registry's activation and then checks every signal record of the
// transaction in order; before the registry is live the records pass unchecked.
TEST(SignalEnvelopeAdmission, EveryRecordIsCheckedOnceTheRegistryIsLive) {
  state::dbtest::TempDir dir;
  auto db = state::dbtest::open_ok(dir.path);
  auto record = [](std::string ns, std::string id, std::string payload) {
    ChildChainRecord r;
    r.namespace_ = std::move(ns);
    r.record_id = std::move(id);
    r.payload_hash = crypto::blake3(std::string_view(payload));
    r.payload = std::move(payload);
    return Action(std::move(r));
  };
  const std::string sample = text_of(sg::Sample{id32(0xE1), 1, 10, 5, false});
  const std::vector<Action> good = {record("signal", "signal:sample", sample), record("heartbeat", "x", "{}")};
  const std::vector<Action> bad = {record("signal", "signal:sample", sample), record("signal", "signal:bind", "0100")};
  auto judge = [&](const std::vector<Action>& actions, Timestamp t) {
    auto r = check_signal_registry_activation(actions, *db, t);
    return r ? (*r ? "checked" : "unchecked") : r.error().message();
  };
  EXPECT_EQ(judge(bad, 1'000), "unchecked");
  ASSERT_TRUE(db->put_meta("reserved_activation_ts_01_claim", state::dbtest::v("\"signal_registry_activation_v1\"")));
  ASSERT_TRUE(db->put_meta("reserved_activation_ts_01", state::dbtest::v("1000")));
  EXPECT_EQ(judge(bad, 999), "unchecked");
  EXPECT_EQ(judge(bad, -5), "unchecked");
  EXPECT_EQ(judge(good, 1'000), "checked");
  EXPECT_EQ(judge(bad, 1'000), "signal: envelope shorter than its version and kind");
  EXPECT_EQ(judge({record("heartbeat", "x", "0100")}, 1'000), "unchecked");
}

}  // namespace
}  // namespace signal_envelope_cases
}  // namespace tesmir::engine::testing
