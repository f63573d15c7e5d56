// The test-relic faucet on the development genesis: the checks in their order, the relic id,
// the two rate windows in node memory, one mint at a time, the work the chain requires, and
// the minted relic applied and read back; and a verb breaker matured by the governance verbs
// as the verb status reads it.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/clock.hpp"
#include "core/json/json.hpp"
#include "crypto/encoding.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "state/db_trees.hpp"
#include "state/engine/driver.hpp"
#include "state/families/governance/governance.hpp"
#include "state/engine/governance_fixture.hpp"

namespace tesmir::rpc {
namespace {
namespace governance_relics_mint_cases {

using namespace tesmir::engine::testing;

// The BLAKE3 digest of `text` as the b3sum tool computes it: a reference apart from the
// node's own hasher.
std::string b3sum_hex(std::string_view text) {
  // mkstemp rewrites the six X characters in place, so the path has to be a writable array; from
  // here on it holds the real file name that b3sum reads and remove deletes.
  char path[] = "/tmp/tesmir-relic-id-XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  {
    // The inner scope closes the stream and so flushes the bytes to disk before b3sum opens the
    // file.
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  std::string hex;
  // With --no-names the tool prints just the digest and a newline. If the pipe or the tool fails,
  // hex stays empty, and a comparison with a relic id fails instead of passing by accident.
  if (FILE* p = ::popen((std::string("b3sum --no-names ") + path).c_str(), "r")) {
    char buf[128] = {};
    if (std::fgets(buf, sizeof buf, p)) hex = buf;
    ::pclose(p);
  }
  std::remove(path);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
  return hex;
}

// A JSON integer of either sign as a signed number (non-negative ones read back unsigned).
std::int64_t int_of(const json::Value& v) {
  return v.is_i64() ? v.as_i64() : static_cast<std::int64_t>(v.as_u64());
}

// Writes one meta row in a commit of its own. A nullopt removes the key, which differs from
// storing an empty value. The ASSERT macros return from this helper alone, so the calling test
// carries on after a failure here.
void put_meta(state::StateDb& db, std::string_view key, std::optional<std::string_view> value) {
  ASSERT_TRUE(db.begin_atomic());
  if (value)
    ASSERT_TRUE(db.put_meta(key, Bytes(value->begin(), value->end())));
  else
    ASSERT_TRUE(db.remove_meta(key));
  ASSERT_TRUE(db.commit_atomic());
}

// The server and the World share one store but run separate engines. A mint queued by the server
// can therefore be applied through w.engine and read back through the server, while the
// proof-of-work switch of each engine is set on its own.
class FaucetNode : public ::testing::Test {
 protected:
  void SetUp() override {
    attach(w.db);
    put_meta(*w.db, "type_n_enabled", "true");
  }
  void attach(const std::shared_ptr<state::StateDb>& db) {
    server->db = db;
    // The server gets a fresh engine over the store, carrying the admission parameters read from
    // it; the shared engine of the World is left untouched.
    auto e = engine::read_sealed_admission_params(engine::StateEngine(db, true));
    ASSERT_TRUE(e);
    server->engine = std::make_shared<engine::StateEngine>(std::move(*e));
    server->engine->skip_pow_requirement = true;
    server->clock = clock;
    server->auth_token = "tok";
    // Stands in for the transaction queue: it keeps what the mint sends, or answers false when
    // pipeline_open is off. The lock is needed because the overlapping test mints from several
    // threads.
    server->tx_pipeline = [this](Transaction tx) {
      std::lock_guard<std::mutex> g(queued_mutex);
      if (!pipeline_open) return false;
      queued.push_back(std::move(tx));
      return true;
    };
  }
  // Replaces the faucet key on the running server, so one test can move from a funded account to
  // an absent or an empty one. No key is set by SetUp, which leaves the unconfigured state
  // testable.
  void give_faucet_key(const DevKey& k) {
    auto key = std::make_shared<KeyMaterial>();
    key->public_key = k.public_key;
    key->secret_key = Bytes(k.secret_key.begin(), k.secret_key.end());
    key->account = k.id;
    server->faucet_key = key;
  }

