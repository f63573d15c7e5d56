// The two comms records the node builds itself, through the method frame on the development
// genesis: the direct message's payload, record id, owner signature (checked by an independent
// ML-DSA-44 verifier) and transaction; the caller's record paid by the faucet; their refusals;
// the proof of work at the chain's difficulty when it asks more than the node's setting, the
// records admitted and applied; and eight builds at once leaving the server's workers free.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/asio.hpp"
#include "core/json/json.hpp"
#include "core/pow.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "rpc/call.hpp"
#include "rpc/comms_policy.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "rpc/server.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/records/groups/agent_group.hpp"
#include "state/stores/child_chains/child_chain.hpp"
#include "state/stores/groups/group_records.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::rpc {
namespace {
namespace storage_operator_comms {

using engine::testing::DevKey;
using engine::testing::kGenesisTs;
using engine::testing::World;
// The fixture's clock stands still at this moment, so a payload's ts, a record id's last part and
// a transaction's timestamp can be compared exactly with kNow.
constexpr Timestamp kNow = kGenesisTs + 100;

// Shares a genesis account's key pair with the server as its operator or faucet key. The account
// is filled in along with the keys, since the tests expect transactions to come from it.
std::shared_ptr<KeyMaterial> material_of(const DevKey& k) {
  auto key = std::make_shared<KeyMaterial>();
  key->public_key = k.public_key;
  key->secret_key = Bytes(k.secret_key.begin(), k.secret_key.end());
  key->account = k.id;
  return key;
}

// A view, not a copy: the string must outlive the span. The bytes are taken as they stand, so a
// two-byte character such as é counts as two.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ML-DSA-44 verification by @noble/post-quantum (tests/interop/mldsa44.mjs): "true" or
// "false" per request, or nothing (with the reason) when it cannot be run here.
std::optional<std::vector<std::string>> noble_verify(const std::vector<std::string>& requests, std::string& why) {
  // The package directory is looked for first, so that a machine without it gives a reason and
  // nullopt, which the caller turns into a skip and not a failure.
  const std::filesystem::path dir = std::filesystem::path(TESMIR_SOURCE_DIR) / "tests" / "interop";
  if (!std::filesystem::exists(dir / "node_modules" / "@noble" / "post-quantum")) {
    why = "tests/interop/node_modules is missing: run `npm ci` in tests/interop";
    return std::nullopt;
  }
  tesmir::test::TempDir tmp(tesmir::test::kMemoryBacked, "tesmir-comms-noble");
  const auto req = tmp.path / "requests.txt";
  {
    // The inner scope closes the stream, and so flushes it, before node is started to read the
    // file.
    std::ofstream out(req);
    for (const auto& r : requests) out << r << "\n";
  }
  // stderr is folded into stdout because popen reads only the one stream; when node fails, its own
  // message then ends up in `why`.
  const std::string cmd = "node '" + (dir / "mldsa44.mjs").string() + "' '" + req.string() + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string text;
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) text += buf;
  // A popen that gave no pipe counts as -1 and takes the same path as a non-zero exit. pclose also
  // waits for node to end, so it comes after the output has been read through.
  if ((p ? pclose(p) : -1) != 0) {
    why = "node failed: " + text;
    return std::nullopt;
  }
  // One line of output for each request, in request order, which is what lets the caller compare
  // the list by position.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs methods through call_blocking, without sockets. The handlers' transactions end in `queued`
// and are not applied, so chain state stays as it was unless a test applies them itself. No
// operator or faucet key is set here: each test sets those it needs, because which key is present
// decides who signs or whether the call is refused.
class RpcStorageOperatorComms : public ::testing::Test {
 protected:
  // Declared before the server, and so destroyed after it: the server's engine pointer does not
  // own the engine inside this world.
  World w;
  std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>();
  MethodRegistry reg = build_registry();
  // Held by the pipeline callback while it appends. The tests read `queued` without it, once the
  // call has returned.
  std::mutex queued_mutex;
  std::vector<Transaction> queued;
  tesmir::test::TempDir files{tesmir::test::kMemoryBacked, "tesmir-comms"};

