// The identity key file: created whole and private, loaded back as the same identity, and
// never rewritten when it is there already, whatever it holds.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "p2p/identity_file.hpp"
#include "p2p/libp2p/peer_id.hpp"

namespace tesmir::p2p {
namespace {

namespace fs = std::filesystem;

class IdentityFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tesmir-identity-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const fs::path& p, const std::string& bytes, fs::perms perms) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    fs::permissions(p, perms);
  }

  fs::path dir_;
};

TEST_F(IdentityFile, CreatedWithItsDirectoryPrivateAndLoadedBackAsTheSamePeer) {
  const auto path = dir_ / "deep" / "er" / "identity.key";
  auto first = load_or_create_identity(path);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->created);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 68);
  // Nothing but the key file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}), 1);

  auto second = load_or_create_identity(path);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(second->created);
  EXPECT_FALSE(second->loose_permissions);
  EXPECT_EQ(libp2p::PeerId::from_public_key(second->key.public_key()),
            libp2p::PeerId::from_public_key(first->key.public_key()));
  const auto bytes = contents(path);
  auto encoded = second->key.to_private_protobuf();
  EXPECT_EQ(bytes, std::string(encoded.span().begin(), encoded.span().end()));
}

TEST_F(IdentityFile, AnExistingFileIsNeverRewritten) {
  // A 10-byte file, a 69-byte one and a file of the right size with another key type.
  std::string wrong_type(68, '\x01');
  wrong_type[0] = 0x08;
  wrong_type[1] = 0x02;
  for (const std::string& bad : {std::string(10, 'x'), std::string(69, '\0'), wrong_type}) {
    const auto path = dir_ / "identity.key";
    write(path, bad, fs::perms::owner_read | fs::perms::owner_write);
    auto r = load_or_create_identity(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, libp2p::ErrorKind::Malformed);
    EXPECT_NE(r.error().message.find("decoding identity file"), std::string::npos);
    EXPECT_EQ(contents(path), bad);
  }
  // A directory where the file should be is an input-output error, and stays a directory.
  const auto as_dir = dir_ / "is-a-dir";
  fs::create_directories(as_dir);
  auto r = load_or_create_identity(as_dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, libp2p::ErrorKind::Io);
  EXPECT_TRUE(fs::is_directory(as_dir));
}

TEST_F(IdentityFile, AFileOthersCanReadIsLoadedWithAWarning) {
  auto key = *libp2p::IdentityKey::generate();
  auto encoded = key.to_private_protobuf();
  const auto path = dir_ / "identity.key";
  write(path, std::string(encoded.span().begin(), encoded.span().end()),
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto r = load_or_create_identity(path);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->loose_permissions);
  EXPECT_EQ(r->key.raw_public_key(), key.raw_public_key());
}

}  // namespace
}  // namespace tesmir::p2p
