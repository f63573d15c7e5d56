#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace tesmir::core {

namespace {

std::string errno_text(std::string_view step, const std::filesystem::path& p) {
  return std::string(step) + " " + p.string() + ": " + std::strerror(errno);
}

void sync_dir(const std::filesystem::path& dir) {
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

// The temporary files of `path` are named this, then random digits.
std::string temporary_prefix(const std::filesystem::path& path) { return "." + path.filename().string() + ".tmp-"; }

// Writes and syncs a fresh temporary file beside `path` and returns its name.
std::expected<std::filesystem::path, std::string> write_temporary(const std::filesystem::path& path,
                                                                  const std::filesystem::path& dir,
                                                                  std::span<const std::uint8_t> bytes, unsigned mode) {
  std::random_device rd;
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = dir / (temporary_prefix(path) + std::to_string(rd()));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0 && errno != EEXIST) return std::unexpected(errno_text("creating", tmp));
  }
  if (fd < 0) return std::unexpected(errno_text("creating", tmp));
  // The umask may have narrowed the mode; the file gets exactly the one asked for.
  (void)::fchmod(fd, static_cast<mode_t>(mode));
  auto fail = [&](std::string_view step) {
    std::string text = errno_text(step, tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(text));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("writing");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("syncing");
  if (::close(fd) != 0) {
    std::string text = errno_text("closing", tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(text));
  }
  return tmp;
}

std::filesystem::path dir_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                                   unsigned mode) {
  const auto dir = dir_of(path);
  auto tmp = write_temporary(path, dir, bytes, mode);
  if (!tmp) return std::unexpected(std::move(tmp.error()));
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    std::string text = errno_text("renaming onto", path);
    ::unlink(tmp->c_str());
    return std::unexpected(std::move(text));
  }
  sync_dir(dir);
  return {};
}

std::expected<void, std::string> create_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                                    unsigned mode) {
  const auto dir = dir_of(path);
  auto tmp = write_temporary(path, dir, bytes, mode);
  if (!tmp) return std::unexpected(std::move(tmp.error()));
  if (::link(tmp->c_str(), path.c_str()) != 0) {
    std::string text = errno_text("creating", path);
    ::unlink(tmp->c_str());
    return std::unexpected(std::move(text));
  }
  ::unlink(tmp->c_str());
  sync_dir(dir);
  return {};
}

void remove_stale_temporaries(const std::filesystem::path& path) {
  const std::string prefix = temporary_prefix(path);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_of(path), ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > prefix.size() && name.starts_with(prefix) &&
        name.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
      std::error_code rec;
      std::filesystem::remove(e.path(), rec);
    }
  }
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                                                   unsigned mode) {
  return write_file_atomic(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

}  // namespace tesmir::core