  void SetUp() override {
    // op() and faucet() index keys 0 and 1 with no check of their own.
    ASSERT_GE(w.keys.size(), 2u);
    server->db = w.db;
    // The deleter does nothing, since the engine belongs to `w`; an ordinary shared_ptr would
    // delete it a second time.
    server->engine = std::shared_ptr<engine::StateEngine>(&*w.engine, [](engine::StateEngine*) {});
    server->clock = std::make_shared<FixedClock>(kNow);
    // Stands in for the node's queue. Returning true means accepted; a false return is answered
    // "transaction queue full", as a later test shows by swapping this function.
    server->tx_pipeline = [this](Transaction tx) {
      std::lock_guard lock(queued_mutex);
      queued.push_back(std::move(tx));
      return true;
    };
  }
  const DevKey& op() const { return w.keys[0]; }
  const DevKey& faucet() const { return w.keys[1]; }
  // Uses EXPECT and an empty answer for an unknown method because ASSERT cannot be used in a
  // function that returns a value. The request id is fixed at 1, which result() and error() also
  // write into the text they expect.
  CallResponse call(std::string_view method, std::string_view params) {
    const RegisteredMethod* m = reg.find(method);
    EXPECT_NE(m, nullptr) << method;
    if (!m) return {};
    return call_blocking(server, *m, "1", params);
  }
  // Wraps the argument in a one-element array, the form the method takes: "5" is sent as [5]. A
  // test of another params shape has to go through call().
  std::string send(std::string_view params_object) {
    return call("tesmir_sendOperatorComms", "[" + std::string(params_object) + "]").text;
  }
  std::string submit(std::string_view params_object) {
    return call("tesmir_submitCommsRecord", "[" + std::string(params_object) + "]").text;
  }
  // The whole answer is compared as text, so the caller must write the members in the order the
  // server does.
  static std::string result(std::string_view json_text) {
    return R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(json_text) + "}";
  }
  // The message goes through the JSON encoder so that characters needing an escape match the
  // server's text.
  static std::string error(int code, std::string_view message) {
    return R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
           json::encode(std::string(message)) + "}}";
  }
  // Expects the first action to be a ChildChainRecord; the pointer is not checked. The reference
  // points into `tx`, so for an element of `queued` it dies with queued.clear(), and may die when
  // another transaction is appended.
  const ChildChainRecord& record_of(const Transaction& tx) { return *tx.actions.at(0).get_if<ChildChainRecord>(); }
  // The comms namespace is written by the members of its group: both keys are made members,
  // as governance would.
  void seed_comms_group() {
    records::GroupRecord g;
    g.group_id = *crypto::hex_decode_array<32>("103f09cce41a8dd51d1d21d94a9245039193fe50f4c420eca9f7d66af532e299");
    g.owner_pubkey = op().public_key;
    g.members = {op().public_key, faucet().public_key};
    // The count is stored beside the list and has to be kept equal to its size by hand.
    g.member_count = 2;
    g.spend_threshold = g.admin_threshold = 1;
    // The write is made inside a begin and commit pair. A failed ASSERT here leaves only this
    // helper; the calling test goes on.
    ASSERT_TRUE(w.db->begin_atomic());
    ASSERT_TRUE(state::put_group(*w.db, g));
    ASSERT_TRUE(w.db->commit_atomic());
  }
};

// Rebuilds the payload by hand and then checks what is derived from it: record id, hash,
// transaction id, answer and both signatures.
TEST_F(RpcStorageOperatorComms, TheDirectMessageIsTheSignedDocumentInItsRecord) {
  server->operator_key = material_of(op());
  // The é is sent as a JSON escape but expected below as plain UTF-8, with the members in sorted
  // order: the payload is a newly written document, not a copy of the request's bytes.
  const auto answer = call("tesmir_sendOperatorComms", R"([{"to":"peer-1","body":"hello \u00e9"}])");
  ASSERT_EQ(answer.code, 0) << answer.text;
  ASSERT_EQ(queued.size(), 1u);
  const Transaction& tx = queued[0];
  const ChildChainRecord& rec = record_of(tx);
  const std::string from = op().id.to_b58();
  const std::string payload = R"({"body":"hello é","from":")" + from + R"(","to":"peer-1","ts":)" +
                              std::to_string(kNow) + R"(,"type":"operator_dm"})";
  EXPECT_EQ(rec.namespace_, "comms");
  EXPECT_EQ(rec.payload, payload);
  EXPECT_EQ(rec.record_id, "comms:dm:" + from + ":peer-1:" + std::to_string(kNow));
  EXPECT_EQ(rec.payload_hash, crypto::blake3(bytes_of(payload)));
  EXPECT_FALSE(rec.previous_record_id);
  EXPECT_EQ(tx.timestamp, kNow);
  EXPECT_EQ(tx.from, op().id);
  // The transaction was only queued, so the account's nonce in state is still the one the build
  // used.
  EXPECT_EQ(tx.nonce, w.nonce_of(op().id));
  EXPECT_EQ(tx.sender_public_key, op().public_key);
  EXPECT_EQ(tx.tx_id.bytes, crypto::blake3(tx.body_bytes()));
  EXPECT_EQ(answer.text, result(R"({"from":")" + from + R"(","ok":true,"record_id":")" + rec.record_id +
                                R"(","to":"peer-1","tx_id":")" + crypto::hex_encode(tx.tx_id.bytes) + R"("})"));
  // The transaction's own signature binds the chain domain and the body.
  EXPECT_TRUE(crypto::mldsa44::verify(op().public_key, tx.sighash(w.engine->genesis_params_root_or_zero()),
                                      tx.signatures.at(0).signature));

