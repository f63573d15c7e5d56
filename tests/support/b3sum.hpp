#pragma once
// The BLAKE3 digest of a tagged message (the tag, one zero byte, then the bytes) as the
// system's own b3sum tool computes it: the independent reference the digest tests compare with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "core/types.hpp"

namespace tesmir::test {

inline std::string b3sum_tagged(std::string_view tag, const Bytes& bytes) {
  char path[] = "/tmp/tesmir-b3sum-XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(tag.data(), static_cast<std::streamsize>(tag.size()));
    out.put('\0');
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string hex;
  if (FILE* p = ::popen((std::string("b3sum --no-names ") + path).c_str(), "r")) {
    char buf[128] = {};
    if (std::fgets(buf, sizeof buf, p)) hex = buf;
    ::pclose(p);
  }
  std::remove(path);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
  return hex;
}

}  // namespace tesmir::test
