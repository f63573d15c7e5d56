/*
 * Keeps the oracle rows in three journaled trees, one typed store for each. A submission's key is
 * built from the record's own pair and submitter, so a second submission by the same provider for
 * that pair lands on the same row. Snapshots and cached prices are keyed by the pair text alone
 * and need no scan.
 */
#include "state/stores/oracle.hpp"

#include "state/db_trees.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::BinaryCodec;
using stores::JournaledStore;
using stores::TreeSpec;
using stores::bytes_of;
using Submissions = JournaledStore<TreeSpec<Tree::oracle_submissions, BinaryCodec<records::OracleSubmission>>>;
using OracleSnapshots = JournaledStore<TreeSpec<Tree::oracle_snapshots, BinaryCodec<records::OracleSnapshot>>>;
using CachedPrices = JournaledStore<TreeSpec<Tree::oracle_cache, BinaryCodec<records::OracleCacheEntry>>>;
}  // namespace

Bytes oracle_submission_key(std::string_view pair, const AccountId& submitter) {
  Bytes k(pair.begin(), pair.end());
  k.insert(k.end(), submitter.bytes.begin(), submitter.bytes.end());
  return k;
}

Result<void> put_oracle_submission(StateDb& db, const records::OracleSubmission& submission) {
  return Submissions::put(db, oracle_submission_key(submission.pair, submission.submitter), submission);
}

Result<std::vector<records::OracleSubmission>> oracle_submissions_for_pair(const StateDb& db, std::string_view pair) {
  std::vector<records::OracleSubmission> out;
  // The 32 is the length of an account id. For "QV/USD" a key must be 6 + 32 = 38 bytes, so the
  // 39-byte keys of "QV/USDX" are passed over before their values are decoded.
  const std::size_t key_len = pair.size() + 32;
  std::optional<TesmirError> bad;
  auto r = db.scan_prefix(Tree::oracle_submissions, bytes_of(pair), [&](ByteView k, ByteView v) {
    // A longer key belongs to a longer pair that merely begins with this one.
    if (k.size() != key_len) return true;
    auto s = Submissions::Codec::decode(v);
    if (!s) {
      // The callback can only answer whether to go on, so the decode error is carried out in `bad`
      // and returned ahead of the scan's own result.
      bad.emplace(std::move(s.error()));
      return false;
    }
    if (s->pair == pair) out.push_back(std::move(*s));
    return true;
  });
  if (bad) return fail(std::move(*bad));
  if (!r) return fail(r.error());
  return out;
}

Result<std::optional<records::OracleSnapshot>> get_oracle_snapshot(const StateDb& db, ByteView key) {
  return OracleSnapshots::get(db, key);
}

Result<std::optional<records::OracleCacheEntry>> get_oracle_cache_entry(const StateDb& db, ByteView pair) {
  return CachedPrices::get(db, pair);
}

Result<void> put_oracle_snapshot(StateDb& db, const records::OracleSnapshot& snapshot) {
  return OracleSnapshots::put(db, bytes_of(snapshot.pair), snapshot);
}

}  // namespace tesmir::state
