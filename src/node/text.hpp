#pragma once
// Small text checks shared by the command line, logging and start-up.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tesmir::node {

bool is_valid_utf8(std::string_view text);

// The process environment's value of a variable: nothing when unset.
const char* env_or_null(const char* name);

// The whole file, or the operating system's error text.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace tesmir::node
