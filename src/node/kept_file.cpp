/*
 * Keeps a journal of transactions on disk: a head, then checksummed records that say a transaction
 * was kept, done with or refused, replayed in order to find what is still live. Opening reads it
 * into live_ and the remembered refusals; keep, done and refused change that state in memory and
 * queue records in unwritten_. Queued records reach the disk in sync, which first finishes any
 * rewrite left by opening, then appends, flushes, and may compact a file less than half of which
 * is wanted. size_ is the end of the whole records, where the next append goes.
 */
#include "node/kept_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "core/atomic_file.hpp"
#include "crypto/blake3.hpp"

namespace tesmir::node {

namespace {

// The first byte of each record. These values are in files already written, so changing one makes
// the reader stop at such a record as an unknown kind.
constexpr std::uint8_t kKeptKind = 'K';
constexpr std::uint8_t kDoneKind = 'D';
constexpr std::uint8_t kRefusedKind = 'R';
// kind, length and checksum around each body.
constexpr std::size_t kRecordFrame = 1 + 4 + 8;

// Writes the low `bytes` bytes of v, highest first: 300 in 2 bytes gives 1 then 44. Higher bits
// are dropped without notice.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The reverse of put_be: 1 then 44 reads as 300. It checks no bounds, so the caller must first
// make sure that `bytes` bytes are there.
std::uint64_t be_at(std::span<const std::uint8_t> b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

// A 2-byte length, then the text, cut at 65535 bytes so that the length always matches what
// follows it.
void put_short_text(std::vector<std::uint8_t>& out, std::string_view text) {
  const std::size_t n = std::min<std::size_t>(text.size(), 0xFFFF);
  put_be(out, n, 2);
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

// The first 8 bytes of the BLAKE3 digest. Writer and reader both take it over kind, length and
// body together, so a changed length is caught as well as a changed body.
std::array<std::uint8_t, 8> kept_record_checksum(std::span<const std::uint8_t> framed) {
  const auto digest = crypto::blake3(framed);
  std::array<std::uint8_t, 8> out{};
  std::copy_n(digest.begin(), 8, out.begin());
  return out;
}

// Lays out kind, 4-byte length, body, checksum. A done record, whose body is a 32-byte id, takes 1
// + 4 + 32 + 8 = 45 bytes.
Bytes kept_framed(std::uint8_t kind, std::span<const std::uint8_t> body) {
  Bytes out;
  out.reserve(kRecordFrame + body.size());
  out.push_back(kind);
  put_be(out, body.size(), 4);
  out.insert(out.end(), body.begin(), body.end());
  const auto sum = kept_record_checksum(out);
  out.insert(out.end(), sum.begin(), sum.end());
  return out;
}

// A body's fields, read in order; any read past its end makes it malformed.
struct KeptBodyReader {
  // `at` never passes b.size(), so the subtractions below cannot wrap. `bad` stays set once a read
  // fails, and number, short_text and id then yield empty values, so a caller may read several
  // fields and test it once at the end.
  std::span<const std::uint8_t> b;
  std::size_t at = 0;
  bool bad = false;
  std::uint64_t number(int bytes) {
    if (bad || b.size() - at < static_cast<std::size_t>(bytes)) {
      bad = true;
      return 0;
    }
    const std::uint64_t v = be_at(b, at, bytes);
    at += static_cast<std::size_t>(bytes);
    return v;
  }
  std::string short_text() {
    const std::size_t n = number(2);
    if (bad || b.size() - at < n) {
      bad = true;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(b.data() + at), n);
    at += n;
    return s;
  }
  std::optional<TxId> id() {
    if (bad || b.size() - at < 32) {
      bad = true;
      return std::nullopt;
    }
    TxId t;
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), 32, t.bytes.begin());
    at += 32;
    return t;
  }
  // Takes whatever is left, possibly nothing, and never sets `bad`. It suits only a body's last
  // field, which therefore carries no length.
  std::span<const std::uint8_t> rest() {
    auto r = b.subspan(at);
    at = b.size();
    return r;
  }
};

// The record writers cast the enum straight to a byte, so its values have to agree with the 0 and
// 1 accepted here. Any other byte makes the record malformed.
std::optional<KeptFrom> kept_from_byte(std::uint64_t v) {
  if (v == 0) return KeptFrom::wallet;
  if (v == 1) return KeptFrom::peer;
  return std::nullopt;
}

// Format 1 is a run of 4-byte lengths, each followed by a transaction, with no checksum. A
// transaction that does not decode therefore ends the read as damage, while format 2 can tell a
// whole record from a broken one and goes on.
void read_kept_v1(std::span<const std::uint8_t> bytes, KeptFileRead& out) {
  out.version = 1;
  std::size_t at = kKeptFileHeadV1.size();
  out.whole = at;
  std::set<TxId> seen;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) {
      out.damage = "a length cut short at byte " + std::to_string(at);
      return;
    }
    const std::size_t n = be_at(bytes, at, 4);
    // The 4 bytes of the length are known to be there, so the right side cannot wrap; adding n to
    // `at` instead would put an unchecked number into the sum.
    if (n > bytes.size() - at - 4) {
      out.damage = "a transaction cut short at byte " + std::to_string(at + 4);
      return;
    }
    auto tx = decode_wire(bytes.subspan(at + 4, n));
    if (!tx) {
      out.damage = "transaction " + std::to_string(out.kept.size()) + " at byte " + std::to_string(at) + ": " +
                   tx.error().message();
      return;
    }
    at += 4 + n;
    out.whole = at;
    // An earlier binary kept copies: the first one holds the transaction's place.
    if (!seen.insert(tx->tx_id).second) continue;
    KeptEntry e;
    // The count of entries kept so far, so a skipped copy leaves no gap: A, B, A, C get places 0,
    // 1 and 2.
    e.place = static_cast<std::int64_t>(out.kept.size());
    e.tx = std::move(*tx);
    out.kept.push_back(std::move(e));
  }
}

