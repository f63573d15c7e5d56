// Writes the development chain's genesis manifest (src/genesis/dev-manifest.json) and the key
// pairs of its seats (tests/genesis/fixtures/dev-keys/*.json).
//
//   make_dev_manifest <manifest.json> <keys-dir>
//
// A key pair whose file already exists in <keys-dir> is reused (its public key is checked
// against its seed), so re-running the tool after a change of values keeps the chain's
// keys; a missing one is generated from a fresh random seed. The secret keys live only in
// those fixture files: the program embeds the manifest, which holds public keys alone.
//
// Values: everything the validation rules and the typed defaults fix is written as fixed;
// the reserved slots hold their dormant values; the other named keys hold development
// values chosen here. Prints the manifest's genesis_params_root.
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/reserved_slots.hpp"
#include "core/types.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "crypto/random.hpp"
#include "crypto/sha.hpp"
#include "genesis/manifest.hpp"
#include "genesis/params.hpp"

namespace fs = std::filesystem;
using tesmir::json::Array;
using tesmir::json::Object;
using tesmir::json::Value;

namespace {

// Seats with a real ML-DSA-44 key: the ceremony keys except the two whose zero value
// selects an alternate path (faucet_key, ventures_key), three further pubkeys, and the two
// wallets the manifest names in Base58.
const std::vector<std::string> kKeyedSeats = {
    "public_sale_key", "treasury_key", "humanity_key", "node_rewards_key", "founder_key", "kerta_key",
    "quorbel_key", "milestone_key", "reserve_key", "email_faucet_key", "qvgc_reserve_key", "qvgc_opcap_key",
    "hedgeqv_opcap_key", "yorel_bond_key", "hedgeqv_bond_key", "peld_bond_key", "operational_key", "relay_key",
    "belvor_mobile_key", "governance_key", "activation_escrow_pubkey", "humanity_stake_pool_pubkey",
    "quorbel_vault_pubkey", "governance_wallet", "qvgc_bond_wallet",
};

// Typed fields the sealed manifest leaves out (they take their defaults).
const std::vector<std::string> kOmittedFields = {
    "sweep_loan_interval_seconds", "sweep_email_lock_interval_seconds", "sweep_matured_timelock_interval_seconds",
    "sweep_humanity_stake_interval_seconds", "sweep_guardian_transition_interval_seconds",
    "sweep_promise_chain_interval_seconds", "sweep_executor_interval_seconds", "pay_as_max_usd", "pay_as_enabled",
    "whitepaper_one_sha256", "day_boundary_evaluation_source", "rgz_committed_value_zeroed_leaf",
    "rgz_foreign_qty_static_newtype", "rgz_foreign_qty_live_newtype", "balance_tier_scheduler_rule",
    "node_rewards_distribution_rule", "node_rewards_activation_day", "node_rewards_roll_forward_rule",
    "dormancy_min_period_days", "supply_covenant_rule", "faucet_loop_rule", "faucet_donate_native",
    "faucet_empty_rule", "registry_covenant_rule", "ephemeral_kinds", "denominations", "anchor_allowlist_rule",
    "settlement_vertex_semantics_rule_1", "settlement_vertex_semantics_rule_2", "settlement_vertex_semantics_rule_3",
    "settlement_vertex_zk_activation_ts", "settlement_vertex_doctrine", "view_tag_bytes_count",
    "view_tag_bytes_zeroed_pre_activation", "view_tag_activation_ts", "append_predicate_immutable_at_creation",
    "append_predicate_registry_rule", "record_header_subject_id_bytes", "record_header_amends_prior_bytes",
    "record_header_presence_flagged", "record_walk_rule", "record_validity_doctrine", "accumulator_leaf_domain_bytes",
    "accumulator_leaf_key_bytes", "accumulator_domain_address", "accumulator_domain_subject",
    "accumulator_address_scope", "accumulator_subject_scope", "governance_registry_sunset_ts",
    "yorel_op_reserve_key", "treasury_cosigner_1_key", "treasury_cosigner_2_key", "treasury_cosigner_3_key",
};

// Verbs whose breaker is set at birth.
const std::vector<std::string> kDisabledVerbs = {
    "CreateDeposit", "SettleDeposit", "DepositDefault", "DepositSetAutoRenew", "DistributeToActiveSet",
    "PuzzleClaim", "StagedVaultDeposit", "StagedVaultWithdraw", "ScheduledPromise", "SubmitOraclePrice",
    "LoanTransfer", "LoanFlagPost", "CreditFacilityCreate", "CreditFacilityDraw", "CreditFacilityRepay",
    "CreditFacilityTerminate", "AgentRegister", "AgentCodeUpdate", "AgentLoanRequest", "CreateSavingsDeposit",
    "WithdrawSavings", "CreditVisibilityUpdate", "CreditHistoryPurge", "AccreditedLenderRegister",
    "AccreditedLenderRevoke", "DrawRequest", "DrawApproval", "DrawDecline", "PartialExit", "ChannelOpen",
    "ChannelClose", "RelicMutateCommit", "RelicMutate", "RelicRevoke", "RelicFossilize", "RelicApproveTransfer",
    "RelicListForSale", "RelicCancelSale", "RelicBuy", "RelicPledge", "RelicPledgeRelease", "RelicPledgeSeize",
    "RelicDeploy", "RelicRecall", "RelicDraw", "RelicTopUp", "RelicAssemble", "RelicDisassemble",
    "SetGovernanceAuthority", "RelicSecretCommit", "RelicSecretReveal", "RelicAssertClaim", "ResolveBatch",
    "RevealAmount", "RelicReclaimStranded", "FinderCommit", "DispositionPropose", "EstateSettle",
    "SpendCapabilityGrant", "ChildChainRecordAmend", "VerifierAccredit", "VerifierAccreditationWithdraw",
    "PersonhoodAttest", "CheckpointAttest", "ScopedAttest", "ChildChainPromote", "RelicPromiseKeeperVow",
    "AnchorCreate", "AnchorTransfer", "AnchorSpoil", "AnchorRefresh", "ForeignChainRegister", "ForeignProofSubmit",
    "ForeignProofChallenge", "DegradeArm", "PopulationDeclare", "TrialResolve", "PrizeEnrol", "PrizeAward",
    "SupplyPoolDeposit", "SupplyPoolPurchase", "AnchorProveBacking", "AnchorAttestVoid",
};

// The founder message of the development chain; its SHA-256 is the sealed commitment.
constexpr std::string_view kFounderMessage =
    "Tesmir development chain. This message opens the development manifest's founder_message_commitment; it "
    "founds no real network.";

// Being noreturn, it lets a caller test a result and use it on the next line without an else
// branch. It exits with status 1 and undoes nothing: key files already stored by seat_key stay in
// place, and the next run loads them again.
[[noreturn]] void die(const std::string& why) {
  std::cerr << "make_dev_manifest: " << why << "\n";
  std::exit(1);
}

// The stream is binary, so the bytes come back unaltered. A file that cannot be opened yields an
// empty string and no error; seat_key notices this because empty text does not parse as JSON.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole file. Binary mode keeps each newline a single byte on every platform, so the
// byte count printed by main equals the size of the manifest on disk. The parent directory must
// exist already: main creates the keys directory but not the manifest's.
void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) die("cannot write " + p.string());
}

