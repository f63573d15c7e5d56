// The storage reads: an owner's commitments, one commitment's status at the sealed rate, and
// the storage market's honesty facts. The walks take the tree whole, as the answers need,
// and run on the blocking pool; what they keep is one answer's list, or two sets of 32-byte
// ids and the sums.
#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/int128.hpp"
#include "crypto/encoding.hpp"
#include "rpc/bodies/body_helpers.hpp"
#include "rpc/bodies/credit_forms.hpp"
#include "rpc/bodies/storage_operator.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/records/node_rewards/storage_commitment.hpp"
#include "state/records/node_rewards/storage_lifecycle.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"

namespace tesmir::rpc {

namespace {

using state::ByteView;

// A MB (1,048,576 bytes) times a year of 365 days: the divisor of the daily drain.
constexpr u128 kMbYearDivisor = 382'730'240;
constexpr std::size_t kStorerEnrollmentMin = 48;
constexpr std::size_t kProofKeyMin = 36;

TesmirError storage_failure(std::string text) { return TesmirError::Storage(ErrorText(std::move(text))); }

// The store's own text inside a storage error, for the walks that name their tree first.
std::string store_text(const TesmirError& e) {
  std::string m = e.message();
  constexpr std::string_view prefix = "storage error: ";
  if (e.is(ErrorKind::Storage) && m.starts_with(prefix)) m.erase(0, prefix.size());
  return m;
}

using body_helpers::or_internal;

std::uint64_t be_u64_at(ByteView b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
  return v;
}
std::uint32_t be_u32(ByteView b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | b[at + i];
  return v;
}

std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

Bytes32 id_of(ByteView b) {
  Bytes32 id;
  std::copy_n(b.begin(), 32, id.begin());
  return id;
}

}  // namespace

ReadResult<std::vector<json::Hex32>> storage_list(const state::StateDb& db, std::string_view owner_text,
                                                  std::size_t answer_limit) {
  // Any owner of other than 32 bytes is refused by its length; a text too long to name 33
  // bytes is not decoded at all.
  auto decoded = crypto::base58_decode_bounded(owner_text, 33);
  if (!decoded && decoded.error().kind != crypto::Base58Error::Kind::WrongLength)
    return std::unexpected(read_invalid_params("invalid owner account: " + decoded.error().message()));
  if (!decoded || decoded->size() != 32) return std::unexpected(read_invalid_params("owner must be 32 bytes"));
  AccountId owner;
  std::copy(decoded->begin(), decoded->end(), owner.bytes.begin());

  // The ids held are bounded by what one answer can carry: past it the answer could not be
  // sent, and the walk stops with the frame's -32008 rather than a shorter list.
  BoundedAnswer<json::Hex32> out(answer_limit);
  std::optional<TesmirError> bad;
  auto walked = db.scan_from(state::Tree::storage_commitments, {}, [&](ByteView, ByteView value) {
    auto record = records::StorageCommitmentRecord::decode(value);
    if (!record) {
      bad = std::move(record.error());
      return false;
    }
    return record->owner != owner || out.keep(json::Hex32{record->subject_id});
  });
  if (!walked)
    return std::unexpected(
        read_internal(storage_failure("storage_commitments iterator error: " + store_text(walked.error()))));
  if (bad) return std::unexpected(read_internal(*bad));
  return std::move(out).take();
}

ReadResult<RpcStorageStatus> storage_status(const state::StateDb& db, std::string_view subject_text) {
  auto bytes = crypto::hex_decode(subject_text);
  if (!bytes) return std::unexpected(read_invalid_params("invalid subject_id hex: " + bytes.error().message()));
  if (bytes->size() != 32) return std::unexpected(read_invalid_params("subject_id must be 32 bytes"));
  const Bytes32 id = id_of(*bytes);

  const auto record = TESMIR_TRY(or_internal(state::get_storage_commitment(db, id)));
  if (!record) return std::unexpected(internal_error("commitment not found"));
  const auto lifecycle = TESMIR_TRY(or_internal(state::get_storage_lifecycle(db, id)));
  const std::uint64_t rate = TESMIR_TRY(or_internal(state::read_storage_rate(db)));

  RpcStorageStatus s;
  s.content_root = json::Hex32{record->content_root};
  s.escrow_balance = record->escrow_velkins;
  s.funding = std::string(records::commitment_funding_text(record->funding));
  s.mode = std::string(records::commitment_mode_text(record->mode));
  s.retention_depth = record->retention_depth;
  s.size_ceiling_bytes = record->size_ceiling_bytes;
  s.subject_id = std::string(subject_text);

  // What the escrow pays for: the retained versions of a lifecycle, else the ceiling.
  u128 stored = 0;
  if (lifecycle) {
    for (const records::LifecycleEntry& v : lifecycle->retained_versions) {
      stored += v.first;  // at most 65,535 entries of 64 bits: no overflow in 128 bits
      s.retained_set.push_back(RetainedVersionView{v.first, json::Hex32{v.version_root}});
    }
  } else {
    stored = record->size_ceiling_bytes;
    if (record->size_ceiling_bytes != 0)
      s.retained_set.push_back(RetainedVersionView{record->size_ceiling_bytes, json::Hex32{record->content_root}});
  }
  u128 product = 0;
  // Only a lifecycle's sum of many versions can pass 64 bits; its product then saturates.
  if (__builtin_mul_overflow(stored, u128{rate}, &product)) product = std::numeric_limits<u128>::max();
  s.drain_per_chain_day = product / kMbYearDivisor;
  s.years_remaining = s.drain_per_chain_day == 0
                          ? std::string("indefinite")
                          : to_decimal(record->escrow_velkins / s.drain_per_chain_day / 365);

  if (!lifecycle || !lifecycle->retained_versions.empty()) {
    s.state = "Active";
  } else if (!lifecycle->grace_entries.empty()) {
    std::int64_t ends = std::numeric_limits<std::int64_t>::min();
    for (const records::LifecycleEntry& g : lifecycle->grace_entries)
      ends = std::max(ends, static_cast<std::int64_t>(g.second));
    s.state = fmt::format("Grace{{ends_day:{}}}", ends);
  } else {
    s.state = "Lapsed";
  }
  return s;
}

ReadResult<RpcStorageHonestyFacts> storage_honesty_facts(const state::StateDb& db) {
  // The epoch whose proofs count: a marker absent or of another width reads as epoch 0, but a
  // store that cannot say fails the call rather than answer epoch 0's proofs as the last.
  std::uint64_t epoch = 0;
  const auto raw = TESMIR_TRY(or_internal(db.get_meta("last_rotated_epoch")));
  if (raw && raw->size() == 8) epoch = be_u64_at(*raw, 0);

  RpcStorageHonestyFacts f;
  std::set<Bytes32> operators;
  std::optional<TesmirError> bad;
  auto storers = db.scan_from(state::Tree::storage_storer_enrollments, {}, [&](ByteView, ByteView value) {
    ++f.storer_count;
    if (value.size() < kStorerEnrollmentMin) {
      bad = storage_failure(fmt::format("StorerEnrollment too short: {} < {}", value.size(), kStorerEnrollmentMin));
      return false;
    }
    f.pledged_capacity_bytes = saturating_add_u64(f.pledged_capacity_bytes, be_u64_at(value, 32));
    operators.insert(id_of(value));
    return true;
  });
  if (!storers)
    return std::unexpected(read_internal(
        storage_failure("storage_storer_enrollments iterator error: " + store_text(storers.error()))));
  if (bad) return std::unexpected(read_internal(*bad));
  f.distinct_operator_count = operators.size();

  // A proof's epoch is in its key, after the commitment's id; the epoch compares in its low
  // 32 bits, the width a proof key gives it.
  std::set<Bytes32> proven;
  auto proofs = db.scan_from(state::Tree::storage_proofs, {}, [&](ByteView key, ByteView) {
    if (key.size() >= kProofKeyMin && be_u32(key, 32) == static_cast<std::uint32_t>(epoch)) proven.insert(id_of(key));
    return true;
  });
  if (!proofs)
    return std::unexpected(
        read_internal(storage_failure("storage_proofs iterator error: " + store_text(proofs.error()))));
  for (const Bytes32& id : proven) {
    const auto record = TESMIR_TRY(or_internal(state::get_storage_commitment(db, id)));
    if (record) f.proven_bytes_last_epoch = saturating_add_u64(f.proven_bytes_last_epoch, record->size_ceiling_bytes);
  }
  return f;
}

}  // namespace tesmir::rpc
