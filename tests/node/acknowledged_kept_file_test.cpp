// The kept file alone: a record cut short or bytes that are no record lose only what follows
// them, what a start rewrites reads back whole, removals and refusals survive a reopen and a
// compaction, and the space it reserves ahead lets it write on a full disk.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "node/apply_fixture.hpp"
#include "node/kept_file.hpp"
#include "node/kept_file_view.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::node::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write_bytes(const fs::path& p, std::span<const std::uint8_t> b) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()),
                                                            static_cast<std::streamsize>(b.size()));
}
std::vector<TxId> ids_of(const KeptFileRead& r) {
  std::vector<TxId> out;
  for (const KeptEntry& e : r.kept) out.push_back(e.tx.tx_id);
  return out;
}

// Four transfers of one sender and the file that keeps them, in format 2 as the journal writes it.
struct FourKept {
  LoopWorld w;
  std::vector<Transaction> txs;
  std::vector<std::uint8_t> file;
  std::vector<std::size_t> ends;  // where each record ends
  FourKept() {
    const Nonce n = w.world.nonce_of(w.key(1).id);
    file.assign(kKeptFileHead.begin(), kKeptFileHead.end());
    for (int i = 0; i < 4; ++i) {
      txs.push_back(w.transfer_tx(1, n + static_cast<Nonce>(i), kGenesisTs + 20 + i));
      const Bytes r = kept_record_kept(KeptEntry{i + 1, i % 2 ? KeptFrom::peer : KeptFrom::wallet,
                                                 i % 2 ? "12D3KooWpeer" : "", txs.back(), 0, 0});
      file.insert(file.end(), r.begin(), r.end());
      ends.push_back(file.size());
    }
  }
  std::vector<TxId> first(std::size_t n) const {
    std::vector<TxId> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(txs[i].tx_id);
    return out;
  }
};

