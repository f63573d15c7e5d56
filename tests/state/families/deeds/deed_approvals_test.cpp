// Deed approvals over real ML-DSA-44 keys: who may approve, how many signatures an approval
// carries, which authorities can act as a party, what the signatures must cover, and the
// single use of an approved command. One approval is made by an independent signer.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "core/transaction.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "state/families/deeds/deeds_world.hpp"
#include "state/records/groups/agent_group.hpp"
#include "state/stores/groups/group_records.hpp"

namespace tesmir::engine::testing::deedworld {
namespace {
namespace deed_approval_cases {

namespace mldsa = crypto::mldsa44;

mldsa::KeyPair key_of(std::uint8_t seed_byte) {
  std::array<std::uint8_t, mldsa::kSeedBytes> seed{};
  seed.fill(seed_byte);
  auto k = mldsa::keygen(seed);
  if (!k) {
    ADD_FAILURE() << "keygen refused seed byte " << int{seed_byte};
    return {};
  }
  return *k;
}
Bytes pk_bytes(const mldsa::KeyPair& k) { return Bytes(k.public_key.begin(), k.public_key.end()); }
TaggedSignature signed_by(const mldsa::KeyPair& k, const Bytes32& digest) {
  auto sig = mldsa::sign(k.secret_key, digest);
  if (!sig) {
    ADD_FAILURE() << "signing failed";
    return TaggedSignature{1, pk_bytes(k), {}};
  }
  return TaggedSignature{1, pk_bytes(k), Bytes(sig->begin(), sig->end())};
}

struct M4EngineApprovals : M4World {
  const Bytes32 deed = filled32(0xD1);
  AccountId executor, watcher, attestor;
  mldsa::KeyPair exec_key = key_of(1), watch_key = key_of(2), attest_key = key_of(3);
  std::vector<mldsa::KeyPair> many;  // sixteen more keys