// Replays the records in order: a kept one adds an entry, a done or refused one removes it. The
// first damaged record ends the replay, since its length can no longer be trusted to find the next
// one; what came before it is still returned.
void read_kept_v2(std::span<const std::uint8_t> bytes, KeptFileRead& out) {
  out.version = 2;
  std::size_t at = kKeptFileHead.size();
  out.whole = at;
  std::map<TxId, KeptEntry> kept;
  std::map<TxId, std::size_t> refusal_at;  // its index in out.refusals
  std::vector<std::optional<KeptRefusal>> refusals;
  while (at < bytes.size()) {
    const std::string where = " at byte " + std::to_string(at);
    if (bytes.size() - at < kRecordFrame) {
      out.damage = "a record cut short" + where;
      break;
    }
    const std::uint8_t kind = bytes[at];
    const std::size_t n = be_at(bytes, at + 1, 4);
    // The check above makes sure a whole frame fits, so this subtraction cannot wrap. With 100
    // bytes left a body may be at most 87 bytes long.
    if (n > bytes.size() - at - kRecordFrame) {
      out.damage = "a record cut short" + where;
      break;
    }
    const auto framed = bytes.subspan(at, 5 + n);
    const auto sum = kept_record_checksum(framed);
    if (!std::equal(sum.begin(), sum.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + 5 + n))) {
      out.damage = "a record whose checksum does not match" + where;
      break;
    }
    // Fields have to be read in the order kept_record_kept and kept_record_refused write them;
    // nothing in the body names them.
    KeptBodyReader r{bytes.subspan(at + 5, n)};
    if (kind == kKeptKind) {
      KeptEntry e;
      e.place = static_cast<std::int64_t>(r.number(8));
      const auto from = kept_from_byte(r.number(1));
      e.peer = r.short_text();
      if (r.bad || !from) {
        out.damage = "a kept record that does not decode" + where;
        break;
      }
      e.from = *from;
      // Offset and length cover the whole framed record, not its body alone, so a compaction can
      // copy the bytes as they stand.
      e.offset = at;
      e.length = kRecordFrame + n;
      auto tx = decode_wire(r.rest());
      if (!tx) {
        // Whole, so not damage: a transaction this binary cannot read (counted and said).
        ++out.undecodable;
        out.undecodable_error = tx.error().message();
      } else {
        e.tx = std::move(*tx);
        // While an id is live a second kept record for it is ignored; after a done or refused
        // record it can enter again.
        kept.try_emplace(e.tx.tx_id, std::move(e));
      }
    } else if (kind == kDoneKind) {
      const auto id = r.id();
      // A done body is exactly one id, so bytes left over make it malformed too.
      if (!id || r.at != r.b.size()) {
        out.damage = "a done record that does not decode" + where;
        break;
      }
      kept.erase(*id);
    } else if (kind == kRefusedKind) {
      KeptRefusal f;
      const auto id = r.id();
      const auto from = kept_from_byte(r.number(1));
      f.at = static_cast<std::int64_t>(r.number(8));
      const std::uint64_t in_place = r.number(1);
      // The flag says whether a 32-byte id follows: 1 reads it, 0 goes straight on to the kind,
      // and any other value is malformed.
      if (in_place == 1) f.applied_in_place = r.id();
      else if (in_place != 0) r.bad = true;
      f.kind = r.short_text();
      const auto text = r.rest();
      if (!id || !from || r.bad) {
        out.damage = "a refused record that does not decode" + where;
        break;
      }
      f.id = *id;
      f.from = *from;
      f.text.assign(text.begin(), text.end());
      kept.erase(f.id);
      // One per id, its latest.
      if (auto prev = refusal_at.find(f.id); prev != refusal_at.end()) refusals[prev->second].reset();
      // The older slot is emptied rather than moved, so indices held for other ids stay right and
      // order follows each id's latest refusal: A, B, A comes out as B, A.
      refusal_at[f.id] = refusals.size();
      refusals.push_back(std::move(f));
    } else {
      out.damage = "a record of unknown kind" + where;
      break;
    }
    at += kRecordFrame + n;
    // Moves on only once the record has been taken in, so on damage it marks the end of the last
    // good record, from which open() sets the rest aside.
    out.whole = at;
  }
  // The map yields entries in id order; sorting by place brings back the order the transactions
  // were kept in.
  for (auto& [id, e] : kept) out.kept.push_back(std::move(e));
  std::stable_sort(out.kept.begin(), out.kept.end(),
                   [](const KeptEntry& a, const KeptEntry& b) { return a.place < b.place; });
  for (auto& f : refusals)
    if (f) out.refusals.push_back(std::move(*f));
}