// The file cut or extended anywhere: every record written whole before the damage is read,
// nothing after it; a start sets the rest aside byte for byte, rewrites what is whole, and
// journals on after it.
TEST(AcknowledgedKeptFile, EveryRecordWrittenWholeBeforeTheDamageIsTakenUp) {
  FourKept f;
  const auto& b = f.file;
  const std::size_t head = kKeptFileHead.size();
  const auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); };
  const auto with = [&](std::vector<std::uint8_t> tail) {
    std::vector<std::uint8_t> out = b;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  Bytes wrong_sum = kept_record_done(f.txs[0].tx_id);
  wrong_sum.back() ^= 1;
  Bytes short_record = kept_record_kept(KeptEntry{9, KeptFrom::wallet, "", f.txs[0], 0, 0});
  short_record.resize(20);
  std::vector<std::uint8_t> flipped = b;
  flipped[f.ends[1] + 40] ^= 0x10;  // inside the third record's body
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t whole;  // records read
    bool damaged;
  } rows[] = {
      {"cut inside the head", cut(10), 0, true},
      {"cut after the head", cut(head), 0, false},
      {"cut inside the first length", cut(head + 3), 0, true},
      {"cut inside the first body", cut(head + 200), 0, true},
      {"cut inside the first checksum", cut(f.ends[0] - 3), 0, true},
      {"cut after the second record", cut(f.ends[1]), 2, false},
      {"cut inside the third body", cut(f.ends[1] + 100), 2, true},
      {"one byte short", cut(b.size() - 1), 3, true},
      {"extended with bytes that are no record", with({'n', 'o', 't', ' ', 'a', ' ', 'r', 'e', 'c', 'o', 'r', 'd', '!', '!'}), 4, true},
      {"extended with zeros", with(std::vector<std::uint8_t>(1'024, 0)), 4, true},
      {"extended with a record cut short", with(short_record), 4, true},
      {"extended with a record whose checksum is wrong", with(wrong_sum), 4, true},
      {"a byte changed inside the third record", flipped, 2, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const KeptFileRead read = read_kept_file(row.bytes);
    EXPECT_EQ(ids_of(read), f.first(row.whole));
    EXPECT_EQ(!read.damage.empty(), row.damaged) << read.damage;

    tesmir::test::TempDir dir(tesmir::test::kMemoryBacked, "kept-damage");
    const fs::path file = dir.path / "kept-transactions.bin";
    write_bytes(file, row.bytes);
    auto opened = KeptFile::open(KeptFile::Settings{file, 0});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(ids_of(opened->read), f.first(row.whole));
    fs::path aside = file;
    aside += ".unreadable";
    if (row.damaged) {
      EXPECT_TRUE(opened->set_aside_error.empty()) << opened->set_aside_error;
      const std::vector<std::uint8_t> rest(row.bytes.begin() + static_cast<std::ptrdiff_t>(read.whole), row.bytes.end());
      EXPECT_EQ(file_bytes(aside), rest);
    } else {
      EXPECT_FALSE(fs::exists(aside));
    }
    // Whole again, and journaled on after what it kept.
    const KeptFileRead again = read_kept_file_at(file);
    EXPECT_TRUE(again.damage.empty()) << again.damage;
    EXPECT_EQ(ids_of(again), f.first(row.whole));
    if (row.whole < 4) opened->file->keep(KeptEntry{100, KeptFrom::wallet, "", f.txs[row.whole], 0, 0});
    ASSERT_TRUE(opened->file->sync());
    EXPECT_EQ(ids_kept_in(file), f.first(std::min<std::size_t>(row.whole + 1, 4)));
  }
}

// A transaction kept again after a refusal of its id: a start that rewrites the damaged file
// writes the refusal ahead of it, so the next start still takes it up (a refusal written after
// it would remove it).
TEST(SaysTrueKeptFile, ATransactionKeptAgainAfterItsRefusalSurvivesTheRewrite) {
  FourKept f;
  const Transaction& tx = f.txs[0];
  std::vector<std::uint8_t> bytes(kKeptFileHead.begin(), kKeptFileHead.end());
  for (const Bytes& r : {kept_record_refused(KeptRefusal{tx.tx_id, KeptFrom::peer, 1789040100, "nonce", "invalid nonce", {}}),
                         kept_record_kept(KeptEntry{1, KeptFrom::peer, "12D3KooWpeer", tx, 0, 0})})
    bytes.insert(bytes.end(), r.begin(), r.end());
  ASSERT_EQ(ids_of(read_kept_file(bytes)), f.first(1));
  bytes.push_back('K');  // damage: a record cut short
  tesmir::test::TempDir dir(tesmir::test::kMemoryBacked, "kept-refused-then-kept");
  const fs::path file = dir.path / "kept-transactions.bin";
  write_bytes(file, bytes);
  auto opened = KeptFile::open(KeptFile::Settings{file, 0});
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->file->sync());
  const KeptFileRead again = read_kept_file(file_bytes(file));
  EXPECT_TRUE(again.damage.empty()) << again.damage;
  EXPECT_EQ(ids_of(again), f.first(1));
  EXPECT_EQ(again.refusals.size(), 1u);
}

// A second damage sets its bytes aside beside the first's, which stay as they were.
TEST(AcknowledgedKeptFile, ASecondDamageKeepsWhatTheFirstSetAside) {
  FourKept f;
  tesmir::test::TempDir dir(tesmir::test::kMemoryBacked, "kept-damage-twice");
  const fs::path file = dir.path / "kept-transactions.bin";
  std::vector<std::uint8_t> first(f.file.begin(), f.file.begin() + static_cast<std::ptrdiff_t>(f.ends[1] + 100));
  write_bytes(file, first);
  {
    auto opened = KeptFile::open(KeptFile::Settings{file, 0});
    ASSERT_TRUE(opened) << opened.error();
  }
  fs::path aside = file;
  aside += ".unreadable";
  const std::vector<std::uint8_t> first_rest = file_bytes(aside);
  ASSERT_FALSE(first_rest.empty());
  std::vector<std::uint8_t> second = file_bytes(file);
  second.insert(second.end(), {'n', 'o', 't', ' ', 'a', ' ', 'r', 'e', 'c', 'o', 'r', 'd'});
  write_bytes(file, second);
  auto opened = KeptFile::open(KeptFile::Settings{file, 0});
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->set_aside);
  EXPECT_NE(*opened->set_aside, aside);
  EXPECT_EQ(file_bytes(aside), first_rest);
  EXPECT_EQ(file_bytes(*opened->set_aside), (std::vector<std::uint8_t>{'n', 'o', 't', ' ', 'a', ' ', 'r', 'e', 'c', 'o', 'r', 'd'}));
  EXPECT_EQ(ids_of(opened->read), f.first(2));
}

// What an earlier binary wrote at a stop (format 1, with the copies it kept) is taken up as far
// as it is whole and rewritten in format 2, its order kept and each transaction once.
TEST(AcknowledgedKeptFile, AFileOfTheFirstFormatIsTakenUpAsFarAsItIsWholeAndRewritten) {
  FourKept f;
  std::vector<std::uint8_t> v1(kKeptFileHeadV1.begin(), kKeptFileHeadV1.end());
  for (int i : {0, 1, 0, 2, 1, 3}) {
    const Bytes wire = encode_transaction_wire(f.txs[static_cast<std::size_t>(i)]);
    for (int shift = 24; shift >= 0; shift -= 8) v1.push_back(static_cast<std::uint8_t>(wire.size() >> shift));
    v1.insert(v1.end(), wire.begin(), wire.end());
  }
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t whole;
  } rows[] = {
      {"whole", v1, 4},
      {"cut inside the last", std::vector<std::uint8_t>(v1.begin(), v1.end() - 30), 3},
      {"extended with bytes that are no transaction", [&] {
         auto e = v1;
         for (std::uint8_t c : std::initializer_list<std::uint8_t>{0, 0, 0, 3, 'a', 'b', 'c'}) e.push_back(c);
         return e;
       }(), 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tesmir::test::TempDir dir(tesmir::test::kMemoryBacked, "kept-v1");
    const fs::path file = dir.path / "kept-transactions.bin";
    write_bytes(file, row.bytes);
    auto opened = KeptFile::open(KeptFile::Settings{file, 0});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->converted);
    EXPECT_EQ(ids_of(opened->read), f.first(row.whole));
    const KeptFileRead again = read_kept_file_at(file);
    EXPECT_EQ(again.version, 2u);
    EXPECT_TRUE(again.damage.empty());
    EXPECT_EQ(ids_of(again), f.first(row.whole));
  }
}