  void SetUp() override {
    M4World::SetUp();
    executor = intent.terms.executor;
    watcher = intent.terms.watcher;
    attestor = intent.terms.attestors[0];
    party(executor, pk_bytes(exec_key));
    party(watcher, pk_bytes(watch_key));
    party(attestor, pk_bytes(attest_key));
    for (std::uint8_t i = 0; i < 17; ++i) many.push_back(key_of(static_cast<std::uint8_t>(0x40 + i)));
  }
  void party(const AccountId& id, Bytes key) {
    records::Account a = account(0x31);
    a.account_id = id;
    a.auth_policy = auth_policy::SingleSig{std::move(key)};
    store(a);
  }
  records::StrategyCommandV2 intent_command(std::vector<records::DeedApproval> approvals) const {
    ov::Intent op;
    op.slot = 7;
    op.amount_denom = 5'000;
    op.approvals = std::move(approvals);
    return command(deed, std::move(op));
  }
  Bytes32 digest() const {
    auto d = deeds::deed_approval_digest(chain, intent_command({}));
    if (!d) {
      ADD_FAILURE() << d.error();
      return {};
    }
    return *d;
  }
  records::DeedApproval single(const AccountId& who, const mldsa::KeyPair& k) const {
    return records::DeedApproval{who, AuthScheme{auth_scheme::SingleSig{}}, {signed_by(k, digest())}};
  }
  Transaction tx() const {
    Transaction t;
    t.from = grantor.account_id;
    t.tx_id = TxId{filled32(0x7A)};
    t.actions = {strategy(intent_command({}))};
    return t;
  }
  Result<deeds::ApprovalCheck> check(const records::StrategyCommandV2& c, bool with_attestors = false,
                                  const Transaction* t = nullptr) const {
    std::vector<AccountId> eligible = {executor, watcher};
    if (with_attestors) eligible.push_back(attestor);
    const Transaction own = tx();
    return deeds::check_m4_deed_approval(*db, t ? *t : own, chain, c, eligible);
  }
  std::string verdict(const records::StrategyCommandV2& c, bool with_attestors = false) const {
    auto r = check(c, with_attestors);
    if (!r) return r.error().message();
    std::string out;
    for (const AccountId& s : r->signers) out += (out.empty() ? "" : ",") + std::to_string(s.bytes[0]);
    return out;
  }
};

TEST_F(M4EngineApprovals, ApproversAndTheirSignatures) {
  const std::string sender = std::to_string(grantor.account_id.bytes[0]);
  const records::DeedApproval e = single(executor, exec_key);
  const records::DeedApproval w = single(watcher, watch_key);
  records::DeedApproval none = e;
  none.signatures.clear();
  records::DeedApproval seventeen = e;
  seventeen.signatures.assign(17, e.signatures[0]);
  records::DeedApproval composite = e;
  composite.signatures[0].scheme = 2;
  records::DeedApproval by_sender = e;
  by_sender.account = grantor.account_id;
  struct Case {
    const char* name;
    std::vector<records::DeedApproval> approvals;
    std::string want;
    bool attestors = false;
  };
  const Case cases[] = {
      {"no approvals", {}, sender},
      {"executor and watcher", {e, w}, sender + ",49,50"},
      {"reordered", {w, e}, sender + ",50,49"},
      {"five", {e, w, e, w, e}, "native reference M4: at most 4 approvals"},
      {"by the sender", {by_sender}, "native reference M4: an approval by an account that is not one of the deed's parties"},
      {"twice by one account", {e, e}, "native reference M4: an approval repeats a signer"},
      {"an attestor on an Intent", {single(attestor, attest_key)},
       "native reference M4: an approval by an account that is not one of the deed's parties"},
      {"an attestor on a receipt", {single(attestor, attest_key)}, sender + ",65", true},
      {"no signature", {none}, "native reference M4: an approval carries 1..=16 signatures"},
      {"seventeen signatures", {seventeen}, "native reference M4: an approval carries 1..=16 signatures"},
      {"a composite signature", {composite}, "native reference M4: an approval's signatures are ML-DSA scheme 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(intent_command(c.approvals), c.attestors), c.want) << c.name;

  // An approver that is also eligible but signs as the sender repeats the sender.
  Transaction from_executor = tx();
  from_executor.from = executor;
  auto r = check(intent_command({e}), false, &from_executor);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "native reference M4: an approval repeats a signer");

  // The signatures cover the digest of this chain and the command without its approvals.
  const records::StrategyCommandV2 full = intent_command({e});
  auto full_bytes = records::encode_strategy_command_v2(full);
  ASSERT_TRUE(full_bytes) << full_bytes.error().detail;
  crypto::Blake3Hasher h;
  const std::uint8_t zero[1] = {0};
  h.update("tesmir-m4-deed-approval-v1").update(zero).update(chain).update(*full_bytes);
  records::DeedApproval over_full{executor, AuthScheme{auth_scheme::SingleSig{}}, {signed_by(exec_key, h.finalize())}};
  EXPECT_EQ(verdict(intent_command({over_full})), "invalid signature");
  auto other_digest = deeds::deed_approval_digest(filled32(0xC2), intent_command({}));
  ASSERT_TRUE(other_digest) << other_digest.error();
  const Bytes32 elsewhere = *other_digest;
  records::DeedApproval other_chain{executor, AuthScheme{auth_scheme::SingleSig{}}, {signed_by(exec_key, elsewhere)}};
  EXPECT_EQ(verdict(intent_command({other_chain})), "invalid signature");
  EXPECT_NE(elsewhere, digest());
}

TEST_F(M4EngineApprovals, PartyAuthorities) {
  // The executor's account takes each authority in turn.
  auto exec_row = load(executor);
  ASSERT_TRUE(exec_row);
  records::Account exec = *exec_row;
  std::vector<Bytes> keys;
  for (std::size_t i = 0; i < 16; ++i) keys.push_back(pk_bytes(many[i]));
  records::DeedApproval sixteen{executor, AuthScheme{auth_scheme::MultiSig{16, 16}}, {}};
  for (std::size_t i = 0; i < 16; ++i) sixteen.signatures.push_back(signed_by(many[i], digest()));
  const records::DeedApproval one = single(executor, exec_key);
  const Bytes32 gid = filled32(0x6D);
  const auto group = [&](records::GroupStatus status, std::uint32_t spend) {
    records::GroupRecord g;
    g.group_id = gid;
    g.members = {pk_bytes(exec_key)};
    g.member_count = 1;
    g.status = status;
    g.spend_threshold = spend;
    g.admin_threshold = 1;
    ASSERT_TRUE(db->begin_atomic());
    ASSERT_TRUE(state::put_group(*db, g));
    ASSERT_TRUE(db->commit_atomic());
  };
  struct Case {
    const char* name;
    std::function<void(records::Account&)> authority;
    records::DeedApproval approval;
    std::string want;
  };
  const std::string sender = std::to_string(grantor.account_id.bytes[0]);
  const std::string unsupported = "native reference M4: a party's authority is not supported for deed records";
  const Case cases[] = {
      {"MultiSig spend 16", [&](auto& a) { a.auth_policy = auth_policy::MultiSig{16, 16, keys}; }, sixteen, sender + ",49"},
      {"MultiSig spend 17",
       [&](auto& a) {
         std::vector<Bytes> k17 = keys;
         k17.push_back(pk_bytes(many[16]));
         a.auth_policy = auth_policy::MultiSig{17, 17, k17};
       },
       sixteen, unsupported},
      {"an empty single key", [](auto& a) { a.auth_policy = auth_policy::SingleSig{}; }, one, unsupported},
      {"HybridSig", [&](auto& a) { a.auth_policy = auth_policy::HybridSig{pk_bytes(exec_key), filled32(1)}; }, one,
       unsupported},
      {"key scheme 2", [](auto& a) { a.key_scheme = 2; }, one,
       "native reference M4: deed parties sign with ML-DSA scheme 1 (the composite scheme-2 witness is not bound to "
       "an account key)"},
      {"a missing group", [&](auto& a) { a.auth_policy = auth_policy::Group{gid}; }, one,
       "native reference M4: a party's authority group is missing"},
      {"an active group", [&](auto& a) {
         a.auth_policy = auth_policy::Group{gid};
         group(records::GroupStatus::Active, 1);
       }, one, sender + ",49"},
      {"a dissolved group", [&](auto& a) {
         a.auth_policy = auth_policy::Group{gid};
         group(records::GroupStatus::Dissolved, 1);
       }, one, "native reference M4: a party's authority group cannot approve a deed record"},
      {"a group spending with 0", [&](auto& a) {
         a.auth_policy = auth_policy::Group{gid};
         group(records::GroupStatus::Active, 0);
       }, one, "native reference M4: a party's authority group cannot approve a deed record"},
      {"a group spending with 17", [&](auto& a) {
         a.auth_policy = auth_policy::Group{gid};
         group(records::GroupStatus::Active, 17);
       }, one, "native reference M4: a party's authority group cannot approve a deed record"},
  };
  for (const Case& c : cases) {
    records::Account a = exec;
    c.authority(a);
    store(a);
    EXPECT_EQ(verdict(intent_command({c.approval})), c.want) << c.name;
  }
  store(exec);
  EXPECT_EQ(deeds::check_deed_party_authority(*db, acct(0x66)).error().message(),
            "native reference M4: a party named by the terms has no account");
}

TEST_F(M4EngineApprovals, AnApprovedCommandIsAppliedOnce) {
  const records::StrategyCommandV2 approved = intent_command({single(executor, exec_key), single(watcher, watch_key)});
  auto first = check(approved);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->single_use_mark);
  EXPECT_EQ(first->single_use_mark->key, state::m4_evidence_key(state::kM4Prefix, chain, digest()));
  EXPECT_EQ(first->single_use_mark->value, records::encode_evidence_mark(filled32(0x7A)));
  meta_bytes(first->single_use_mark->key, first->single_use_mark->value);

  // Copied from the chain into another transaction: refused before any signature work.
  Transaction again = tx();
  again.tx_id = TxId{filled32(0x7B)};
  auto second = check(approved, false, &again);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "native reference M4: an approval of this command was already used (replayed approval)");
  // The same command without approvals is judged by its own rules, sent by a party itself.
  Transaction by_party = tx();
  by_party.from = executor;
  auto bare = check(intent_command({}), false, &by_party);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->signers, std::vector<AccountId>{executor});
  EXPECT_FALSE(bare->single_use_mark);
}

TEST_F(M4EngineApprovals, AttestorThreshold) {
  const std::vector<AccountId> with = {grantor.account_id, attestor};
  EXPECT_EQ(*deeds::check_attestor_threshold(intent.terms, with), std::vector<AccountId>{attestor});
  const std::vector<AccountId> without = {grantor.account_id, executor};
  EXPECT_EQ(deeds::check_attestor_threshold(intent.terms, without).error().message(),
            "native reference M4: the attestor threshold is 1; 0 attestor(s) approved");
}

// The reference signer of tests/interop: one batch of requests, one answer line each.
std::optional<std::vector<std::string>> noble(const std::vector<std::string>& requests, std::string& why) {
  const std::filesystem::path dir = std::filesystem::path(TESMIR_SOURCE_DIR) / "tests" / "interop";
  if (!std::filesystem::exists(dir / "node_modules" / "@noble" / "post-quantum")) {
    why = "tests/interop/node_modules is missing: run `npm ci` in tests/interop";
    return std::nullopt;
  }
  if (std::system("command -v node >/dev/null 2>&1") != 0) {
    why = "node is not installed";
    return std::nullopt;
  }
  const std::filesystem::path req = std::filesystem::temp_directory_path() /
                                    ("m4_approvals_" + std::to_string(::getpid()) + ".txt");
  {
    std::ofstream out(req);
    for (const std::string& r : requests) out << r << "\n";
  }
  const std::string cmd = "node '" + (dir / "mldsa44.mjs").string() + "' '" + req.string() + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string text;
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) text += buf;
  const int rc = p ? pclose(p) : -1;
  std::filesystem::remove(req);
  if (rc != 0) {
    why = "node failed: " + text;
    return std::nullopt;
  }
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return lines;
}