  // The owner signature is ML-DSA-44 over the payload bytes, as an independent verifier reads it.
  const std::string pk = crypto::hex_encode(op().public_key), sig = crypto::hex_encode(rec.owner_signature);
  // Index 3 is the "o" of "body" in {"body":..., so the text becomes {"bBdy":... with its length
  // unchanged. One differing byte must be enough to turn the verdict to false.
  std::string tampered = payload;
  tampered[3] = 'B';
  std::string why;
  auto verdicts = noble_verify({"verify " + pk + " " + crypto::hex_encode(bytes_of(payload)) + " " + sig + " -",
                                "verify " + pk + " " + crypto::hex_encode(bytes_of(tampered)) + " " + sig + " -"},
                               why);
  // Placed last on purpose of order: the checks above have already run, and a failure among them
  // still fails the test.
  if (!verdicts) GTEST_SKIP() << why;
  EXPECT_EQ(*verdicts, (std::vector<std::string>{"true", "false"}));
}

// Walks the refusals from the message's members out to the policy, token, keys, account and
// pipeline. Server settings changed on the way carry over into the steps after them, so the order
// matters.
TEST_F(RpcStorageOperatorComms, MessageMembersAndTheirRefusals) {
  server->operator_key = material_of(op());
  std::string four_byte_chars;
  // 1000 characters of 4 bytes make 4000 bytes, exactly the limit, so this body is sent and must
  // come back whole.
  for (int i = 0; i < 1000; ++i) four_byte_chars += "\xF0\x9D\x84\x9E";  // U+1D11E, four bytes in UTF-8
  struct Case {
    const char* name;
    std::string params;
    std::string refusal;  // empty: sent
    std::string body;     // the payload's body when sent
  };
  // Presence and type decide, not content: an empty string is accepted for both members, while a
  // body of 5 is refused even though a usable message stands beside it. Params of 5 lack both
  // members and are told about the recipient, so that check comes first.
  const std::vector<Case> cases = {
      {"4000 bytes", R"({"to":"a","body":")" + std::string(4000, 'x') + "\"}", "", std::string(4000, 'x')},
      {"4001 bytes", R"({"to":"a","body":")" + std::string(4001, 'x') + "\"}",
       error(-32602, "body too long (max 4000 bytes)"), ""},
      {"1000 four-byte characters", R"({"to":"a","body":")" + four_byte_chars + "\"}", "", four_byte_chars},
      {"message stands in for an absent body", R"({"to":"a","message":"m"})", "", "m"},
      {"a body that is not text", R"({"to":"a","body":5,"message":"m"})", error(-32602, "missing body"), ""},
      {"no body at all", R"({"to":"a"})", error(-32602, "missing body"), ""},
      {"no recipient", R"({"body":"b"})", error(-32602, "missing to (recipient account or peer_id)"), ""},
      {"a recipient that is not text", R"({"to":7,"body":"b"})", error(-32602, "missing to (recipient account or peer_id)"), ""},
      {"params that are not an object", "5", error(-32602, "missing to (recipient account or peer_id)"), ""},
      {"empty recipient and message", R"({"to":"","body":""})", "", ""},
  };
  // The case with the empty recipient has to stay last: its transaction is left in `queued` and
  // its record id is read after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queued.clear();
    const std::string a = send(c.params);
    if (!c.refusal.empty()) {
      EXPECT_EQ(a, c.refusal);
      EXPECT_TRUE(queued.empty());
      continue;
    }
    // ASSERT, because the next lines index queued[0]. It ends the whole test, not just this case.
    ASSERT_EQ(queued.size(), 1u) << a;
    // The body is compared after parsing, so the check does not depend on how the payload escapes
    // it.
    auto doc = json::parse(record_of(queued[0]).payload);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->find("body")->as_string(), c.body);
  }
  // The empty recipient leaves the record id's middle empty.
  EXPECT_EQ(record_of(queued.at(0)).record_id, "comms:dm:" + op().id.to_b58() + "::" + std::to_string(kNow));

  // The frame wants the one `params` member.
  const auto bare = call("tesmir_sendOperatorComms", R"({"to":"a","body":"b"})");
  EXPECT_EQ(bare.code, -32602);
  EXPECT_NE(bare.text.find("missing field `params`"), std::string::npos) << bare.text;

  // A recipient blocked in the policy file, in exactly that spelling.
  const auto policy = files.path / "comms_policy.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the policy is built from its path.
  std::ofstream(policy) << R"({"flags":{},"blocked":["Alice"],"trusted":[]})";
  server->comms_policy = CommsPolicy{policy, {}};
  queued.clear();
  EXPECT_EQ(send(R"({"to":"Alice","body":"b"})"), error(-32000, "recipient is blocked locally"));
  EXPECT_TRUE(queued.empty());
  EXPECT_NE(send(R"({"to":"alice","body":"b"})").find("\"result\""), std::string::npos);

  // The token guards the method, then the keys.
  server->auth_token = "tok";
  EXPECT_EQ(send(R"({"to":"a","body":"b"})"), error(-32000, "Unauthorized: invalid or missing auth_token"));
  // The token travels inside the message object, next to `to` and `body`.
  EXPECT_NE(send(R"({"to":"a","body":"b","auth_token":"tok"})").find("\"result\""), std::string::npos);
  server->auth_token.reset();
  // This test sets no faucet key, so with the operator key gone there is no key left to sign with.
  server->operator_key.reset();
  EXPECT_EQ(send(R"({"to":"a","body":"b"})"),
            error(-32000, "operator keyfile not configured (set --operator-keyfile or TESMIR_FAUCET_KEYFILE)"));

  // A key whose account the state does not hold, a missing pipeline, a full queue.
  std::array<std::uint8_t, 32> seed{};
  // A fixed seed gives the same key pair on every run.
  seed.fill(0x42);
  auto stranger = crypto::mldsa44::keygen(seed);
  ASSERT_TRUE(stranger);
  auto k = std::make_shared<KeyMaterial>();
  k->public_key = Bytes(stranger->public_key.begin(), stranger->public_key.end());
  k->secret_key = Bytes(stranger->secret_key.begin(), stranger->secret_key.end());
  server->operator_key = k;
  EXPECT_EQ(send(R"({"to":"a","body":"b"})"), error(-32000, "operator account not found on chain"));
  server->operator_key = material_of(op());
  // Kept so that the recording pipeline can be put back after the two failing ones.
  auto pipeline = server->tx_pipeline;
  // An empty function is told apart from one that returns false: the first is answered as not
  // connected, the second as a full queue, both under code -32603.
  server->tx_pipeline = nullptr;
  EXPECT_EQ(send(R"({"to":"a","body":"b"})"), error(-32603, "node tx pipeline not connected"));
  server->tx_pipeline = [](Transaction) { return false; };
  EXPECT_EQ(send(R"({"to":"a","body":"b"})"), error(-32603, "transaction queue full"));
  server->tx_pipeline = pipeline;
}

