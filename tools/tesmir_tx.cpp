// tesmir-tx: the wallet side of a transfer, with the node's own encoder and signer, for the
// development tools (tools/send-transfer, scripts/dev-node.sh). It talks to no node itself.
//
//   tesmir-tx account KEY_FILE
//       the account id (Base58) of an ML-DSA-44 key file
//   tesmir-tx transfer --key KEY_FILE --to ACCOUNT --amount VELKINS --nonce N --timestamp UNIX
//                      --parents HEX[,HEX...] --difficulty BITS [--chain-domain HEX]
//       one signed transfer, mined to the difficulty, as one JSON line: tx_id, from, hex
//   tesmir-tx frontier DATA_DIR
//       the newest DAG tip's timestamp in the data directory of a stopped node (the sealed
//       genesis timestamp for a directory that holds nothing yet)
//
// A key file is JSON with hexadecimal `public_key` and `secret_key`. The secret is read, used
// for one signature and wiped; it is never printed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/int128.hpp"
#include "core/json/value.hpp"
#include "core/pow.hpp"
#include "core/signatures.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "crypto/secret.hpp"
#include "dag/vertex.hpp"
#include "genesis/manifest.hpp"
#include "genesis/params.hpp"
#include "node/startup.hpp"
#include "state/db.hpp"

namespace {

using namespace tesmir;

// Work the search is allowed to take on: each bit doubles it, and 32 is the most any chain asks.
constexpr unsigned kMaxDifficulty = 32;

[[noreturn]] void fail(const std::string& why, int status = 1) {
  std::fprintf(stderr, "tesmir-tx: %s\n", why.c_str());
  std::exit(status);
}

[[noreturn]] void usage() {
  std::fputs(
      "usage: tesmir-tx account KEY_FILE\n"
      "       tesmir-tx transfer --key KEY_FILE --to ACCOUNT --amount VELKINS --nonce N --timestamp UNIX\n"
      "                          --parents HEX[,HEX...] --difficulty BITS [--chain-domain HEX]\n"
      "       tesmir-tx frontier DATA_DIR\n",
      stderr);
  std::exit(2);
}

struct KeyFile {
  Bytes public_key;
  crypto::SecretBytes secret_key;
  AccountId account;
};

KeyFile read_key_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read key file " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  auto v = json::parse(text.str());
  if (!v || !v->is_object()) fail("key file " + path.string() + " is not a JSON object");
  const json::Value* pk = v->find("public_key");
  const json::Value* sk = v->find("secret_key");
  if (!pk || !sk || !pk->is_string() || !sk->is_string())
    fail("key file " + path.string() + " needs hexadecimal public_key and secret_key");
  auto pub = crypto::hex_decode(pk->as_string());
  auto sec = crypto::hex_decode(sk->as_string());
  if (!pub || pub->size() != crypto::mldsa44::kPublicKeyBytes || !sec ||
      sec->size() != crypto::mldsa44::kSecretKeyBytes) {
    if (sec) crypto::secure_zero(*sec);
    fail("key file " + path.string() + " does not hold an ML-DSA-44 key pair");
  }
  KeyFile k{*pub, crypto::SecretBytes(*sec), AccountId{crypto::blake3(*pub)}};
  crypto::secure_zero(*sec);
  return k;
}

// --name value pairs; every option is required once unless listed as optional.
std::map<std::string, std::string> options(int argc, char** argv, int first, const std::vector<std::string>& names) {
  std::map<std::string, std::string> out;
  for (int i = first; i < argc; i += 2) {
    std::string name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) usage();
    name.erase(0, 2);
    if (std::find(names.begin(), names.end(), name) == names.end()) fail("unknown option --" + name, 2);
    if (!out.emplace(name, argv[i + 1]).second) fail("--" + name + " given twice", 2);
  }
  return out;
}

const std::string& required(const std::map<std::string, std::string>& o, const std::string& name) {
  auto it = o.find(name);
  if (it == o.end()) fail("--" + name + " is required", 2);
  return it->second;
}

template <class T>
T number(const std::string& text, const std::string& name) {
  auto v = parse_u128(text);
  if (!v || *v > static_cast<u128>(std::numeric_limits<T>::max())) fail("--" + name + " must be a whole number", 2);
  return static_cast<T>(*v);
}