  // A nullopt token leaves the third parameter out altogether, so a missing token can be told from
  // a wrong one. Wallet and name go through the JSON encoder and may hold characters that need
  // escaping.
  CallResponse mint(std::string_view wallet, std::string_view name, std::optional<std::string_view> token = "tok") {
    std::string params = "[" + json::encode(std::string(wallet)) + "," + json::encode(std::string(name));
    if (token) params += "," + json::encode(std::string(*token));
    params += "]";
    return call_blocking(server, *reg.find("tesmir_mintTestRelic"), "1", params);
  }
  // For mints that must succeed: an error answer fails the test with the full response text and
  // yields a default JSON value.
  json::Value minted(std::string_view wallet, std::string_view name = "") {
    const CallResponse r = mint(wallet, name);
    auto v = json::parse(r.text);
    EXPECT_TRUE(v && v->find("result")) << r.text;
    return v && v->find("result") ? *v->find("result") : json::Value();
  }
  std::string read(std::string_view method, std::string_view params) {
    return call_blocking(server, *reg.find(method), "1", params).text;
  }
  // Builds the complete error text, so a comparison pins code, message and member order at once.
  // The default code is the one of the faucet's own refusals; bad parameters answer -32602 and a
  // full queue -32603.
  static std::string refused_with(std::string_view message, int code = -32000) {
    return R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
           json::encode(std::string(message)) + "}}";
  }
  // Empties the queue while reading it, so each call returns just the transactions sent since the
  // one before.
  std::vector<Transaction> take_queued() {
    std::lock_guard<std::mutex> g(queued_mutex);
    return std::exchange(queued, {});
  }

  World w;
  // Time stands still at 100 seconds past genesis until a test sets it, which makes relic ids,
  // expiry times and the seconds left in a rate window exact.
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>(kGenesisTs + 100);
  std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>();
  MethodRegistry reg = build_registry();
  std::mutex queued_mutex;
  std::vector<Transaction> queued;
  bool pipeline_open = true;
};

using RpcGovernanceRelicsMint = FaucetNode;

// An address made of one repeated byte. It is well formed, which is enough for a mint to be
// queued; applying one needs a recipient that exists on the chain.
std::string wallet_of(std::uint8_t b) {
  AccountId id;
  id.bytes.fill(b);
  return id.to_b58();
}

TEST_F(RpcGovernanceRelicsMint, ChecksRunInOrder) {
  const std::string wallet = wallet_of(0x41);
  // No faucet key beats a switch that is off.
  put_meta(*w.db, "type_n_enabled", std::nullopt);
  EXPECT_EQ(mint(wallet, "").text, refused_with("Faucet not configured: set TESMIR_FAUCET_KEYFILE"));
  give_faucet_key(w.keys.at(0));
  // The switch is still off here, so this answer also shows that the token is checked before the
  // switch.
  EXPECT_EQ(mint(wallet, "", std::nullopt).text, refused_with("Unauthorized: invalid or missing auth_token"));
  // Absent, "1", "false" and a true wrapped in quotation marks each leave the faucet off: the row
  // holds bare text, not a JSON string.
  for (std::optional<std::string_view> value : {std::optional<std::string_view>{}, std::optional<std::string_view>("1"),
                                                std::optional<std::string_view>("false"),
                                                std::optional<std::string_view>("\"true\"")}) {
    put_meta(*w.db, "type_n_enabled", value);
    EXPECT_EQ(mint(wallet, "").text, refused_with("Testnet disabled: type_n_enabled is off")) << value.value_or("absent");
  }
  // Spaces around the word do not matter: with this value the cases below get past the switch and
  // reach the parameter checks.
  put_meta(*w.db, "type_n_enabled", " true ");
  struct Case {
    std::string wallet;
    std::string name;
    std::string answer;
  };
  // The characters of 0OIl are the four letters and digits that base-58 leaves out, 31 bytes is
  // one short of an address, and 281 bytes is one over the name limit.
  const Case cases[] = {
      {"", "", refused_with("wallet_b58 is required", -32602)},
      {"0OIl", "", refused_with("Invalid wallet address: must be 32-byte base-58", -32602)},
      {crypto::base58_encode(Bytes(31, 9)), "", refused_with("Invalid wallet address: must be 32-byte base-58", -32602)},
      {wallet, std::string(281, 'n'), refused_with("name exceeds 280 bytes", -32602)},
  };
  for (const auto& c : cases) EXPECT_EQ(mint(c.wallet, c.name).text, c.answer) << c.wallet;
  EXPECT_TRUE(take_queued().empty());

  // 280 bytes is the longest name accepted. This mint at +100 opens a 60-second window, so the
  // next one waits until +160.
  const json::Value full = minted(wallet, std::string(280, 'n'));
  EXPECT_EQ(full.find("dedication")->as_string(), std::string(280, 'n'));
  clock->set(kGenesisTs + 160);
  EXPECT_TRUE(minted(wallet, "").find("dedication")->is_null());

  // A faucet account that is absent, or empty, refuses before anything is built.
  clock->set(kGenesisTs + 220);
  give_faucet_key(seat_key("governance_wallet"));
  // The case needs a key whose account the genesis state does not hold.
  ASSERT_FALSE(w.db->get_account(seat_key("governance_wallet").id).value_or(std::nullopt));
  EXPECT_EQ(mint(wallet, "").text, refused_with("Faucet account not found in state"));
  const DevKey& drained = w.keys.at(2);
  auto stored = w.db->get_account(drained.id);
  ASSERT_TRUE(stored && *stored);
  // A copy of the stored record with just the balance changed, so the account is found and the
  // refusal can come from the balance alone.
  records::Account empty = **stored;
  empty.balance = 0;
  ASSERT_TRUE(w.db->begin_atomic());
  ASSERT_TRUE(w.db->put_account(empty));
  ASSERT_TRUE(w.db->commit_atomic());
  give_faucet_key(drained);
  EXPECT_EQ(mint(wallet, "").text, refused_with("Faucet pool empty: insufficient balance for dust entombment"));
  // The two mints at +100 and +160 are all that was queued; neither refusal at +220 sent a
  // transaction.
  EXPECT_EQ(take_queued().size(), 2u);
}

TEST_F(RpcGovernanceRelicsMint, TheMintIsTheTransactionAndTheRelicAppearsWhenApplied) {
  give_faucet_key(w.keys.at(0));
  // The recipient must be an account of the chain for the mint to apply.
  const std::string wallet = w.keys.at(1).id.to_b58();
  const std::uint64_t now = kGenesisTs + 100;
  std::ostringstream logged;
  // The default logger is swapped for the one mint call and put back before the assertions: an
  // ASSERT that returned early would otherwise leave the process logging into a destroyed stream.
  // The pattern prints level and message without a time, so the line can be matched exactly.
  const auto previous = spdlog::default_logger();
  auto capture = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(logged));
  capture->set_pattern("%l %v");
  spdlog::set_default_logger(capture);
  const CallResponse r = mint(wallet, "for the road");
  spdlog::set_default_logger(previous);
  auto queued_now = take_queued();
  ASSERT_EQ(queued_now.size(), 1u);
  const Transaction& tx = queued_now[0];