// Removals and refusals hold over a reopen; a file that is mostly removed records is compacted
// (replaced whole) to what is live, in its order, with the refusals it remembers.
TEST(AcknowledgedKeptFile, RemovalsAndRefusalsHoldAndACompactionKeepsWhatIsLiveInItsOrder) {
  LoopWorld w;
  tesmir::test::TempDir dir(tesmir::test::kMemoryBacked, "kept-compact");
  const fs::path file = dir.path / "kept-transactions.bin";
  std::vector<Transaction> txs;
  const Nonce n = w.world.nonce_of(w.key(2).id);
  for (int i = 0; i < 60; ++i) txs.push_back(w.transfer_tx(2, n + static_cast<Nonce>(i), kGenesisTs + 20 + i));
  auto opened = KeptFile::open(KeptFile::Settings{file, 0, 64 << 10, 4});
  ASSERT_TRUE(opened) << opened.error();
  KeptFile& k = *opened->file;
  // Placed as the loop places them: the 60th was put back at the queue's front.
  for (int i = 0; i < 60; ++i) k.keep(KeptEntry{i == 59 ? -1 : i + 1, KeptFrom::wallet, "", txs[static_cast<std::size_t>(i)], 0, 0});
  ASSERT_TRUE(k.sync());
  EXPECT_TRUE(k.durable(txs[0].tx_id));
  for (int i = 0; i < 57; ++i) {
    if (i % 10 == 0) k.refused(KeptRefusal{txs[static_cast<std::size_t>(i)].tx_id, KeptFrom::wallet, 1'789'040'100 + i,
                                           "InvalidNonce", "invalid nonce: expected 3, got 4"});
    else k.done(txs[static_cast<std::size_t>(i)].tx_id);
  }
  const std::size_t before = k.size();
  ASSERT_TRUE(k.sync());
  EXPECT_EQ(k.compactions(), 1u);
  EXPECT_LT(k.size(), before / 4);
  const KeptFileRead read = read_kept_file_at(file);
  EXPECT_TRUE(read.damage.empty()) << read.damage;
  EXPECT_EQ(ids_of(read), (std::vector<TxId>{txs[59].tx_id, txs[57].tx_id, txs[58].tx_id}));
  // The four refusals remembered are the latest ones.
  ASSERT_EQ(read.refusals.size(), 4u);
  EXPECT_EQ(read.refusals.front().id, txs[20].tx_id);
  EXPECT_EQ(read.refusals.back().id, txs[50].tx_id);
  EXPECT_EQ(read.refusals.back().text, "invalid nonce: expected 3, got 4");
  EXPECT_EQ(read.refusals.back().at, 1'789'040'150);
  // A reopen journals on after the compacted file: a removal there holds too.
  opened->file.reset();
  auto reopened = KeptFile::open(KeptFile::Settings{file, 0, 64 << 10, 4});
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(ids_of(reopened->read), ids_of(read));
  reopened->file->done(txs[57].tx_id);
  ASSERT_TRUE(reopened->file->sync());
  EXPECT_EQ(ids_kept_in(file), (std::vector<TxId>{txs[59].tx_id, txs[58].tx_id}));
}

// A small filesystem of the test's own, filled to its last byte after the file was opened: the
// space the file reserved ahead takes what is kept; without a reserve the write fails, the
// records stay in memory and are written whole once there is room.
TEST(AcknowledgedKeptFile, TheSpaceReservedAheadTakesWhatIsKeptOnAFullDisk) {
  FourKept f;
  const struct {
    const char* name;
    std::size_t reserve;
    bool written_while_full;
  } rows[] = {{"with a reserve", 1 << 20, true}, {"without one", 0, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tesmir::test::TempDir dir("kept-full");
    if (::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=4m") != 0)
      GTEST_SKIP() << "a filesystem of the test's own needs the right to mount one: " << std::strerror(errno);
    struct Unmount {
      fs::path p;
      ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{dir.path};
    const fs::path file = dir.path / "kept-transactions.bin";
    auto opened = KeptFile::open(KeptFile::Settings{file, row.reserve});
    ASSERT_TRUE(opened) << opened.error();
    KeptFile& k = *opened->file;
    {
      std::ofstream fill(dir.path / "fill", std::ios::binary);
      const std::string block(1 << 16, 'x');
      while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      }
    }
    // The filler wrote what it could in whole pages: the last bytes go one at a time.
    for (std::ofstream tail(dir.path / "tail", std::ios::binary); tail.put('x') && tail.flush();) {
    }
    for (int r = 0; r < 50; ++r)
      for (const Transaction& tx : f.txs)
        k.keep(KeptEntry{r * 4 + static_cast<std::int64_t>(k.kept()), KeptFrom::wallet, "",
                         [&] {
                           Transaction t = tx;
                           t.timestamp += r;
                           t.tx_id = t.compute_tx_id();
                           return t;
                         }(),
                         0, 0});
    const auto synced = k.sync();
    EXPECT_EQ(synced.has_value(), row.written_while_full) << (synced ? "" : synced.error());
    if (row.written_while_full) {
      EXPECT_EQ(ids_kept_in(file).size(), 200u);
    } else {
      EXPECT_LT(ids_kept_in(file).size(), 200u);  // what the last free page took
    }
    if (!row.written_while_full) {
      EXPECT_NE(synced.error().find("No space left on device"), std::string::npos) << synced.error();
      EXPECT_GT(k.unwritten_bytes(), 0u);
      fs::remove(dir.path / "fill");
      ASSERT_TRUE(k.sync());
      EXPECT_EQ(ids_kept_in(file).size(), 200u);
    }
  }
}

}  // namespace
}  // namespace tesmir::node::test