// Gives a JSON array with one unsigned integer from 0 to 255 for each byte, which is how the
// manifest holds keys and hashes: a 32-byte hash becomes 32 numbers. Since the result is an array
// of scalars, pretty keeps it on one line.
Value bytes_value(std::span<const std::uint8_t> b) {
  Array a;
  a.reserve(b.size());
  for (std::uint8_t x : b) a.emplace_back(std::uint64_t{x});
  return Value(std::move(a));
}

// Ends the program on malformed input, so callers receive plain bytes and need no check of their
// own. Length is not checked here: a caller that needs an exact size has to test it, as seat_key
// does for the seed.
std::vector<std::uint8_t> hex(std::string_view text) {
  auto b = tesmir::crypto::hex_decode(text);
  if (!b) die("bad hex in a key file");
  return *b;
}

// One seat's key pair: loaded from its fixture, or generated and stored there.
tesmir::crypto::mldsa44::PublicKey seat_key(const fs::path& dir, const std::string& seat) {
  namespace ml = tesmir::crypto::mldsa44;
  // The seat name is the file name, so renaming a seat in kKeyedSeats makes the next run generate
  // a new pair under the new name and leaves the old file unread.
  const fs::path file = dir / (seat + ".json");
  // Existence alone decides between loading and generating. A file that exists but does not read
  // back properly stops the run instead of being replaced, so a damaged fixture never changes a
  // seat's key silently. To give a seat a new key, delete its file; the manifest and its root then
  // change too.
  if (fs::exists(file)) {
    auto doc = tesmir::json::parse(read_file(file));
    if (!doc || !doc->is_object()) die("unreadable " + file.string());
    const auto seed = hex(doc->find("seed")->as_string());
    const auto pk = hex(doc->find("public_key")->as_string());
    // This check must come before the span below: a span of fixed extent built over a vector of
    // another length is undefined behaviour.
    if (seed.size() != ml::kSeedBytes) die("bad seed in " + file.string());
    auto kp = ml::keygen(std::span<const std::uint8_t, ml::kSeedBytes>(seed.data(), ml::kSeedBytes));
    // The four-iterator form of equal compares the lengths too, so a truncated or overlong public
    // key in the file is refused as well as one with a wrong byte.
    if (!kp || !std::equal(pk.begin(), pk.end(), kp->public_key.begin(), kp->public_key.end()))
      die("public key of " + file.string() + " does not match its seed");
    // The key returned is the one derived from the seed. The stored public key serves as a
    // cross-check only, and the stored secret key is not read here at all.
    return kp->public_key;
  }
  auto seed = tesmir::crypto::random_array<ml::kSeedBytes>();
  if (!seed) die("no random seed");
  auto kp = ml::keygen(*seed);
  if (!kp) die("keygen failed");
  // All byte strings are stored as hex. The seed alone is enough to rebuild the pair on the next
  // run; public_key has to be there as well, for the comparison made when the file is loaded.
  Object o;
  o.push_back("seat", Value(seat));
  o.push_back("seed", Value(tesmir::crypto::hex_encode(*seed)));
  o.push_back("public_key", Value(tesmir::crypto::hex_encode(kp->public_key)));
  o.push_back("secret_key", Value(tesmir::crypto::hex_encode(kp->secret_key)));
  // The pair is stored before its public key is handed to main, so a manifest never carries a key
  // whose secret half was not written out first.
  write_file(file, tesmir::json::to_string(Value(std::move(o))) + "\n");
  return kp->public_key;
}