TEST_F(M4EngineApprovals, AnApprovalMadeByTheIndependentSigner) {
  const std::string seed(64, '5');
  std::string why;
  auto keys = noble({"keygen " + seed}, why);
  if (!keys) GTEST_SKIP() << why;
  ASSERT_EQ(keys->size(), 1u);
  const std::size_t space = (*keys)[0].find(' ');
  const Bytes pk = *crypto::hex_decode((*keys)[0].substr(0, space));
  const std::string sk = (*keys)[0].substr(space + 1);
  party(watcher, pk);
  auto sig = noble({"sign " + sk + " " + crypto::hex_encode(digest()) + " -"}, why);
  ASSERT_TRUE(sig) << why;
  const records::DeedApproval w{watcher, AuthScheme{auth_scheme::SingleSig{}},
                                {TaggedSignature{1, pk, *crypto::hex_decode((*sig)[0])}}};
  const std::string sender = std::to_string(grantor.account_id.bytes[0]);
  EXPECT_EQ(verdict(intent_command({single(executor, exec_key), w})), sender + ",49,50");
  // And the digest is the one both signers sign: a bit flipped in it fails.
  Bytes32 flipped = digest();
  flipped[0] ^= 1;
  auto bad = noble({"sign " + sk + " " + crypto::hex_encode(flipped) + " -"}, why);
  ASSERT_TRUE(bad) << why;
  const records::DeedApproval wrong{watcher, AuthScheme{auth_scheme::SingleSig{}},
                                    {TaggedSignature{1, pk, *crypto::hex_decode((*bad)[0])}}};
  EXPECT_EQ(verdict(intent_command({wrong})), "invalid signature");
}

}  // namespace deed_approval_cases
}  // namespace
}  // namespace tesmir::engine::testing::deedworld
