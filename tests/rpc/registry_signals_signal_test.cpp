// The signal registry's reads and the receiving-keys reads on a scratch store, over records
// written by the registry's own writers: the coverage window, the event log, entry ids and
// paging, samples with their corrections, the entry listing, and the receiving-keys record
// with its history.
#include <gtest/gtest.h>

#include "rpc/registry_signals_fixture.hpp"
#include "state/db_trees.hpp"

namespace tesmir::rpc::test::registry_signals {
namespace {
namespace signal_cases {

class RpcRegistrySignalsSignals : public RegistrySignalsDb {
 protected:
  const Bytes32 entry = b32(0xe1);
  const AccountId publisher = filled_id(0x21);

  sig::SignalEntry entry_record(std::uint32_t slots_per_day, std::uint32_t deadline) {
    sig::SignalEntry e;
    e.name.text = "ltc.usdc";
    e.quantity.text = "USDC per LTC";
    e.provider.text = "desk";
    e.value_type = 1;
    e.scale = 8;
    e.valid_min = -1;
    e.valid_max = 1'000'000;
    e.slots_per_day = slots_per_day;
    e.deadline_secs_after_slot = deadline;
    e.consumption_lifetime_slots = 48;
    e.schema_rev = 2;
    e.schema_history = {{1, 5}, {2, 9}};
    e.created_at = 5;
    return e;
  }
  void bind(const Bytes32& e, const AccountId& p, std::uint64_t bound_at, std::uint8_t lock_tag = 0x71,
            std::optional<AccountId> guardian = std::nullopt) {
    plant_signal(sig::signal_bind_key(e, p), sig::SignalBinding{b32(lock_tag), guardian, bound_at, false});
  }
  void set_chain_time(std::int64_t t) {
    Bytes be(8);
    for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(t) >> (56 - 8 * i));
    put_meta_bytes("chain_time_high_water", be);
  }
  void sample(std::uint64_t slot, i128 value, std::int64_t at, std::uint64_t correction = 0,
              std::optional<Bytes32> of = std::nullopt) {
    const sig::SampleRecord s{value, 2, at, b32(static_cast<std::uint8_t>(slot))};
    const Bytes32 e = of.value_or(entry);
    plant_signal(correction ? state::signal_correction_key(e, publisher, slot, correction)
                            : sig::signal_sample_key(e, publisher, slot),
                 s);
  }
  std::string source(std::string_view e, std::string_view p) {
    return call("tesmir_getSignalSource", "[" + jtext(e) + "," + jtext(p) + "]");
  }
  std::string source() { return source(hex_of(entry), publisher.to_b58()); }
  json::Value source_value() {
    auto v = json::parse(source());
    EXPECT_TRUE(v && v->find("result")) << source();
    return v && v->find("result") ? *v->find("result") : json::Value();
  }
  static std::string slots(const json::Value& v, std::string_view member) { return json::encode(*v.find(member)); }
};

TEST_F(RpcRegistrySignalsSignals, TheCoverageWindow) {
  const struct {
    std::uint32_t slots_per_day, deadline;
    std::uint64_t bound_at;
    std::int64_t chain_time;
    std::vector<std::uint64_t> samples;
    std::string from, to, present, missing, last, age;
  } cases[] = {
      {24, 60, 360'000, 378'010, {}, "99", "104", "[]", "[99,100,101,102,103]", "null", "null"},
      {24, 60, 360'000, 378'010, {104, 100}, "99", "104", "[100,104]", "[99,101,102,103]", "104", "10"},
      {24, 0, 0, 3'600'000, {}, "600", "999", "[]", "", "null", "null"},
      {86'401, 60, 0, 3'600'000, {5}, "null", "null", "[]", "[]", "null", "null"},
      {0, 0, 0, 86'400 * 3 + 5, {1}, "0", "2", "[1]", "[0,2]", "1", "10"},
      {24, 60, 360'000, 359'999, {}, "null", "null", "[]", "[]", "null", "null"},  // nothing has ended yet
      {24, 60, 360'000, 360'000, {}, "99", "99", "[]", "[]", "null", "null"},  // slot 99 ended, not yet due
      {24, 60, 0, -5, {}, "null", "null", "[]", "[]", "null", "null"},
  };
  std::uint8_t next = 0x10;
  for (const auto& c : cases) {
    const Bytes32 e = b32(next++);
    plant_signal(sig::signal_entry_key(e), entry_record(c.slots_per_day, c.deadline));
    bind(e, publisher, c.bound_at);
    set_chain_time(c.chain_time);
    for (std::uint64_t s : c.samples) sample(s, 1, c.chain_time - 10, 0, e);
    auto parsed = json::parse(source(hex_of(e), publisher.to_b58()));
    ASSERT_TRUE(parsed && parsed->find("result"));
    const json::Value v = *parsed->find("result");
    const std::string label = std::to_string(c.slots_per_day) + "/" + std::to_string(c.chain_time);
    EXPECT_EQ(json::encode(*v.find("window_from_slot")), c.from) << label;
    EXPECT_EQ(json::encode(*v.find("window_to_slot")), c.to) << label;
    EXPECT_EQ(slots(v, "samples_present"), c.present) << label;
    if (!c.missing.empty()) {
      EXPECT_EQ(slots(v, "missing_slots"), c.missing) << label;
    }
    EXPECT_EQ(json::encode(*v.find("last_sample_slot")), c.last) << label;
    EXPECT_EQ(json::encode(*v.find("last_sample_age_secs")), c.age) << label;
  }
  // 400 slots, of which the last one's deadline is the chain time itself: not yet missing.
  plant_signal(sig::signal_entry_key(entry), entry_record(24, 0));
  bind(entry, publisher, 0);
  set_chain_time(3'600'000);
  const json::Value v = source_value();
  ASSERT_EQ(v.find("missing_slots")->as_array().size(), 399u);
  EXPECT_EQ(v.find("missing_slots")->as_array().front().as_u64(), 600u);
  EXPECT_EQ(v.find("missing_slots")->as_array().back().as_u64(), 998u);

  using Window = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(signal_window(24, 60, 360'000, 378'010), Window(99, 104));
  EXPECT_EQ(signal_window(86'400, 0, 0, INT64_MAX), Window(INT64_MAX - 400, INT64_MAX - 1));
  EXPECT_EQ(signal_window(1, UINT32_MAX, UINT64_MAX, 86'400 * 10), std::nullopt);
}

TEST_F(RpcRegistrySignalsSignals, ASourceWithItsDepositEventsAndSchema) {
  plant_signal(sig::signal_entry_key(entry), entry_record(24, 60));
  bind(entry, publisher, 360'000, 0x71, filled_id(0x55));
  set_chain_time(378'010);
  put_lock(b32(0x71), u128{1} << 70, 1'800'000'000, 600);
  const std::string prefix = state::signal_event_prefix(entry, publisher);
  plant_signal(prefix + "00000000000000000001", sig::SignalEvent{1, 100});
  plant_signal(prefix + "00000000000000000002", sig::SignalEvent{2, 200});
  plant_signal(prefix + "+7", sig::SignalEvent{3, 300});  // sorts first: '+' before the digits
  EXPECT_EQ(source(), result(R"({"entry":")" + hex_of(entry) + R"(","publisher":")" + publisher.to_b58() +
                             R"(","bound_at":360000,"guardian":")" + filled_id(0x55).to_b58() +
                             R"(","halted":false,"deposit":{"lock_id":")" + hex_of(b32(0x71)) +
                             R"(","present":true,"status":"Pending","amount_velkins":"1180591620717411303424",)"
                             R"("unlock_at":1800000000,"cancellation_window_secs":600},"events":[{"seq":7,)"
                             R"("kind":"authority_changed","at":300},{"seq":1,"kind":"halted","at":100},{"seq":2,)"
                             R"("kind":"resumed","at":200}],"schema_events":[{"rev":1,"at":5},{"rev":2,"at":9}],)"
                             R"("chain_time":378010,"window_from_slot":99,"window_to_slot":104,"samples_present":[],)"
                             R"("missing_slots":[99,100,101,102,103],"last_sample_slot":null,"last_sample_age_secs":null})"));
  // The lock removed: the deposit is shown absent, the binding still answers.
  committed([&] { ASSERT_TRUE(db->journaled_remove(state::Tree::timelocks, b32(0x71))); });
  EXPECT_NE(source().find(R"("deposit":{"lock_id":")" + hex_of(b32(0x71)) +
                          R"(","present":false,"status":null,"amount_velkins":null,"unlock_at":null,)"
                          R"("cancellation_window_secs":null})"),
            std::string::npos);

  const auto raw_event = [&](std::string_view suffix, Bytes value) { put_meta_bytes(prefix + std::string(suffix), value); };
  const struct {
    std::string suffix;
    Bytes value;
    std::string want;
  } faults[] = {
      {"-7", {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, "signal event key " + prefix + "-7 has no sequence"},
      {"", {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, "signal event key " + prefix + " has no sequence"},
      {"3", {1, 0, 1, 0, 0, 0, 0, 0, 0, 0}, "signal state " + prefix + "3: io error: unexpected end of file"},
      {"3", {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "signal state " + prefix + "3: Slice had bytes remaining after deserialization"},
      {"3", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "signal event " + prefix + "3 has unknown kind 0"},
      {"3", {1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0}, "signal event " + prefix + "3 has unknown kind 4"},
      {"3", {2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, "signal state " + prefix + "3: record version 2 is not readable here"},
      {"3", {1}, "signal state " + prefix + "3: record shorter than its version tag"},
  };
  for (const auto& f : faults) {
    raw_event(f.suffix, f.value);
    EXPECT_EQ(source(), internal("storage error: " + f.want)) << f.want;
    committed([&] { ASSERT_TRUE(db->remove_meta(prefix + f.suffix)); });
  }
  // A clock of another width is the signal-state fault the view names, whatever width it has.
  for (const std::string clock : {"1234", "123456789"}) {
    put_meta("chain_time_high_water", clock);
    EXPECT_EQ(source(), internal("storage error: signal state chain_time_high_water: clock is not 8 bytes")) << clock;
  }
  set_chain_time(100);
  EXPECT_EQ(source().find("\"error\""), std::string::npos);
  committed([&] { ASSERT_TRUE(db->remove_meta(sig::signal_entry_key(entry))); });
  EXPECT_EQ(source(), internal("storage error: signal binding names a missing entry"));
}

TEST_F(RpcRegistrySignalsSignals, EntryIdsAndPublishers) {
  plant_signal(sig::signal_entry_key(entry), entry_record(24, 60));
  bind(entry, publisher, 360'000);
  std::string upper = hex_of(entry);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NE(source(upper, publisher.to_b58()).find(R"("result":{"entry":")" + hex_of(entry) + "\""), std::string::npos);
  const std::string p = publisher.to_b58();
  EXPECT_EQ(source(std::string(62, 'e'), p), invalid("entry id must be 32 bytes of hex"));
  EXPECT_EQ(source(std::string(63, 'e'), p), invalid("invalid entry id: Odd number of digits"));
  EXPECT_EQ(source(" " + hex_of(entry), p), invalid("invalid entry id: Odd number of digits"));
  EXPECT_EQ(source(std::string(63, 'e'), "0OIl"), invalid("invalid entry id: Odd number of digits"));
  EXPECT_EQ(source(hex_of(entry), "0"), invalid("invalid publisher account id: provided string contained invalid character '0' at byte 0"));
  // No binding: null, whatever samples the pair's keys hold.
  sample(3, 1, 10);
  EXPECT_EQ(source(hex_of(b32(0xe2)), p), result("null"));
  EXPECT_EQ(source(hex_of(entry), filled_id(0x22).to_b58()), result("null"));
  fail_reads_under(state::Tree::meta, "signal_bind:");
  EXPECT_EQ(source(), internal("storage error: the node's store could not be read"));
}

TEST_F(RpcRegistrySignalsSignals, SamplesOverASlotRange) {
  sample(10, -5, 100);
  sample(11, i128{1} << 100, 101);
  sample(11, 7, 102, 2);
  sample(11, 6, 103, 1);
  sample(400, 1, 104);
  const std::string e = jtext(hex_of(entry)), p = jtext(publisher.to_b58());
  const auto samples = [&](std::uint64_t from, std::uint64_t to) {
    return call("tesmir_getSignalSamples", "[" + e + "," + p + "," + std::to_string(from) + "," + std::to_string(to) + "]");
  };
  EXPECT_EQ(samples(10, 11),
            result(R"([{"slot":10,"value":"-5","schema_rev":2,"recorded_at":100,"tx_id":")" + hex_of(b32(10)) +
                   R"(","corrections":[]},{"slot":11,"value":"1267650600228229401496703205376","schema_rev":2,)"
                   R"("recorded_at":101,"tx_id":")" + hex_of(b32(11)) + R"(","corrections":[{"n":1,"value":"6",)"
                   R"("schema_rev":2,"recorded_at":103,"tx_id":")" + hex_of(b32(11)) + R"("},{"n":2,"value":"7",)"
                   R"("schema_rev":2,"recorded_at":102,"tx_id":")" + hex_of(b32(11)) + R"("}]}])"));
  EXPECT_EQ(call("tesmir_getSignalSamples", "{\"entry\":" + e + ",\"publisher\":" + p + R"(,"fromSlot":10,"toSlot":10})"),
            samples(10, 10));
  EXPECT_NE(samples(1, 400).find(R"("slot":400)"), std::string::npos) << "a range of 400 slots";
  EXPECT_EQ(samples(1, 401), invalid("at most 400 slots per call"));
  EXPECT_EQ(samples(11, 10), invalid("from_slot is after to_slot"));
  EXPECT_EQ(samples(UINT64_MAX - 2, UINT64_MAX), result("[]"));
  EXPECT_EQ(call("tesmir_getSignalSamples", "[" + jtext(hex_of(b32(0xe2))) + "," + p + ",0,399]"), result("[]"));

  const std::string ckey = state::signal_correction_key(entry, publisher, 10, 1);
  put_meta(ckey.substr(0, ckey.rfind(':') + 1) + "x", "junk");
  EXPECT_EQ(samples(10, 10), internal("storage error: signal correction key " + ckey.substr(0, ckey.rfind(':') + 1) +
                                      "x has no number"));
  put_meta(ckey, "junk");
  EXPECT_EQ(samples(10, 10), internal("storage error: signal state " + ckey + ": record version 30058 is not readable here"));
  fail_reads_under(state::Tree::meta, "signal_sample:");
  EXPECT_EQ(samples(10, 10), internal("storage error: the node's store could not be read"));
}

TEST_F(RpcRegistrySignalsSignals, EntriesListedByQuantityNameAndId) {
  EXPECT_EQ(call("tesmir_listSignalEntries", "[]"), result("[]"));
  const auto plant_entry = [&](std::uint8_t id, std::string quantity, std::string name, std::uint32_t per_day) {
    sig::SignalEntry e = entry_record(per_day, 900);
    e.quantity.text = std::move(quantity);
    e.name.text = std::move(name);
    plant_signal(sig::signal_entry_key(b32(id)), e);
  };
  plant_entry(0x01, "q", "beta", 96);
  plant_entry(0x02, "q", "Zeta", 7);
  plant_entry(0x03, "p", "zz", 0);
  plant_entry(0x04, "q", "beta", 24);
  plant_entry(0x00, "q", "alpha", 1);
  auto v = json::parse(call("tesmir_listSignalEntries", R"(["ignored"])"));
  ASSERT_TRUE(v && v->find("result"));
  std::vector<std::string> order;
  std::vector<std::uint64_t> lens;
  for (const auto& e : v->find("result")->as_array()) {
    order.push_back(e.find("entry")->as_string().substr(0, 2));
    lens.push_back(e.find("slot_len_secs")->as_u64());
    EXPECT_EQ(e.find("valid_min")->as_string(), "-1");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"03", "02", "00", "01", "04"}));
  EXPECT_EQ(lens, (std::vector<std::uint64_t>{86'400, 12'342, 86'400, 900, 3'600}));

  const struct {
    std::string key, want;
  } faults[] = {
      {"signal_entry:v1:abcd", "storage error: signal entry key signal_entry:v1:abcd is not a 32-byte id"},
      {"signal_entry:v1:" + std::string(64, 'z'), "storage error: signal entry key signal_entry:v1:" + std::string(64, 'z') +
                                                      " is not a 32-byte id"},
      {"signal_entry:v1:\xff", "storage error: signal entry key is not UTF-8"},
  };
  for (const auto& f : faults) {
    plant_signal(f.key, entry_record(24, 900));
    EXPECT_EQ(call("tesmir_listSignalEntries", "[]"), internal(f.want)) << f.key;
    committed([&] { ASSERT_TRUE(db->remove_meta(f.key)); });
  }
  put_meta(sig::signal_entry_key(b32(0x09)), "x");
  EXPECT_EQ(call("tesmir_listSignalEntries", "[]"),
            internal("storage error: signal state " + sig::signal_entry_key(b32(0x09)) + ": record shorter than its version tag"));
}

TEST_F(RpcRegistrySignalsSignals, SourcesAPageAtATime) {
  plant_signal(sig::signal_entry_key(entry), entry_record(24, 60));
  std::vector<std::string> bound;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    bind(entry, filled_id(0x30 + i), 100 + i, static_cast<std::uint8_t>(0x70 + i));
    bound.push_back(filled_id(0x30 + i).to_b58());
  }
  std::sort(bound.begin(), bound.end());
  put_lock(b32(0x71), 5, 77);
  const std::string e = jtext(hex_of(entry));
  const auto page = [&](std::string_view rest) { return call("tesmir_listSignalSources", "[" + e + std::string(rest) + "]"); };
  const auto publishers = [&](const std::string& answer) {
    auto v = json::parse(answer);
    std::vector<std::string> out;
    if (!v || !v->find("result")) {
      ADD_FAILURE() << answer;
      return std::pair(out, std::string());
    }
    for (const auto& s : v->find("result")->find("sources")->as_array()) out.push_back(s.find("publisher")->as_string());
    return std::pair(out, json::encode(*v->find("result")->find("next_after")));
  };
  EXPECT_EQ(publishers(page(",null,2")), std::pair(std::vector<std::string>{bound[0], bound[1]}, jtext(bound[1])));
  EXPECT_EQ(publishers(page("," + jtext(bound[1]) + ",2")), std::pair(std::vector<std::string>{bound[2]}, std::string("null")));
  EXPECT_EQ(publishers(page(",null,3")), std::pair(bound, std::string("null"))) << "a page exactly full";
  EXPECT_EQ(publishers(page("")), std::pair(bound, std::string("null")));
  // A cursor that is not itself bound pages by its text.
  const std::string unbound = filled_id(0x01).to_b58();
  std::vector<std::string> after_unbound;
  for (const auto& b : bound)
    if (b > unbound) after_unbound.push_back(b);
  EXPECT_EQ(publishers(page("," + jtext(unbound))).first, after_unbound);

  EXPECT_EQ(page(",null,0"), invalid("limit must be at least 1"));
  EXPECT_EQ(page(",null,101"), invalid("at most 100 sources per page"));
  EXPECT_EQ(page(R"(,"")"), invalid("invalid `after` publisher: buffer provided to decode base58 encoded string into was too small"));
  EXPECT_EQ(call("tesmir_listSignalSources", R"(["zz"])"), invalid("invalid entry id: Invalid character 'z' at position 0"));
  const std::string ignored = call("tesmir_listSignalSources", "{\"entry\":" + e + R"(,"Limit":0})");
  EXPECT_EQ(publishers(ignored).first, bound) << "only entry, after and limit are read";

  const std::string one = page(",null,1");
  EXPECT_NE(one.find(R"(,"schema_rev":2,"deposit":)"), std::string::npos) << one;
  // The entry itself gone: its sources are listed with schema revision 0.
  committed([&] { ASSERT_TRUE(db->remove_meta(sig::signal_entry_key(entry))); });
  EXPECT_NE(page(",null,1").find(R"(,"schema_rev":0,"deposit":)"), std::string::npos);
  EXPECT_NE(page(",null,1").find(R"("orientation":null)"), std::string::npos);
  plant_signal(sig::signal_orientation_key(entry), sig::OrientationRecord{{"LTC"}, {"USDC"}});
  EXPECT_NE(page(",null,1").find(R"("orientation":{"base":"LTC","quote":"USDC"})"), std::string::npos);

  // A binding under a key that is not its canonical one, or not an account, fails the page.
  const std::string prefix = "signal_bind:v1:" + hex_of(entry) + ":";
  plant_signal(prefix + "0", sig::SignalBinding{b32(1), std::nullopt, 1, false});
  EXPECT_EQ(page(""), internal("storage error: binding key " + prefix +
                               "0: provided string contained invalid character '0' at byte 0"));
}

class RpcRegistrySignalsReceivingKeys : public RegistrySignalsDb {
 protected:
  const AccountId holder = filled_id(0x41);
  sig::ReceivingKeysRecord record(std::uint64_t seq, const AccountId& account) {
    sig::ReceivingKeysRecord r;
    r.keys.account = account;
    r.keys.schema_rev = 1;
    r.keys.ltc_pubkey.bytes = Bytes(33, 0x02);
    r.keys.evm_chain_id = 42'161;
    r.keys.derivation_profile = 1;
    r.keys.ltc_pop.bytes = {0x01};
    r.keys.evm_pop.bytes = {0x02, 0x03};
    r.tx_id = b32(static_cast<std::uint8_t>(seq));
    r.recorded_at = 1'789'040'000 + seq;
    r.seq = seq;
    return r;
  }
  void publish(std::uint64_t count) {
    for (std::uint64_t s = 1; s <= count; ++s) plant_signal(sig::signal_receiving_keys_log_key(holder, s), record(s, holder));
    plant_signal(sig::signal_receiving_keys_key(holder), record(count, holder));
    put_meta_bytes(sig::signal_receiving_keys_seq_key(holder), sig::encode_counter_u64(count));
  }
  std::string history(std::string_view rest) {
    return call("tesmir_getReceivingKeysHistory", "[" + jtext(holder.to_b58()) + std::string(rest) + "]");
  }
  std::vector<std::uint64_t> seqs(const std::string& answer) {
    auto v = json::parse(answer);
    std::vector<std::uint64_t> out;
    if (!v || !v->find("result")) {
      ADD_FAILURE() << answer;
      return out;
    }
    for (const auto& r : v->find("result")->as_array()) out.push_back(r.find("seq")->as_u64());
    return out;
  }
};

TEST_F(RpcRegistrySignalsReceivingKeys, TheCurrentRecord) {
  const std::string h = holder.to_b58();
  EXPECT_EQ(call("tesmir_getReceivingKeys", "[" + jtext(h) + "]"), result("null"));
  EXPECT_EQ(history(""), result("[]"));
  publish(1);
  const std::string want =
      result(R"({"account":")" + h + R"(","ltc_pubkey":")" + crypto::hex_encode(Bytes(33, 0x02)) +
             R"(","ltc_network":"mainnet","arbitrum_address":"0x)" + std::string(40, '0') + R"(","evm_address":"0x)" +
             std::string(40, '0') + R"(","evm_chain_id":42161,"derivation_profile":1,"schema_rev":1,"ltc_pop":"01",)"
             R"("evm_pop":"0203","tx_id":")" + hex_of(b32(1)) + R"(","recorded_at":1789040001,"seq":1})");
  EXPECT_EQ(call("tesmir_getReceivingKeys", "[" + jtext(h) + "]"), want);
  EXPECT_EQ(call("tesmir_getReceivingKeys", "{\"account\":" + jtext(" \t" + h + "\u3000") + "}"), want);
  const std::string camel = call("tesmir_getReceivingKeys", "{\"accountId\":" + jtext(h) + "}");
  EXPECT_NE(camel.find(R"("data":"missing field `account`)"), std::string::npos) << camel;

  const std::string short_account = crypto::base58_encode(Bytes(31, 0xff));
  EXPECT_EQ(call("tesmir_getReceivingKeys", "[" + jtext(short_account) + "]"),
            invalid("account: buffer provided to decode base58 encoded string into was too small"));
  plant_signal(sig::signal_receiving_keys_key(holder), record(1, filled_id(0x42)));
  EXPECT_EQ(call("tesmir_getReceivingKeys", "[" + jtext(h) + "]"),
            internal("storage error: signal state " + sig::signal_receiving_keys_key(holder) +
                     ": record names another account"));
  put_meta_bytes(sig::signal_receiving_keys_key(holder), Bytes{1});
  EXPECT_EQ(call("tesmir_getReceivingKeys", "[" + jtext(h) + "]"),
            internal("storage error: signal state " + sig::signal_receiving_keys_key(holder) +
                     ": record shorter than its version tag"));
  put_meta_bytes(sig::signal_receiving_keys_key(holder), Bytes{2, 0, 0});
  EXPECT_EQ(call("tesmir_getReceivingKeys", "[" + jtext(h) + "]"),
            internal("storage error: signal state " + sig::signal_receiving_keys_key(holder) +
                     ": record version 2 is not readable here"));
  fail_reads_under(state::Tree::meta, "signal_receiving_keys:");
  EXPECT_EQ(call("tesmir_getReceivingKeys", "[" + jtext(h) + "]"), internal("storage error: the node's store could not be read"));
}

TEST_F(RpcRegistrySignalsReceivingKeys, TheHistoryAPageAtATime) {
  publish(3);
  const struct {
    std::string rest;
    std::vector<std::uint64_t> want;
  } pages[] = {
      {",0,2", {1, 2}},   {",2", {3}},          {",3", {}},  {",18446744073709551615", {}},
      {",null,1", {1}},   {"", {1, 2, 3}},      {",1,100", {2, 3}},
  };
  for (const auto& p : pages) EXPECT_EQ(seqs(history(p.rest)), p.want) << p.rest;
  EXPECT_EQ(seqs(call("tesmir_getReceivingKeysHistory", "{\"account\":" + jtext(" " + holder.to_b58()) + R"(,"afterSeq":1})")),
            (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(history(",0,0"), invalid("limit must be at least 1"));
  EXPECT_EQ(history(",0,101"), invalid("at most 100 records per page"));
  // The account is checked before the page size.
  EXPECT_EQ(call("tesmir_getReceivingKeysHistory", R"(["x",0,0])"),
            invalid("account: buffer provided to decode base58 encoded string into was too small"));

  committed([&] { ASSERT_TRUE(db->remove_meta(sig::signal_receiving_keys_log_key(holder, 2))); });
  const std::string lacks = internal("storage error: receiving-keys history of " + holder.to_b58() + " lacks record 2");
  EXPECT_EQ(history(""), lacks);
  EXPECT_EQ(history(",1,1"), lacks);
  EXPECT_EQ(seqs(history(",2")), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(seqs(history(",0,1")), (std::vector<std::uint64_t>{1}));
  put_meta_bytes(sig::signal_receiving_keys_seq_key(holder), Bytes(7, 0));
  EXPECT_EQ(history(""), internal("storage error: signal state " + sig::signal_receiving_keys_seq_key(holder) +
                                  ": counter is not 8 bytes"));
}

}  // namespace signal_cases
}  // namespace
}  // namespace tesmir::rpc::test::registry_signals