Bytes32 bytes32(const std::string& hex, const std::string& what) {
  auto b = crypto::hex_decode_array<32>(hex);
  if (!b) fail(what + " must be 64 hexadecimal characters: " + hex, 2);
  Bytes32 out;
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

int account(int argc, char** argv) {
  if (argc != 3) usage();
  std::puts(read_key_file(argv[2]).account.to_b58().c_str());
  return 0;
}

int transfer(int argc, char** argv) {
  const auto o = options(argc, argv, 2,
                         {"key", "to", "amount", "nonce", "timestamp", "parents", "difficulty", "chain-domain"});
  KeyFile key = read_key_file(required(o, "key"));
  auto to = AccountId::from_b58(required(o, "to"));
  if (!to) fail("--to is not a Base58 account id: " + required(o, "to"), 2);
  auto amount = parse_u128(required(o, "amount"));
  if (!amount || *amount == 0) fail("--amount must be a whole number of velkins above 0", 2);
  const unsigned difficulty = number<std::uint8_t>(required(o, "difficulty"), "difficulty");
  if (difficulty > kMaxDifficulty) fail(fmt::format("--difficulty above {} would take too long to mine", kMaxDifficulty), 2);

  Transaction tx;
  tx.timestamp = static_cast<Timestamp>(number<std::int64_t>(required(o, "timestamp"), "timestamp"));
  tx.nonce = number<Nonce>(required(o, "nonce"), "nonce");
  tx.from = key.account;
  std::string parents = required(o, "parents");
  for (std::size_t start = 0; start <= parents.size();) {
    const std::size_t comma = std::min(parents.find(',', start), parents.size());
    tx.parents.push_back(TxId{bytes32(parents.substr(start, comma - start), "a parent id")});
    start = comma + 1;
  }
  Transfer t;
  t.to = *to;
  t.amount = *amount;
  tx.actions = {Action(std::move(t))};

  // The work covers the body only: it is searched before the id and the signature exist.
  tx.pow_witness = PowWitness::blake3_nonce(find_pow_nonce(tx.body_bytes(), static_cast<std::uint8_t>(difficulty)));
  tx.tx_id = tx.compute_tx_id();
  auto domain_it = o.find("chain-domain");
  const Bytes32 domain = bytes32(domain_it != o.end() ? domain_it->second
                                                       : std::string(genesis::SEALED_GENESIS_PARAMS_ROOT_HEX),
                                 "--chain-domain");
  auto sig = crypto::mldsa44::sign(key.secret_key.span(), tx.sighash(domain));
  if (!sig) fail("signing failed: the key file's secret key is malformed");
  tx.signatures = {TaggedSignature{SIG_SCHEME_ML_DSA_44, key.public_key, Bytes(sig->begin(), sig->end())}};

  std::printf("{\"tx_id\":\"%s\",\"from\":\"%s\",\"hex\":\"%s\"}\n", crypto::hex_encode(tx.tx_id.bytes).c_str(),
              key.account.to_b58().c_str(), crypto::hex_encode(encode_transaction_wire(tx)).c_str());
  return 0;
}

int frontier(int argc, char** argv) {
  if (argc != 3) usage();
  const std::filesystem::path dir = argv[2];
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec) || std::filesystem::is_empty(dir, ec)) {
    std::printf("%lld\n", static_cast<long long>(genesis::SEALED_GENESIS_EPOCH));
    return 0;
  }
  auto db = state::StateDb::open(dir);
  if (!db) {
    if (auto holder = node::data_dir_holder(dir)) fail(node::held_data_dir_text(dir, *holder));
    fail("opening state database: " + db.error().message());
  }
  auto tips = (*db)->get_dag_tips();
  if (!tips) fail("reading the DAG tips: " + tips.error().message());
  std::optional<Timestamp> newest;
  for (const TxId& tip : *tips) {
    auto v = (*db)->get_vertex(tip);
    if (!v) fail("reading a DAG tip: " + v.error().message());
    if (*v && (!newest || (*v)->transaction.timestamp > *newest)) newest = (*v)->transaction.timestamp;
  }
  std::printf("%lld\n", static_cast<long long>(newest.value_or(genesis::SEALED_GENESIS_EPOCH)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  const std::string command = argv[1];
  if (command == "account") return account(argc, argv);
  if (command == "transfer") return transfer(argc, argv);
  if (command == "frontier") return frontier(argc, argv);
  usage();
}