// An account id is the BLAKE3 hash of the raw public key bytes, shown in Base58. The text
// therefore follows the seat's key file: a new key gives a new wallet address.
std::string account_b58(std::span<const std::uint8_t> public_key) {
  return tesmir::AccountId::from_bytes(tesmir::crypto::blake3(public_key)).to_b58();
}

// Turns the hex form of a set id into the byte array the manifest uses: 64 hex digits become 32
// integers.
Value membership_set(std::string_view hex_id) { return bytes_value(hex(hex_id)); }

// Holds what the protocol's own namespaces have in common: they are active from time 0, owned by
// the protocol, and carry no bond and no owner key. Only the texts, the retention and the writer
// policy differ, and those come from the caller. A change to a value in here reaches each
// namespace built by protocol_namespaces.
Value namespace_entry(std::string_view name, std::string_view display, std::string_view description,
                      std::string_view schema, Value retention, Value writer_policy) {
  Object o;
  o.push_back("namespace", Value(name));
  o.push_back("display_name", Value(display));
  o.push_back("description", Value(description));
  o.push_back("record_schema", Value(schema));
  o.push_back("retention", std::move(retention));
  o.push_back("writer_policy", std::move(writer_policy));
  o.push_back("status", Value("active"));
  o.push_back("protocol_owned", Value(true));
  o.push_back("approved_at", Value(std::uint64_t{0}));
  o.push_back("bond_lock_id", Value(""));
  o.push_back("bond_paid_qv", Value(std::uint64_t{0}));
  o.push_back("owner_pubkey", Value(""));
  o.push_back("max_records_per_day", Value(std::uint64_t{100000}));
  return Value(std::move(o));
}

// A choice that carries data is written as an object with one member named after the choice, here
// {"Compact": {...}}. A choice without data is a bare string, such as "Permanent" in the office
// entry. The three arguments are all plain integers, so the compiler will not notice if they are
// swapped: the order is age in seconds, record count, total bytes.
Value compact_retention(std::uint64_t age, std::uint64_t count, std::uint64_t bytes) {
  Object r;
  r.push_back("max_age_seconds", Value(age));
  r.push_back("max_record_count", Value(count));
  r.push_back("max_total_bytes", Value(bytes));
  r.push_back("witness_scheme", Value(std::uint64_t{1}));
  Object o;
  o.push_back("Compact", Value(std::move(r)));
  return Value(std::move(o));
}