// Reads errno, so it must run before any other call that could change it.
std::string kept_errno_text(std::string_view step, const std::filesystem::path& p) {
  return std::string(step) + " " + p.filename().string() + ": " + std::strerror(errno);
}

std::expected<std::vector<std::uint8_t>, std::string> read_whole_kept_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(kept_errno_text("opening", path));
  std::vector<std::uint8_t> out;
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before the close, which may set errno itself.
      std::string e = kept_errno_text("reading", path);
      ::close(fd);
      return std::unexpected(std::move(e));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

}  // namespace

// Picks the reader by the head. Bytes that match neither head, or are too short to hold one, come
// back as damage and not as an empty file.
KeptFileRead read_kept_file(std::span<const std::uint8_t> bytes) {
  KeptFileRead out;
  const auto begins = [&](std::string_view head) {
    return bytes.size() >= head.size() && std::equal(head.begin(), head.end(), bytes.begin());
  };
  if (begins(kKeptFileHead)) read_kept_v2(bytes, out);
  else if (begins(kKeptFileHeadV1)) read_kept_v1(bytes, out);
  else out.damage = "not a file of kept transactions";
  return out;
}

// Body: 8-byte place, 1-byte origin, peer text, then the transaction's wire bytes up to the end of
// the body.
Bytes kept_record_kept(const KeptEntry& entry) {
  Bytes body;
  put_be(body, static_cast<std::uint64_t>(entry.place), 8);
  body.push_back(static_cast<std::uint8_t>(entry.from));
  put_short_text(body, entry.peer);
  const Bytes wire = encode_transaction_wire(entry.tx);
  body.insert(body.end(), wire.begin(), wire.end());
  return kept_framed(kKeptKind, body);
}

