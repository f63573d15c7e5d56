#pragma once
// The kept file: what the apply loop keeps for a failure of this node's store is on disk from
// the loop pass that kept it until it is applied or refused, so that neither a kill nor a start
// that meets the fault again loses a transaction the node acknowledged.
//
// Format 2, after the head line "tesmir kept transactions 2\n", is a journal of records, each
//
//     kind (1 byte) | length of the body (4 bytes, most significant first) | body |
//     the first 8 bytes of the BLAKE3 of the kind, the length and the body
//
// so that a record cut short by a kill, or bytes that are no record, are told from a whole one:
//
//     'K' kept      place (8, signed, most significant first) | from (1: 0 wallet, 1 peer) |
//                   the peer's id (2-byte length, then its text) | the transaction's wire bytes
//     'D' done      the transaction id (32): applied, or a copy of one stored
//     'R' refused   the transaction id (32) | from (1) | unix seconds (8, signed) |
//                   the transaction applied in its place (1: 0 none, 1 one; then its id, 32) |
//                   the refusal's kind name (2-byte length, then its text) | its display text
//
// A 'D' or 'R' removes the 'K' of its id; an 'R' is also remembered for the status reads (the
// latest of them, carried over a compaction). A transaction's place orders the take-up: what
// was put back at the queue's front has a place below every other. The file is appended to in
// place and replaced whole only when compacted (once it is mostly removed records) or when a
// start takes up a file of format 1 (what an earlier binary wrote at a stop: the head
// "tesmir kept transactions 1\n", then each transaction's wire bytes after their 4-byte length).
//
// A full disk: the file keeps `reserve` bytes allocated past its end (fallocate, the size left
// as it is), so that what is appended into them needs no new block; a write that fails all
// the same leaves the records in memory, written at a later sync, in front of what came since.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/transaction.hpp"

namespace tesmir::node {

inline constexpr std::string_view kKeptFileHeadV1 = "tesmir kept transactions 1\n";
inline constexpr std::string_view kKeptFileHead = "tesmir kept transactions 2\n";

enum class KeptFrom : std::uint8_t { wallet = 0, peer = 1 };

// A transaction the file keeps.
struct KeptEntry {
  std::int64_t place = 0;
  KeptFrom from = KeptFrom::wallet;
  std::string peer;  // the peer that delivered it; empty when none is known
  Transaction tx;
  // Where its record lies in the bytes it was read from (format 2 only).
  std::size_t offset = 0;
  std::size_t length = 0;
};

// A kept transaction refused at apply since.
struct KeptRefusal {
  TxId id;
  KeptFrom from = KeptFrom::wallet;
  std::int64_t at = 0;
  std::string kind;
  std::string text;
  // For a nonce: the transaction applied here with it, when known.
  std::optional<TxId> applied_in_place;
};

// What a kept file's bytes hold.
struct KeptFileRead {
  unsigned version = 2;
  std::vector<KeptEntry> kept;         // still kept, in ascending place
  std::vector<KeptRefusal> refusals;   // remembered, the oldest first (one per id, its latest)
  std::size_t whole = 0;               // bytes of the head and of the whole records before any damage
  std::string damage;                  // why the read stopped before the end; empty: it did not
  // Whole records whose transaction does not decode (written by another binary): passed over.
  std::size_t undecodable = 0;
  std::string undecodable_error;
};

// Every record written whole before the first one that is not (cut short, its checksum or
// body wrong, or bytes that are no record); a file that begins with neither head has nothing
// whole in it.
KeptFileRead read_kept_file(std::span<const std::uint8_t> bytes);

// One record of format 2.
Bytes kept_record_kept(const KeptEntry& entry);
Bytes kept_record_done(const TxId& id);
Bytes kept_record_refused(const KeptRefusal& refusal);

// The open file the apply loop journals into. Records are appended in memory and written, with
// one sync, by sync(); a failed write is tried again whole at the next sync.
class KeptFile {
 public:
  struct Settings {
    std::filesystem::path path;
    std::size_t reserve = std::size_t{4} << 20;   // allocated ahead of the end
    std::size_t compact_at = std::size_t{1} << 20;  // the least size that is compacted
    std::size_t refusals_remembered = 4'096;
  };

  // What a start found in the file.
  struct Opened {
    std::unique_ptr<KeptFile> file;
    KeptFileRead read;
    // The bytes after the damage, when there was any: where they were set aside, or why they
    // could not be (the file is then left as it is until they are).
    std::optional<std::filesystem::path> set_aside;
    std::string set_aside_error;
    bool converted = false;  // a file of format 1, rewritten in format 2
  };

