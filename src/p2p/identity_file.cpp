#include "p2p/identity_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <spdlog/spdlog.h>

#include "core/atomic_file.hpp"
#include "crypto/secret.hpp"

namespace tesmir::p2p {

namespace {

using libp2p::ErrorKind;
using libp2p::fail;

std::unexpected<libp2p::Error> io_fail(const std::string& what, const std::filesystem::path& path, int err) {
  return fail(ErrorKind::Io, what + " `" + path.string() + "`: " + std::strerror(err));
}

// Reads at most one byte more than a key file holds, so a huge file is not loaded to be refused.
libp2p::Expected<LoadedIdentity> load(const std::filesystem::path& path, const struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_fail("reading identity file", path, errno);
  crypto::SecretBytes buf(libp2p::kPrivateKeyFileSize + 1);
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return io_fail("reading identity file", path, err);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  auto key = libp2p::IdentityKey::from_private_protobuf(buf.span().first(got));
  if (!key) return fail(ErrorKind::Malformed, "decoding identity file `" + path.string() + "`: " + key.error().message);
  LoadedIdentity out{std::move(*key), false, (st.st_mode & 077) != 0};
  spdlog::info("[tesmir_p2p::network] loaded persistent P2P identity file={}", path.string());
  if (out.loose_permissions) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    spdlog::warn(
        "[tesmir_p2p::network] P2P identity file is readable by other users; whoever reads it can act as this node. "
        "Restrict it with chmod 600 file={} mode={}",
        path.string(), mode);
  }
  return out;
}

libp2p::Expected<LoadedIdentity> create(const std::filesystem::path& path) {
  auto key = libp2p::IdentityKey::generate();
  if (!key) return std::unexpected(key.error());
  const auto dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(ErrorKind::Io, "creating directory `" + dir.string() + "`: " + ec.message());
  }
  auto encoded = key->to_private_protobuf();
  if (auto w = core::create_file_atomic(path, encoded.span(), 0600); !w) {
    return fail(ErrorKind::Io, "writing identity file: " + w.error());
  }
  spdlog::info("[tesmir_p2p::network] generated and saved new P2P identity file={}", path.string());
  return LoadedIdentity{std::move(*key), true, false};
}

}  // namespace

libp2p::Expected<LoadedIdentity> load_or_create_identity(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return load(path, st);
  if (errno != ENOENT) return io_fail("reading identity file", path, errno);
  return create(path);
}

}  // namespace tesmir::p2p