Bytes kept_record_done(const TxId& id) { return kept_framed(kDoneKind, id.bytes); }

// Body: id, 1-byte origin, 8-byte time, a flag with an optional second id, the kind as short text,
// then the free text up to the end of the body.
Bytes kept_record_refused(const KeptRefusal& f) {
  Bytes body(f.id.bytes.begin(), f.id.bytes.end());
  body.push_back(static_cast<std::uint8_t>(f.from));
  put_be(body, static_cast<std::uint64_t>(f.at), 8);
  body.push_back(f.applied_in_place ? 1 : 0);
  if (f.applied_in_place) body.insert(body.end(), f.applied_in_place->bytes.begin(), f.applied_in_place->bytes.end());
  put_short_text(body, f.kind);
  body.insert(body.end(), f.text.begin(), f.text.end());
  return kept_framed(kRefusedKind, body);
}

// A whole format 2 file is used where it lies; a format 1 or damaged one is rebuilt in memory and
// written by sync(). A file that cannot be looked up or read is an error, but one that cannot yet
// be created or rewritten is not: the object is returned and a later sync tries again.
std::expected<KeptFile::Opened, std::string> KeptFile::open(Settings settings) {
  core::remove_stale_temporaries(settings.path);
  Opened o;
  o.file.reset(new KeptFile(std::move(settings)));
  KeptFile& f = *o.file;
  std::error_code ec;
  const bool present = std::filesystem::exists(f.s_.path, ec);
  if (ec) return std::unexpected("looking for " + f.s_.path.filename().string() + ": " + ec.message());
  if (!present) {
    // Created now, so that its space is taken while there is some; if it cannot be, at a sync.
    (void)f.create();
    return o;
  }
  auto bytes = read_whole_kept_file(f.s_.path);
  if (!bytes) return std::unexpected(bytes.error());
  o.read = read_kept_file(*bytes);
  // These are remembered but not queued: their records are in the file already, and remembering
  // them lets a compaction carry them over.
  for (const KeptRefusal& r : o.read.refusals) f.remember(r.id, kept_record_refused(r));
  const bool damaged = !o.read.damage.empty();
  if (!damaged && o.read.version == 2) {
    // Each entry points at its record in the file, so nothing has to be encoded or written again.
    for (const KeptEntry& e : o.read.kept)
      f.live_.emplace(e.tx.tx_id, Live{e.offset, e.length, e.place, 0, e.from, e.peer});
    for (const auto& [id, l] : f.live_) f.live_bytes_ += l.length;
    f.size_ = bytes->size();
    if (auto opened = f.open_fd(); !opened) return std::unexpected(opened.error());
    f.reserve_ahead();
    return o;
  }
  // Format 1, or damage: what is whole is written anew in format 2, after the rest is set aside.
  o.converted = o.read.version == 1;
  // Offsets in the old file are of no use to the new one, so the encoded records are held here
  // until they are laid out.
  std::map<TxId, Bytes> records;
  for (const KeptEntry& e : o.read.kept) {
    Bytes record = kept_record_kept(e);
    f.live_.emplace(e.tx.tx_id, Live{kInMemory, record.size(), e.place, 0, e.from, e.peer});
    f.live_bytes_ += record.size();
    records.emplace(e.tx.tx_id, std::move(record));
  }
  auto rewritten = f.compacted([&](const TxId& id, const Live&) -> std::expected<Bytes, std::string> { return records.at(id); });
  if (!rewritten) return std::unexpected(rewritten.error());
  // The offsets now describe a file that is not on disk yet; durable() answers false for as long
  // as pending_rewrite_ is set.
  f.take_offsets(*rewritten);
  f.pending_rewrite_ = std::move(rewritten->bytes);
  if (damaged) {
    // The first free name of `<file>.unreadable`, `.unreadable.1`, ...: what an earlier damage
    // set aside is not written over.
    std::filesystem::path aside = f.s_.path;
    aside.replace_filename(f.s_.path.filename().string() + ".unreadable");
    std::error_code ec;
    for (int n = 1; std::filesystem::exists(aside, ec) && n < 1000; ++n)
      aside.replace_filename(f.s_.path.filename().string() + ".unreadable." + std::to_string(n));
    f.aside_path_ = aside;
    o.set_aside = aside;
    // Everything from the first damaged byte on, even records behind it that may be intact. If 420
    // of 500 bytes are whole, the last 80 go aside.
    f.pending_aside_.assign(bytes->begin() + static_cast<std::ptrdiff_t>(o.read.whole), bytes->end());
  }
  if (auto written = f.sync(); !written) o.set_aside_error = written.error();
  return o;
}