// Sends once with the faucet key alone and once with both keys set, and reads the signer from the
// transaction and from the log.
TEST_F(RpcStorageOperatorComms, WithoutAnOperatorKeyTheFaucetSignsAndTheLogSaysSo) {
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  // The default logger is shared by the whole process, and the sink writes into the local `log`.
  spdlog::default_logger()->sinks().push_back(sink);
  server->faucet_key = material_of(faucet());
  const std::string a = send(R"({"to":"b","body":"c"})");
  // The faucet key stays set, so this second send shows that the operator key wins when both are
  // there.
  server->operator_key = material_of(op());
  send(R"({"to":"b","body":"c"})");
  // The sink is taken out before the first ASSERT, which could otherwise return early and leave
  // the logger writing to a stream that no longer exists.
  auto& sinks = spdlog::default_logger()->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());

  ASSERT_EQ(queued.size(), 2u) << a;
  EXPECT_EQ(queued[0].from, faucet().id);
  EXPECT_NE(a.find(R"({"from":")" + faucet().id.to_b58() + "\""), std::string::npos) << a;
  EXPECT_NE(log.str().find("operator comms signed by the faucet key (no operator key loaded) account=" +
                           faucet().id.to_b58()),
            std::string::npos)
      << log.str();
  EXPECT_NE(log.str().find("operator comms signed by the operator key account=" + op().id.to_b58()), std::string::npos);
  EXPECT_EQ(queued[1].from, op().id);
}