// Gives {"Group": {"membership_set": [...]}}, the writer policy that carries data; its counterpart
// without data is the bare string "Open", used by the heartbeat entry.
Value group_policy(std::string_view hex_id) {
  Object inner;
  inner.push_back("membership_set", membership_set(hex_id));
  Object o;
  o.push_back("Group", Value(std::move(inner)));
  return Value(std::move(o));
}

// The entries stand in name order. Array order is kept in the canonical bytes, unlike the order of
// object members, so moving an entry changes the params root even when its content stays the same.
Value protocol_namespaces() {
  Array a;
  // The age is 365 days (31536000 / 86400) and the size limit is 20 GiB (20 × 1024³ =
  // 21474836480).
  a.push_back(namespace_entry("comms", "Protocol Comms", "Signed dust-cost operator messages for protocol coordination",
                              "comms_v1", compact_retention(31536000, 10000000, 21474836480ull),
                              group_policy("103f09cce41a8dd51d1d21d94a9245039193fe50f4c420eca9f7d66af532e299")));
  // Twice the age of comms, 730 days, but a tenth of its record count and a size limit of 4 GiB.
  a.push_back(namespace_entry("forum", "Promise Keeper Forum",
                              "Public forum of the Promise Keepers: open reads, gated writes, pruned tail", "forum_v1",
                              compact_retention(63072000, 1000000, 4294967296ull),
                              group_policy("4a8e14d3ada1c993de78a499445795d4e2b8c450f3b84a942472875dbe482b0e")));
  // The shortest age of the four, 90 days (7776000 / 86400), with 5 GiB, and the one namespace
  // here that takes writers outside a group.
  a.push_back(namespace_entry("heartbeat", "Protocol Heartbeat", "On-chain proof-of-service heartbeats from network operators",
                              "heartbeat_v1", compact_retention(7776000, 10000000, 5368709120ull), Value("Open")));
  // Permanent retention has no limits to state, so compact_retention is not used.
  a.push_back(namespace_entry("office", "Keeper Office Chain",
                              "The Keeper's office chain: the permanent record of the office, its succession and its acts",
                              "office_v1", Value("Permanent"),
                              group_policy("c6a979a1c46d35b7adcfc16c4fec1f8e1b19d46d93e28ddbba4f040abaae3f45")));
  return Value(std::move(a));
}

// Returns an object with a single member axioms that holds the list, so in the manifest the list
// sits at axioms.axioms.
Value axioms() {
  struct A {
    std::uint64_t number;
    const char* title;
    const char* text;
  };
  // These words are part of the hashed document, so even a changed comma gives another params
  // root. Keep them in ASCII: the manifest's hash walk refuses a string value with any other
  // character.
  const A list[] = {
      {1, "Fixed supply", "The supply is fixed at genesis; no transaction creates value, and every velkin is accounted for in a sealed bucket."},
      {2, "Identity is the document", "The chain is what its genesis manifest says; genesis_params_root commits to every hashed key of it."},
      {3, "Fail closed", "A value that cannot be read is never read as a default; a refusal is better than a guess."},
  };
  Array a;
  for (const auto& x : list) {
    Object o;
    o.push_back("number", Value(x.number));
    o.push_back("text", Value(x.text));
    o.push_back("title", Value(x.title));
    a.push_back(Value(std::move(o)));
  }
  Object doc;
  doc.push_back("axioms", Value(std::move(a)));
  return Value(std::move(doc));
}

// ---- pretty printing: two-space indentation, one member per line; arrays of scalars stay on
// one line so that a 1312-byte key is one line of the file.

bool scalar_array(const Value& v) {
  // The caller must pass an array. One nested array or object is enough to say no, and an empty
  // array counts as scalar.
  for (const auto& e : v.as_array())
    if (e.is_array() || e.is_object()) return false;
  return true;
}