KeptFile::~KeptFile() {
  if (fd_ >= 0) ::close(fd_);
}

void KeptFile::append(const Bytes& record) { unwritten_.insert(unwritten_.end(), record.begin(), record.end()); }

// Takes effect in memory at once and on disk at the next sync. An id that is already live is left
// as it is, first origin and place included.
void KeptFile::keep(const KeptEntry& entry) {
  if (live_.contains(entry.tx.tx_id)) return;
  const Bytes record = kept_record_kept(entry);
  // unwritten_.size() is where this record will start in the queue, so it must be read before
  // append() makes the queue longer.
  live_.emplace(entry.tx.tx_id, Live{kInMemory, record.size(), entry.place, unwritten_.size(), entry.from, entry.peer});
  live_bytes_ += record.size();
  fresh_.push_back(entry.tx.tx_id);
  append(record);
}

// An id that is not live queues nothing, so repeated calls add no records. The kept record itself
// stays in the file as dead space until a compaction.
void KeptFile::done(const TxId& id) {
  auto l = live_.find(id);
  if (l == live_.end()) return;
  live_bytes_ -= std::min(live_bytes_, l->second.length);
  live_.erase(l);
  append(kept_record_done(id));
}

// Ends a live entry as done() does, but remembers the record too, so that it outlives a
// compaction. A refusal of an id that is not live is neither written nor remembered.
void KeptFile::refused(const KeptRefusal& refusal) {
  auto l = live_.find(refusal.id);
  if (l == live_.end()) return;
  live_bytes_ -= std::min(live_bytes_, l->second.length);
  live_.erase(l);
  Bytes record = kept_record_refused(refusal);
  append(record);
  remember(refusal.id, std::move(record));
}

// Holds the newest refusals_remembered records and drops the oldest first. One id may appear more
// than once; compacted() picks its latest.
void KeptFile::remember(const TxId& id, Bytes record) {
  refusal_bytes_ += record.size();
  refusals_.emplace_back(id, std::move(record));
  while (refusals_.size() > s_.refusals_remembered) {
    refusal_bytes_ -= std::min(refusal_bytes_, refusals_.front().second.size());
    refusals_.pop_front();
  }
}

std::optional<std::pair<KeptFrom, std::string>> KeptFile::from_of(const TxId& id) const {
  auto l = live_.find(id);
  if (l == live_.end()) return std::nullopt;
  return std::pair{l->second.from, l->second.peer};
}

// True when the record has been flushed to the file in place: it is still live, a sync has given
// it an offset, and no rewrite is waiting.
bool KeptFile::durable(const TxId& id) const {
  auto l = live_.find(id);
  return l != live_.end() && l->second.offset != kInMemory && !pending_rewrite_;
}

std::expected<void, std::string> KeptFile::create() {
  const std::span<const std::uint8_t> head(reinterpret_cast<const std::uint8_t*>(kKeptFileHead.data()),
                                           kKeptFileHead.size());
  if (auto made = core::create_file_atomic(s_.path, head, 0600); !made) {
    // One that appeared meanwhile is not replaced: it is only ever made here.
    return std::unexpected(made.error());
  }
  // Set before the file is opened, because reserve_ahead() measures from it, and a later
  // ensure_open() that finds the file made but not open relies on it.
  size_ = kKeptFileHead.size();
  if (auto opened = open_fd(); !opened) return opened;
  reserve_ahead();
  return {};
}