TEST_F(RpcStorageOperatorComms, TheCallersRecordPaidByTheFaucet) {
  server->operator_key = material_of(op());
  // The operator key set above does not pay for this method; the next line shows the same key
  // being enough for a direct message.
  EXPECT_EQ(submit(R"({"record_id":"r1","payload":"p"})"), error(-32000, "Faucet not configured: set TESMIR_FAUCET_KEYFILE"));
  EXPECT_NE(send(R"({"to":"a","body":"b"})").find("\"result\""), std::string::npos);
  queued.clear();

  server->faucet_key = material_of(faucet());
  // Unsorted members and a space after the comma: the caller's payload must be kept byte for byte,
  // where the direct message's document is written by the node.
  const std::string payload = R"({"any":"thing", "not":"sorted"})";
  const std::string a = submit(R"({"record_id":"r1","payload":)" + json::encode(payload) + R"(,"previous_record_id":7})");
  ASSERT_EQ(queued.size(), 1u) << a;
  const Transaction& tx = queued[0];
  const ChildChainRecord& rec = record_of(tx);
  EXPECT_EQ(rec.payload, payload);
  EXPECT_EQ(rec.payload_hash, crypto::blake3(bytes_of(payload)));
  // Nobody signs the payload here. The faucet pays for the transaction but does not vouch for the
  // record as its owner.
  EXPECT_TRUE(rec.owner_signature.empty());
  EXPECT_FALSE(rec.previous_record_id);  // a number is no previous record
  EXPECT_EQ(tx.from, faucet().id);
  EXPECT_EQ(tx.timestamp, kNow);
  EXPECT_EQ(a, result(R"({"namespace":"comms","payload_hash":")" + crypto::hex_encode(crypto::blake3(bytes_of(payload))) +
                      R"(","record_id":"r1","tx_id":")" + crypto::hex_encode(tx.tx_id.bytes) + R"("})"));
  // Ends the life of `tx` and `rec`, which refer into the vector.
  queued.clear();
  submit(R"({"record_id":"r2","payload":"p","previous_record_id":"r1"})");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(record_of(queued[0]).previous_record_id, std::optional<std::string>("r1"));

  // One message covers a record_id of the wrong type, an empty payload, an absent record_id and
  // params that are no object. Unlike a direct message's body, an empty payload is refused.
  const std::string missing = error(-32602, "Missing required fields: record_id, payload");
  EXPECT_EQ(submit(R"({"record_id":5,"payload":"p"})"), missing);
  EXPECT_EQ(submit(R"({"record_id":"r","payload":""})"), missing);
  EXPECT_EQ(submit(R"({"payload":"p"})"), missing);
  EXPECT_EQ(submit("null"), missing);
}

// The node's own setting is below what the chain asks of these parents: both records are
// mined at the chain's difficulty, and admitted and applied.
TEST_F(RpcStorageOperatorComms, TheChainsDifficultyRulesAndTheRecordsApply) {
  // Needed before the records are applied, as the namespace accepts writes from its group's
  // members.
  seed_comms_group();
  w.engine->skip_pow_requirement = false;
  server->pow_difficulty = 1;
  const std::uint8_t required = w.engine->required_pow_difficulty(w.tips()).value();
  // Without this gap the test would prove nothing: a build mined at the node's own setting of 1
  // could pass as well.
  ASSERT_GT(required, server->pow_difficulty);
  server->operator_key = material_of(op());
  server->faucet_key = material_of(faucet());
  // Both records are built before either is applied. They come from different accounts, operator
  // and faucet, so applying the first does not use up the second one's nonce.
  const std::string sent = send(R"({"to":"peer-9","body":"status ok"})");
  const std::string posted = submit(R"({"record_id":"notice-1","payload":"{\"k\":1}"})");
  ASSERT_EQ(queued.size(), 2u) << sent << posted;
  for (const Transaction& tx : queued) {
    SCOPED_TRACE(record_of(tx).record_id);
    // The work is checked over the same body bytes that the transaction id is hashed from, at the
    // difficulty read before the builds.
    EXPECT_TRUE(verify_pow(tx.body_bytes(), tx.pow_witness.nonce_u64(), required));
    auto applied = engine::apply_transaction(*w.engine, tx);
    ASSERT_TRUE(applied) << applied.error().message();
    auto stored = state::get_child_record(*w.db, "comms", record_of(tx).record_id);
    // Two questions in one: whether the lookup succeeded, and whether it found a record.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->payload, record_of(tx).payload);
    EXPECT_EQ((*stored)->dag_vertex_id, crypto::hex_encode(tx.tx_id.bytes));
  }
}