  const std::string faucet_b58 = w.keys[0].id.to_b58();
  // The id is the BLAKE3 digest of the text faucet:wallet:time:nonce. The faucet has sent nothing
  // yet, so its nonce is 0 here and the text ends in ":0".
  const std::string relic_hex = b3sum_hex(fmt::format("faucet:{}:{}:0", wallet, now));
  // The comparison covers the whole text, member order included. The expiry is the mint time plus
  // 157,766,400 seconds, and the action checked below must carry the same value.
  EXPECT_EQ(r.text,
            R"({"jsonrpc":"2.0","id":1,"result":{"relic_id":")" + relic_hex + R"(","wallet":")" + wallet + R"(","denomination":"testnet","expiry_at":)" +
                std::to_string(now + 157'766'400) + R"(,"dedication":"for the road","tx_id":")" +
                crypto::hex_encode(tx.tx_id.bytes) + R"("}})");

  EXPECT_EQ(tx.from, w.keys[0].id);
  EXPECT_EQ(tx.nonce, w.nonce_of(w.keys[0].id));
  EXPECT_FALSE(tx.parents.empty());
  ASSERT_EQ(tx.actions.size(), 1u);
  const auto* action = tx.actions[0].get_if<RelicMintAction>();
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(crypto::hex_encode(action->relic_id), relic_hex);
  // std::get throws if the backing is of another kind, so this line checks both that the relic is
  // backed and that one velkin is entombed.
  EXPECT_EQ(std::get<relic_backing::Backed>(action->backing).entombed_velkins, u128{1});
  EXPECT_EQ(action->expiry_at, now + 157'766'400);
  EXPECT_EQ(action->atom_maker, faucet_b58);
  EXPECT_EQ(action->recipient, AccountId::from_b58(wallet).value());
  EXPECT_EQ(action->expiry_payee, ExpiryPayee::Gift);
  EXPECT_FALSE(action->sealed);
  // The node's log filter places the line by its target.
  EXPECT_NE(logged.str().find("info [tesmir_rpc::server] testnet Backed relic minted via engine wallet=" + wallet +
                              " relic_id=" + relic_hex + " tx_id=" + crypto::hex_encode(tx.tx_id.bytes) + "\n"),
            std::string::npos)
      << logged.str();

  // Reads the count through the RPC method, not from the engine, so it shows what a client would
  // see in the store.
  auto minted_count = [&] {
    const json::Value count = *json::parse(read("tesmir_getRelicsMintedCount", "[]"))->find("result");
    return count.find("total_relics_minted")->as_u64();
  };
  // The genesis holds relics of its own: the mint adds exactly one to their count.
  const std::uint64_t minted_before = minted_count();
  // Minting has so far only queued the transaction. Applying it through w.engine writes the relic
  // to the shared store, and the reads that follow depend on that.
  ASSERT_EQ(message_of(engine::apply_transaction(*w.engine, tx)), "ok");
  EXPECT_EQ(minted_count(), minted_before + 1);
  const json::Value relic = *json::parse(read("tesmir_getRelic", "[\"" + relic_hex + "\"]"))->find("result");
  ASSERT_TRUE(relic.is_object());
  EXPECT_EQ(relic.find("holder")->as_string(), wallet);
  EXPECT_EQ(relic.find("backing")->as_string(), "Backed(1)");
  EXPECT_EQ(relic.find("expiry_payee")->as_string(), "Gift");
  EXPECT_EQ(relic.find("tx_id")->as_string(), crypto::hex_encode(tx.tx_id.bytes));
  const json::Value held = *json::parse(read("tesmir_getWalletRelics", "[\"" + wallet + "\"]"))->find("result");
  // Must stop the test when it fails, since the next lines index the first element of the list.
  ASSERT_EQ(held.find("relic_count")->as_u64(), 1u);
  EXPECT_EQ(held.find("relics")->as_array()[0].find("status")->as_string(), "Active");
  EXPECT_EQ(held.find("relics")->as_array()[0].find("dedication")->as_string(), "for the road");

  // The faucet's count has moved: the next id, a minute later, takes it in.
  clock->set(static_cast<std::int64_t>(now) + 60);
  // The applied mint moved the nonce from 0 to 1 and the clock moved 60 seconds, so both of the
  // last fields of the hashed text change.
  EXPECT_EQ(minted(wallet).find("relic_id")->as_string(), b3sum_hex(fmt::format("faucet:{}:{}:1", wallet, now + 60)));
}