std::expected<void, std::string> KeptFile::open_fd() {
  if (fd_ >= 0) ::close(fd_);
  created_ = false;
  fd_ = ::open(s_.path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) return std::unexpected(kept_errno_text("opening", s_.path));
  struct stat st {};
  // st_blocks counts units of 512 bytes. If the size cannot be had, 0 only makes reserve_ahead()
  // ask for space sooner.
  allocated_ = ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_blocks) * 512 : 0;
  created_ = true;
  return {};
}

// Takes disk space ahead of the appends, topping up once less than half the reserve is left: with
// 3 MiB written and a reserve of 1 MiB, it asks for 4 MiB in all when under 3.5 MiB is allocated.
// A failure is only counted, as appends can go on without it.
void KeptFile::reserve_ahead() {
  if (fd_ < 0 || reserve_unsupported_ || s_.reserve == 0) return;
  if (allocated_ >= size_ + s_.reserve / 2) return;
  const std::size_t want = size_ + s_.reserve;
  // KEEP_SIZE leaves the file's length alone; otherwise the reader, which goes on to the end of
  // the file, would take the reserved zeros for records.
  if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(want)) == 0) {
    allocated_ = want;
    return;
  }
  // A filesystem without it keeps no reserve; a full one is asked again after the next write.
  if (errno == EOPNOTSUPP || errno == ENOSYS) reserve_unsupported_ = true;
  ++reserve_failures_;
  reserve_error_ = std::strerror(errno);
}

// Builds a new file image and changes no state, so a failed record_of costs nothing. record_of
// supplies each record's bytes, from memory when opening and from the old file when compacting.
std::expected<KeptFile::Compacted, std::string> KeptFile::compacted(
    const std::function<std::expected<Bytes, std::string>(const TxId&, const Live&)>& record_of) const {
  Compacted c;
  c.bytes.assign(kKeptFileHead.begin(), kKeptFileHead.end());
  std::vector<std::pair<std::int64_t, const TxId*>> order;
  order.reserve(live_.size());
  for (const auto& [id, l] : live_) order.emplace_back(l.place, &id);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The latest refusal of each id, oldest first, ahead of the live records: a transaction kept
  // again after a refusal of its id must come after that refusal, which a reader lets remove it.
  std::set<TxId> later;
  std::vector<const Bytes*> latest;
  // Walking from the newest, the first sight of an id is its latest refusal; the second loop turns
  // the order round again. Refusals A1, B1, A2 are picked as A2, B1 and written as B1, A2.
  for (auto r = refusals_.rbegin(); r != refusals_.rend(); ++r)
    if (later.insert(r->first).second) latest.push_back(&r->second);
  for (auto r = latest.rbegin(); r != latest.rend(); ++r) c.bytes.insert(c.bytes.end(), (*r)->begin(), (*r)->end());
  for (const auto& [place, id] : order) {
    auto record = record_of(*id, live_.at(*id));
    if (!record) return std::unexpected(record.error());
    // The offset is the image's length before the record is added, so it must be noted first.
    c.placed[*id] = {c.bytes.size(), record->size()};
    c.bytes.insert(c.bytes.end(), record->begin(), record->end());
  }
  return c;
}

// Points the live entries at their places in the new image and counts live_bytes_ afresh. An entry
// the image does not hold keeps its old offset.
void KeptFile::take_offsets(const Compacted& c) {
  live_bytes_ = 0;
  for (auto& [id, l] : live_) {
    if (auto at = c.placed.find(id); at != c.placed.end()) {
      l.offset = at->second.first;
      l.length = at->second.second;
    }
    live_bytes_ += l.length;
  }
}

// A failed write returns before size_, the offsets or the descriptor are touched, so they still
// describe the old file.
std::expected<void, std::string> KeptFile::rewrite(std::span<const std::uint8_t> bytes, const Compacted* offsets) {
  if (auto written = core::write_file_atomic(s_.path, bytes, 0600); !written) return written;
  // The file is the new one from here on: the descriptor on the old one goes, and the next
  // write opens the new one.
  size_ = bytes.size();
  if (offsets) take_offsets(*offsets);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  created_ = false;
  allocated_ = 0;
  return ensure_open();
}