// One HTTP POST on its own connection; the whole answer.
std::string http_post(std::uint16_t port, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // An empty answer stands for no connection; the callers' searches then find nothing and fail
  // with that text.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  // Connection: close matters to the loop below, which reads until the server closes its end.
  const std::string req = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: close\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  // There is no timeout, so a client whose build is held in the queue waits here until the test
  // lets it go.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return in;
}

// Eight builds at once, at the chain's difficulty, each held in the queue once mined: every
// thread of the blocking pool is taken, and a read on the workers still answers.
TEST_F(RpcStorageOperatorComms, EightBuildsAtOnceLeaveTheWorkersFree) {
  w.engine->skip_pow_requirement = false;
  server->operator_key = material_of(op());
  // Guards `held` and `release`, which the pipeline on the pool's threads shares with the test's
  // own thread.
  std::mutex m;
  std::condition_variable cv;
  int held = 0;
  bool release = false;
  // Counts itself in, wakes the test, then keeps its thread until `release` is set. The wait gives
  // up the mutex, so other builds can come in and be counted meanwhile.
  server->tx_pipeline = [&](Transaction) {
    std::unique_lock lock(m);
    ++held;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return true;
  };
  asio::io_context workers, blocking;
  // The guards keep run() from returning while a context has nothing to do, as at the start,
  // before any request has come.
  auto gw = asio::make_work_guard(workers);
  auto gb = asio::make_work_guard(blocking);
  std::vector<std::thread> pool;
  for (int i = 0; i < 2; ++i) pool.emplace_back([&] { workers.run(); });
  // Four threads for eight builds: four can be held at once and the other four must wait for a
  // thread.
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { blocking.run(); });
  // Port 0 lets the system choose a free port, which is read back once the server is started.
  auto http = HttpServer::bind(workers, blocking, "127.0.0.1", 0);
  ASSERT_TRUE(http);
  (*http)->start(server, std::make_shared<const MethodRegistry>(build_registry()));
  const std::uint16_t port = (*http)->port();

  // Sized before the clients start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> answers(8);
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&, i] {
      answers[i] = http_post(port, R"({"jsonrpc":"2.0","id":1,"method":"tesmir_sendOperatorComms","params":[{"to":"p)" +
                                       std::to_string(i) + R"(","body":"b"}]})");
    });
  {
    std::unique_lock lock(m);
    // The wait is long because four proofs of work have to be mined first, but it is bounded.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(5), [&] { return held == 4; })) << held;
  }
  // Sent while all four blocking threads are held. `release` is set only after this returns, so a
  // read that needed one of those threads would never be answered.
  const std::string read = http_post(port, R"({"jsonrpc":"2.0","id":1,"method":"tesmir_getAccount","params":[")" +
                                               op().id.to_b58() + R"("]})");
  {
    std::lock_guard lock(m);
    // Still 4 after the read: the other four builds have not run on the workers or anywhere else.
    EXPECT_EQ(held, 4) << "a build ran outside the blocking pool";
    // Set under the mutex, so a build cannot check the flag, miss the change and then sleep
    // through the notification.
    release = true;
  }
  cv.notify_all();
  // Joined before `answers` is read. The four builds that had been waiting find `release` already
  // set and pass straight through, taking `held` from 4 to 8.
  for (auto& c : clients) c.join();
  EXPECT_NE(read.find(R"("result":{"account_id":")" + op().id.to_b58()), std::string::npos) << read;
  for (const std::string& a : answers) EXPECT_NE(a.find(R"("result":{"from":")"), std::string::npos) << a;
  EXPECT_EQ(held, 8);

  (*http)->stop();
  // The work guards are still alive, so the threads would not leave run() by themselves; stopping
  // both contexts is what lets the joins below finish.
  workers.stop();
  blocking.stop();
  for (auto& t : pool) t.join();
}

}  // namespace storage_operator_comms
}  // namespace
}  // namespace tesmir::rpc