TEST_F(RpcGovernanceRelicsMint, TheWindowsAreNodeMemoryAndAFailedSendGivesThemBack) {
  give_faucet_key(w.keys.at(0));
  const std::string a = wallet_of(0x43), b = wallet_of(0x44);
  const std::int64_t t = kGenesisTs + 100;

  pipeline_open = false;
  // A refused send is reported as an internal error and must undo the rate window that the mint
  // had taken.
  EXPECT_EQ(mint(a, "").text, refused_with("transaction queue full", -32603));
  pipeline_open = true;
  minted(a);  // the failed send left no window behind

  struct Case {
    std::int64_t at;
    std::string wallet;
    std::string answer;  // empty: minted
  };
  // The rows run in order and each depends on the mints before it. Wallet b is refused although it
  // has not minted, so a window spans wallets. Refusals do not extend the wait: after the mint at
  // t, the tries at t+10 and t+59 fail and t+60 succeeds. In the last row the clock stands 20
  // seconds before the latest mint, and the wait is held to 60 seconds, not 80.
  const Case cases[] = {
      {t + 10, a, refused_with("Rate limited: try again in 50 seconds")},
      {t + 10, b, refused_with("Rate limited: try again in 50 seconds")},
      {t + 59, b, refused_with("Rate limited: try again in 1 seconds")},
      {t + 60, a, ""},
      {t + 60 + 30, b, refused_with("Rate limited: try again in 30 seconds")},
      {t + 120, b, ""},
      {t + 100, b, refused_with("Rate limited: try again in 60 seconds")},  // a clock set back
  };
  for (const auto& c : cases) {
    clock->set(c.at);
    const CallResponse r = mint(c.wallet, "");
    if (c.answer.empty())
      EXPECT_EQ(r.code, 0) << c.at << " " << r.text;
    else
      EXPECT_EQ(r.text, c.answer) << c.at - t;
  }
  // The mints at t, t+60 and t+120.
  EXPECT_EQ(take_queued().size(), 3u);

  // Nothing of a mint is written to the store beside its transaction.
  auto rows = w.db->scan_prefix_collect(state::Tree::meta,
                                        std::span(reinterpret_cast<const std::uint8_t*>("testnet_last_mint:"), 18));
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(RpcGovernanceRelicsMint, OverlappingCallsMintOnce) {
  give_faucet_key(w.keys.at(0));
  std::vector<CallResponse> answers(8);
  std::vector<std::thread> callers;
  // Eight callers alternate between two wallets, so calls overlap both for one wallet and across
  // wallets. Each thread writes its own slot of a vector that is not resized, so the answers need
  // no lock.
  for (std::size_t i = 0; i < answers.size(); ++i)
    callers.emplace_back([&, i] { answers[i] = mint(wallet_of(static_cast<std::uint8_t>(0x50 + (i % 2))), ""); });
  for (auto& c : callers) c.join();
  std::size_t minted_count = 0;
  for (const auto& a : answers) {
    if (a.code == 0)
      ++minted_count;
    else
      EXPECT_EQ(a.text, refused_with("Rate limited: try again in 60 seconds"));
  }
  EXPECT_EQ(minted_count, 1u);
  EXPECT_EQ(take_queued().size(), 1u) << "never two transactions on one nonce";
}

TEST_F(RpcGovernanceRelicsMint, TheWorkIsWhatTheChainRequires) {
  give_faucet_key(w.keys.at(0));
  // The floor is stored as one raw byte of value 8, not as the digit; the explicit length keeps
  // the view to that byte.
  put_meta(*w.db, "pow_difficulty_floor", std::string_view("\x08", 1));
  // The server's engine must ask for work here, while the configured difficulty is 0. Whatever
  // work the minted transaction carries can then come just from the chain's requirement.
  server->engine->skip_pow_requirement = false;
  server->pow_difficulty = 0;
  const std::uint8_t required = server->engine->required_pow_difficulty(w.tips()).value();
  ASSERT_GE(required, 8);
  minted(w.keys.at(1).id.to_b58());
  auto q = take_queued();
  ASSERT_EQ(q.size(), 1u);
  // This engine has its own switch, and until it is turned off applying would accept a transaction
  // without work, proving nothing about the mint.
  w.engine->skip_pow_requirement = false;
  // What the configured difficulty alone would have mined is refused by admission.
  const Transaction unworked = w.tx(w.keys.at(1), {transfer(w.keys.at(2).id, 1)}, kGenesisTs + 100);
  EXPECT_NE(message_of(engine::apply_transaction(*w.engine, unworked)), "ok");
  EXPECT_EQ(message_of(engine::apply_transaction(*w.engine, q[0])), "ok");
}

// ---- a breaker the governance verbs set, as the verb status reads it

class RpcGovernanceRelicsVerbStatusLive : public ::testing::Test {
 protected:
  GovWorld w;
  std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>();
  MethodRegistry reg = build_registry();
};

TEST_F(RpcGovernanceRelicsVerbStatusLive, AMaturedDisableAndAPendingEnable) {
  // The verb status needs no more than the store, so neither engine nor clock is given to this
  // server.
  server->db = w.db;
  const Timestamp t = w.next();
  ASSERT_EQ(message_of(w.gov_run({verb_disable("Transfer")}, t)), "ok");
  // The disable takes effect 14,400 seconds after it was voted, and the tick lands exactly on that
  // second.
  ASSERT_EQ(message_of(w.tick(t + 14'400)), "ok");
  // The enable is scheduled after the tick and no tick reaches e + 14,400, so it stays pending
  // while the verb is still disabled.
  const Timestamp e = w.next();
  ASSERT_EQ(message_of(w.gov_run({verb_enable("Transfer")}, e)), "ok");

  const std::string text = call_blocking(server, *reg.find("tesmir_getVerbStatus"), "1", R"({"ordinals":[0]})").text;
  auto v = json::parse(text);
  ASSERT_TRUE(v && v->find("result")) << text;
  const json::Value& verb = v->find("result")->find("verbs")->as_array().at(0);
  EXPECT_EQ(verb.find("verb")->as_string(), "Transfer");
  EXPECT_EQ(verb.find("breaker")->as_string(), "disabled");
  EXPECT_FALSE(verb.find("live")->as_bool());
  ASSERT_TRUE(verb.find("pending_enable_at")->is_i64() || verb.find("pending_enable_at")->is_u64()) << text;
  EXPECT_EQ(int_of(*verb.find("pending_enable_at")), e + 14'400);
  // The disable has matured, so its schedule is no longer reported as pending.
  EXPECT_TRUE(verb.find("pending_disable_at")->is_null());
  // A lower bound, because the governance run that followed the tick may have moved the clock
  // further.
  EXPECT_GE(int_of(*v->find("result")->find("committed_clock")), t + 14'400);
}

}  // namespace governance_relics_mint_cases
}  // namespace
}  // namespace tesmir::rpc