  // Opens the file, creating it when there is none. A file that is there but cannot be read
  // is left as it was (the error says why); one that cannot be created yet is created at a
  // later sync. Damage, and a file of format 1, are rewritten (the damaged rest set aside
  // first, beside the file as "<name>.unreadable"), at once or at the first sync that can.
  static std::expected<Opened, std::string> open(Settings settings);

  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;
  ~KeptFile();

  void keep(const KeptEntry& entry);
  // `id` was applied (or is stored already), or refused: its record is removed. Nothing is
  // written for an id the file does not keep.
  void done(const TxId& id);
  void refused(const KeptRefusal& refusal);
  bool holds(const TxId& id) const { return live_.contains(id); }
  // How a transaction the file keeps came: from a wallet or a peer, and the peer's id.
  std::optional<std::pair<KeptFrom, std::string>> from_of(const TxId& id) const;
  // Whether `id`'s record is on disk and synced.
  bool durable(const TxId& id) const;

  // Writes what was appended since the last sync and syncs it; compacts when due.
  std::expected<void, std::string> sync();
  bool dirty() const { return !unwritten_.empty() || !created_ || pending_rewrite_ || !pending_aside_.empty(); }
  std::size_t unwritten_bytes() const { return unwritten_.size(); }
  std::size_t kept() const { return live_.size(); }

  // Figures for the log and the tests.
  std::size_t size() const { return size_; }
  std::size_t allocated() const { return allocated_; }
  std::uint64_t compactions() const { return compactions_; }
  std::uint64_t reserve_failures() const { return reserve_failures_; }
  const std::string& last_reserve_error() const { return reserve_error_; }
  const std::filesystem::path& path() const { return s_.path; }

 private:
  explicit KeptFile(Settings s) : s_(std::move(s)) {}
  static constexpr std::size_t kInMemory = static_cast<std::size_t>(-1);
  struct Live {
    std::size_t offset = kInMemory;  // of its record in the file
    std::size_t length = 0;
    std::int64_t place = 0;
    std::size_t unwritten_at = 0;  // its place in `unwritten_` while it is only there
    KeptFrom from = KeptFrom::wallet;
    std::string peer;
  };
  void append(const Bytes& record);
  std::expected<void, std::string> create();
  std::expected<void, std::string> open_fd();
  void reserve_ahead();
  std::expected<void, std::string> compact();
  void remember(const TxId& id, Bytes record);
  // The head, every live record in place order and the refusals remembered: what a
  // compaction writes, and where each live record will be in it. `record_of` gives a live
  // record's bytes.
  struct Compacted {
    std::vector<std::uint8_t> bytes;
    std::map<TxId, std::pair<std::size_t, std::size_t>> placed;  // offset and length
  };
  std::expected<Compacted, std::string> compacted(
      const std::function<std::expected<Bytes, std::string>(const TxId&, const Live&)>& record_of) const;
  void take_offsets(const Compacted& c);
  // Replaces the file whole with `bytes` (the live records then at `offsets`, when given).
  std::expected<void, std::string> rewrite(std::span<const std::uint8_t> bytes, const Compacted* offsets);
  // The descriptor on the file, opening it (or creating it) when there is none.
  std::expected<void, std::string> ensure_open();

  Settings s_;
  int fd_ = -1;
  bool created_ = false;  // the file is there, and fd_ open on it
  // What open() found to rewrite (format 1, or damage) and the damaged rest to set aside
  // before it, while they could not be written yet.
  std::optional<std::vector<std::uint8_t>> pending_rewrite_;
  std::vector<std::uint8_t> pending_aside_;
  // Where it goes: a name of its own, so that an earlier damage's bytes set aside stay.
  std::filesystem::path aside_path_;
  std::size_t size_ = 0;       // bytes on disk, all whole records
  std::size_t allocated_ = 0;  // bytes allocated for it (its size and the reserve)
  bool reserve_unsupported_ = false;
  std::uint64_t reserve_failures_ = 0;
  std::string reserve_error_;
  std::vector<std::uint8_t> unwritten_;
  std::vector<TxId> fresh_;  // kept since the last sync, their records only in `unwritten_`
  std::map<TxId, Live> live_;
  std::size_t live_bytes_ = 0;
  // The refusals remembered (their records), the latest last.
  std::deque<std::pair<TxId, Bytes>> refusals_;
  std::size_t refusal_bytes_ = 0;
  std::size_t next_compaction_ = 0;
  std::uint64_t compactions_ = 0;
};

}  // namespace tesmir::node