// Appends v to out, with depth as the level of its opening bracket. The caller has already written
// the indentation before that bracket, and no newline follows the closing one. At depth 1, members
// are indented by four spaces and the closing bracket by two.
void pretty(std::string& out, const Value& v, int depth) {
  const std::string pad(static_cast<std::size_t>(2 * (depth + 1)), ' ');
  const std::string close(static_cast<std::size_t>(2 * depth), ' ');
  if (v.is_object()) {
    if (v.as_object().empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& [k, e] : v.as_object()) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      // The writer appends to the same string and is used for the key alone, which leaves its
      // quoting and escaping to the JSON library. A fresh one for each member has no memory of an
      // earlier key, so the commas between members come from this loop.
      tesmir::json::Writer w(out);
      w.key(k);
      out += ' ';
      pretty(out, e, depth + 1);
    }
    out += "\n" + close + "}";
  } else if (v.is_array()) {
    // Without this branch each byte of a key would take a line of its own. An array holding even
    // one object or array, like the namespace list, goes on to the multi-line form below.
    if (v.as_array().empty() || scalar_array(v)) {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        out += tesmir::json::to_string(e);
      }
      out += ']';
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& e : v.as_array()) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      pretty(out, e, depth + 1);
    }
    out += "\n" + close + "]";
  } else {
    out += tesmir::json::to_string(v);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: make_dev_manifest <manifest.json> <keys-dir>");
  const fs::path manifest_path = argv[1];
  const fs::path keys_dir = argv[2];
  // Has to come before the first seat_key call, which writes into this directory. A directory that
  // already exists is no error.
  fs::create_directories(keys_dir);

  std::map<std::string, tesmir::crypto::mldsa44::PublicKey> keys;
  // Later lookups use operator[], which inserts a blank key for a name it does not know instead of
  // failing. Any name used as keys["..."] below must therefore be listed in kKeyedSeats, spelled
  // the same way.
  for (const auto& seat : kKeyedSeats) keys[seat] = seat_key(keys_dir, seat);

  // Typed fields at their defaults, then the values this chain states.
  auto defaults = tesmir::json::parse(tesmir::genesis::GenesisParams{}.to_json());
  if (!defaults) die("defaults do not read back");
  // The members are moved out, so defaults must not be used after this line.
  Object fields = std::move(defaults->as_object());
  // The omissions come before the values are set: a field set further down would be written to the
  // manifest even if it is listed in kOmittedFields.
  for (const auto& name : kOmittedFields) fields.erase(name);
  // A seat that is not a typed field is passed over here and has to be written by hand among the
  // named keys. faucet_key and ventures_key have no entry in keys, so this loop leaves their
  // defaults alone.
  for (const auto& [seat, pk] : keys)
    if (fields.contains(seat)) fields.set(seat, bytes_value(pk));
  // These switches get the same value as the reserved_activation_ts_ slots written further down.
  for (const char* ts : {"confidential_amounts_activation_ts", "oracle_autofire_activation_ts", "zk_provider_activation_ts",
                         "claim_resolution_activation_ts", "estate_terms_activation_ts", "agent_delegation_activation_ts"})
    fields.set(ts, Value(std::uint64_t{4102444800}));
  fields.set("genesis_cut", Value(true));
  // The hash covers the exact bytes of the message. The same bytes go to founder-message.txt at
  // the end, so hashing that file gives this commitment.
  fields.set("founder_message_commitment", bytes_value(tesmir::crypto::sha256(kFounderMessage)));
  fields.set("rgz_exemption_list_ref", bytes_value(std::vector<std::uint8_t>(32, 0)));
  fields.set("axioms", axioms());
  // In years of 365 days this is 5, and the halt authority below gets 10.
  fields.set("founder_authority_sunset_days", Value(std::uint64_t{1825}));
  fields.set("halt_authority_sunset_days", Value(std::uint64_t{3650}));
  {
    // The list is written in the order of kDisabledVerbs. Reordering it changes the root, because
    // arrays are hashed in the order they stand.
    Array verbs;
    for (const auto& v : kDisabledVerbs) verbs.emplace_back(v);
    fields.set("genesis_disabled_verbs", Value(std::move(verbs)));
  }

  // The named keys that are not typed fields: development values.
  const auto u = [](std::uint64_t x) { return Value(x); };
  Object named;
  // Uses set, so a name given twice keeps its last value and adds no second member. The count
  // check after the list then comes out one short.
  const auto put = [&](std::string_view k, Value v) { named.set(std::string(k), std::move(v)); };
  put("accredited_lender_registry_enabled", Value(false));
  put("activation_escrow_pubkey", bytes_value(keys["activation_escrow_pubkey"]));
  put("auto_sweep_enabled", Value(false));
  put("auto_sweep_interval_minutes", u(60));
  put("auto_sweep_min_qv", u(100));
  put("beneficiary_package_enabled", Value(false));
  put("bound_anchor_activation_ts", u(4102444800));
  put("bound_anchor_deed_velkins", u(1000000));
  put("challenge_bond_velkins", u(100000000));
  put("child_chain_approved_namespaces", protocol_namespaces());
  put("child_chain_bond_qv", u(1000000));
  put("child_chain_max_record_size_bytes", u(4096));
  put("child_chain_max_records_per_block", u(1000));
  // An empty Array is written as [], which is not the same as the null a bare Value() gives; the
  // two hash differently.
  put("child_chain_pending_applications", Value(Array{}));
  put("child_chains_enabled", Value(true));
  // The three claim bonds rise in steps: trivial is 10000000, standard ten times that, elevated
  // five times standard.
  put("claim_elevated_bond_velkins", u(500000000));
  put("claim_standard_bond_velkins", u(100000000));
  put("claim_trivial_bond_velkins", u(10000000));
  put("content_pruning_enabled", Value(false));
  put("convert_to_field", Value(false));
  put("credit_default_prune_years", u(7));
  put("credit_history_purge_enabled", Value(false));
  put("credit_min_ceiling_velkins", u(1000000000));
  // The default of 7 years set above sits at the lower end of the range from 7 to 10 that this key
  // and the next one state.
  put("credit_prune_ceiling_years", u(10));
  put("credit_prune_floor_years", u(7));
  put("credit_visibility_enabled", Value(false));
  put("credit_weight_accredited", u(3));
  put("credit_weight_anonymous", u(1));
  put("credit_weight_partner", u(2));
  // Thirty days: 30 × 86400 = 2592000. The rate below is 2000 basis points, which is 20 percent.
  put("deposit_grace_period_seconds", u(2592000));
  put("deposit_max_rate_basis_points", u(2000));
  put("derivative_permissions", Value(false));
  put("emission_curve_v1_family", Value("BELL"));
  put("emission_curve_v1_params", Value(Array{u(2), u(3), u(6), u(3)}));
  put("emission_curve_v1_version", u(1));
  put("emission_curve_v1_weight_scale", u(1000000000000));
  // Seven days: 7 × 86400 = 604800.
  put("escalation_lock_seconds_default", u(604800));
  put("executor_eligibility_window_days", u(365));
  put("executor_fee_cap_pct", u(5));
  put("executor_withdraw_delay_seconds", u(86400));
  put("feature_bits", u(0));
  put("fee_flat_cap_velkins", u(1000000));
  put("friendly_loan_address_timeout_days", u(3));
  put("friendly_loan_credit_report_enabled", Value(false));
  put("friendly_loan_enabled", Value(true));
  put("friendly_loan_grace_days", u(3));
  put("friendly_loan_max_days", u(30));
  put("friendly_loan_min_days", u(1));
  put("friendly_loan_priority_enabled", Value(false));
  put("genesis8_sign_of_life", Value(false));
  put("genesis8_transaction_types", Value(Array{}));
  put("genesis8_zero_fees", Value(false));
  put("genesis_8_assignment_mechanism", Value("none"));
  // A fixed text and not the current time, so a second run with the same key files and values
  // writes the same bytes and prints the same root.
  put("genesis_date", Value("2026-09-10T11:33:56Z"));
  put("genesis_description", Value("Tesmir development chain: a complete genesis manifest for development and tests. It founds no real network."));
  put("genesis_lock", Value(true));
  put("genesis_name", Value("tesmir-dev"));
  put("genesis_version", u(1));
  put("governance_proposal_bond_velkins", u(1000000000));
  put("governance_wallet_b58", Value(account_b58(keys["governance_wallet"])));
  put("hedgeqv_compound_condition_enabled", Value(false));
  put("hedgeqv_limit_order_enabled", Value(false));
  put("hedgeqv_max_instrument_duration_seconds", u(31536000));
  put("hedgeqv_oracle_trigger_enabled", Value(false));
  put("hedgeqv_settlement_base_address", Value(""));
  put("hedgeqv_third_party_licensing_enabled", Value(false));
  put("hedgeqv_twap_enabled", Value(false));
  put("hedgeqv_twap_interval_hours", u(24));
  put("humanity_stake_pool_pubkey", bytes_value(keys["humanity_stake_pool_pubkey"]));
  put("identity_verification", Value("none"));
  put("insurable_interest_permissions", Value(false));
  put("jurisdiction_enforcement_enabled", Value(false));
  put("jurisdiction_oracle_cache_seconds", u(86400));
  put("jurisdiction_oracle_url", Value(""));
  put("qvgc_bond_wallet_b58", Value(account_b58(keys["qvgc_bond_wallet"])));
  put("qvgc_facility_default_execution", Value("manual"));
  put("qvgc_qv_facility_enabled", Value(false));
  put("qvgc_qv_overcollateral_pct", u(150));
  put("qvgc_kyc_required_above_usd", u(10000));
  put("qvgc_max_facility_usd", u(1000000));
  put("qvgc_min_drawn_interest_bps", u(100));
  put("loan_age_confirmation_required", Value(true));
  put("loan_block_principal_usd", u(1000000));
  put("loan_chargeoff_enabled", Value(true));
  put("loan_chargeoff_min_age_days", u(365));
  put("loan_chargeoff_oracle_required", Value(false));
  put("loan_child_chain_borrower_can_dispute", Value(true));
  put("loan_child_chain_default_visibility", Value("private"));
  put("loan_child_chain_enabled", Value(false));
  put("loan_child_chain_lender_can_publish", Value(false));
  put("loan_child_chain_mutual_seal_enabled", Value(false));
  put("loan_child_chain_publish_enabled", Value(false));
  put("loan_deminimis_velkins", u(3135000000));
  put("loan_flag_governance_wallet_required_for", Value(Array{}));
  put("loan_flags_enabled", Value(false));
  put("loan_payment_tracking_unit", Value("velkins"));
  put("loan_publish_allowed_jurisdictions", Value(Array{}));
  put("loan_publish_blocked_jurisdictions", Value(Array{}));
  put("loan_publish_consent_required_after_unpublish", Value(true));
  put("loan_publish_jurisdiction_change_grace_days", u(30));
  put("loan_rescission_deminimis_usd", u(50));
  put("loan_rescission_window_hours", u(72));
  put("loan_summary_anchor_on_close", Value(false));
  put("loan_transfer_enabled", Value(false));
  // A tenth of loan_block_principal_usd, which puts the warning threshold below the blocking one.
  put("loan_warn_principal_usd", u(100000));
  put("lock_extension_offer_window_days", u(30));
  put("lock_extension_oracle_enabled", Value(false));
  put("long_horizon_memo_public_threshold_days", u(3650));
  put("max_lock_extension_years", u(10));
  put("max_lock_extensions", u(3));
  put("max_tranches_per_obligation", u(12));
  put("memo_encrypted_by_default", Value(true));
  put("memo_public_by_default", Value(false));
  put("min_tranche_face_value_qv", u(100));
  put("min_trancheable_obligation_qv", u(1000));
  put("obligation_retirement_enabled", Value(false));
  put("obligation_transfer_enabled", Value(false));
  put("pay_as_twap_auto_start", Value(false));
  put("pay_as_twap_enabled", Value(false));
  put("pay_as_twap_interval_hours", u(24));
  put("pay_as_twap_min_execution_qv", u(10));
  put("pay_as_twap_recommended_usd", u(10000));
  put("pay_as_twap_required_usd", u(100000));
  put("pool_health_score_enabled", Value(false));
  put("privacy_jurisdiction_gated", Value(true));
  put("prune_email_hash_after_claimed", Value(true));
  // This key and the two after it are present and hold null. Dropping them would not be
  // equivalent: an absent key gives another root, and the manifest test expects exactly these
  // three names as the null keys.
  put("prune_loan_payment_detail_after_days", Value());
  put("prune_memo_after_days", Value());
  put("prune_superseded_flags_after_days", Value());
  put("quorbel_vault_pubkey", bytes_value(keys["quorbel_vault_pubkey"]));
  put("recovery_bond_velkins", u(100000000));
  put("savings_enabled", Value(false));
  put("savings_hedgeqv_yield_enabled", Value(false));
  put("savings_max_velkins", u(16249000000));
  put("savings_min_deposit_qv", u(100));
  // Agrees with the amount in QV on the line above at 1000000 velkins to the QV: 100 × 1000000 =
  // 100000000. Change the two together.
  put("savings_min_deposit_velkins", u(100000000));
  put("superseding_hedger_required", Value(false));
  put("sweep_savings_yield_interval_seconds", u(86400));
  put("type_y_enabled", Value(false));
  put("verifier_stake_velkins", u(1000000000));
  put("yorel_buy_qv_enabled", Value(false));
  put("yorel_min_reserve_for_auto_sweep_usd", u(0));
  // Catches a line lost or a name repeated while editing the list. Whoever adds or removes a named
  // key has to change this number too.
  if (named.size() != 142) die("expected 142 named keys, have " + std::to_string(named.size()));

  // Layout of the file: the two first keys, the reserved slots, the named parameters, and
  // the genesis groups, accounts and relics last. The order has no meaning to a reader.
  Object doc;
  // Moves one field to the end of doc. The value is copied before the erase, because v points into
  // fields and would dangle afterwards. The erase keeps the merge below from adding the same key a
  // second time.
  const auto take = [&](std::string_view key) {
    const Value* v = fields.find(key);
    if (!v) die("no field " + std::string(key));
    doc.push_back(std::string(key), *v);
    fields.erase(key);
  };
  take("abatement_rule");
  take("params_root_hash_algorithm");
  // Both arms are unsigned 64-bit, which UINT64_MAX needs since it does not fit a signed integer.
  // The manifest test counts 1000 activation slots and 1732 others, and checks both values.
  for (const auto& slot : tesmir::reserved_slots::all_slot_keys())
    doc.push_back(slot, Value(slot.starts_with("reserved_activation_ts_") ? std::uint64_t{4102444800} : UINT64_MAX));
  Object rest = named;
  // Typed fields are laid over the named keys, so if a name stood in both, the typed value would
  // win. The three genesis lists are held back because they are built by hand below, and adding
  // them here would put them in the document twice.
  for (auto& [k, v] : fields)
    if (k != "genesis_groups" && k != "genesis_accounts" && k != "genesis_relics") rest.set(k, v);
  rest.sort_unique();
  for (auto& [k, v] : rest) doc.push_back(k, v);

  // Accounts refer to these groups by name: the succession account below names
  // promise_keeper_queue, so a group renamed here must be renamed there.
  Array groups;
  for (auto [name, dissolvable] : {std::pair{"node_operators", true}, std::pair{"verified_accounts", true},
                                   std::pair{"promise_keeper_queue", false}, std::pair{"office_chain_writers", false}}) {
    Object g;
    g.push_back("name", Value(name));
    g.push_back("dissolvable", Value(dissolvable));
    groups.push_back(Value(std::move(g)));
  }
  doc.push_back("genesis_groups", Value(std::move(groups)));
  Array accounts;
  {
    // Each account has a name and an authority, and the authority's kind tells how to read its
    // other member: manifest_key points to a key of this manifest, genesis_group to an entry of
    // the list above. These links are plain strings that nothing in this program checks.
    Object office, office_auth, succession, succession_auth;
    office_auth.push_back("kind", Value("manifest_key"));
    office_auth.push_back("key", Value("founder_key"));
    office.push_back("name", Value("keeper_office"));
    office.push_back("authority", Value(std::move(office_auth)));
    succession_auth.push_back("kind", Value("genesis_group"));
    succession_auth.push_back("group", Value("promise_keeper_queue"));
    succession.push_back("name", Value("keeper_succession"));
    succession.push_back("authority", Value(std::move(succession_auth)));
    accounts.push_back(Value(std::move(office)));
    accounts.push_back(Value(std::move(succession)));
  }
  doc.push_back("genesis_accounts", Value(std::move(accounts)));
  Array relics;
  {
    // holder_account refers to an entry of genesis_accounts by name. The relic and its holder
    // share the name keeper_office, so renaming one does not rename the other.
    Object r;
    r.push_back("name", Value("keeper_office"));
    r.push_back("holder_account", Value("keeper_office"));
    relics.push_back(Value(std::move(r)));
  }
  doc.push_back("genesis_relics", Value(std::move(relics)));

  std::string text;
  // doc is moved from here on. The same constant value goes to the printer and to the hash, so the
  // printed root belongs to the file just written.
  const Value manifest(std::move(doc));
  pretty(text, manifest, 0);
  // The manifest test expects the sealed text to end with a closing brace and one newline, and
  // pretty does not add the newline.
  text += '\n';
  write_file(manifest_path, text);
  // Written without a trailing newline, since one extra byte would make the file's SHA-256 differ
  // from founder_message_commitment.
  write_file(keys_dir / "founder-message.txt", kFounderMessage);

  // Computed from the value and not from the text, so changes to the layout in pretty leave the
  // root as it is.
  const auto root = tesmir::genesis::compute_params_root(manifest);
  // The manifest test pins the sealed copy at 3042 top-level keys and at
  // SEALED_GENESIS_PARAMS_ROOT_HEX. Once a manifest with other hashed content is embedded, those
  // constants have to follow what is printed here.
  std::cout << manifest.as_object().size() << " keys, " << text.size() << " bytes\n";
  std::cout << "genesis_params_root " << tesmir::crypto::hex_encode(root) << "\n";
  return 0;
}