// May run only when each live entry has a real offset, which sync() sees to by calling it after
// fresh_ is settled; kInMemory would be taken for a file position.
std::expected<void, std::string> KeptFile::compact() {
  // Read back from the file before it is replaced: the live records are all on disk here.
  auto c = compacted([this](const TxId&, const Live& l) -> std::expected<Bytes, std::string> {
    Bytes b(l.length);
    std::size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = ::pread(fd_, b.data() + done, b.size() - done, static_cast<off_t>(l.offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(kept_errno_text("reading back", s_.path));
      done += static_cast<std::size_t>(n);
    }
    return b;
  });
  if (!c) return std::unexpected(c.error());
  if (auto written = rewrite(c->bytes, &*c); !written) return written;
  ++compactions_;
  return {};
}

// Does nothing while a descriptor is in use. Otherwise it makes or opens the file, which is how a
// sync recovers from an earlier failure to create or open it.
std::expected<void, std::string> KeptFile::ensure_open() {
  if (created_) return {};
  std::error_code ec;
  if (!std::filesystem::exists(s_.path, ec)) return create();
  if (auto opened = open_fd(); !opened) return opened;
  reserve_ahead();
  return {};
}

// On an error the queue and whatever rewrite is still pending stay in memory, so calling it again
// takes up the work where it stopped.
std::expected<void, std::string> KeptFile::sync() {
  // What open() found to write anew goes first: nothing can be appended behind damage.
  if (!pending_aside_.empty()) {
    // Goes ahead of the rewrite, which replaces the only file holding these bytes; if they cannot
    // be saved, the damaged file is left in place.
    if (auto set = core::write_file_atomic(aside_path_, pending_aside_, 0600); !set) return set;
    pending_aside_.clear();
  }
  if (pending_rewrite_) {
    // Offsets were set when it was built; what was kept since comes after it.
    if (auto written = core::write_file_atomic(s_.path, *pending_rewrite_, 0600); !written) return written;
    size_ = pending_rewrite_->size();
    pending_rewrite_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    created_ = false;
  }
  if (auto opened = ensure_open(); !opened) return opened;
  if (unwritten_.empty()) return {};
  // At the end of what is whole, so that a write cut short by a failure is written over.
  std::size_t done = 0;
  while (done < unwritten_.size()) {
    const ssize_t n = ::pwrite(fd_, unwritten_.data() + done, unwritten_.size() - done, static_cast<off_t>(size_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(kept_errno_text("appending to", s_.path));
    done += static_cast<std::size_t>(n);
  }
  // size_ moves on only after this succeeds. Until then a retry writes the same queue at the same
  // place, and nothing is reported durable.
  if (::fdatasync(fd_) != 0) return std::unexpected(kept_errno_text("syncing", s_.path));
  // Uses size_ as it was before the append: with size_ at 1000, a record queued at 45 lands at
  // 1045. Ids done or refused before this sync are no longer in live_ and are passed over.
  for (const TxId& id : fresh_)
    if (auto l = live_.find(id); l != live_.end() && l->second.offset == kInMemory)
      l->second.offset = size_ + l->second.unwritten_at;
  fresh_.clear();
  size_ += unwritten_.size();
  unwritten_.clear();
  reserve_ahead();
  // What a compacted file would need, roughly: the head, the live records and the remembered
  // refusals. With 300 KiB of it in a 700 KiB file, twice that is 600, so a compaction pays; with
  // 400 KiB it does not.
  const std::size_t live = kKeptFileHead.size() + live_bytes_ + refusal_bytes_;
  if (size_ >= std::max(s_.compact_at, next_compaction_) && live * 2 < size_) {
    // A compaction that cannot be written (a full disk) leaves the file as it is, to grow.
    if (!compact()) next_compaction_ = size_ + s_.compact_at;
  }
  return {};
}

}  // namespace tesmir::node
