#pragma once
// Replacing a file so that a crash at any moment leaves either the old content or the new,
// never a truncated file: the bytes go to a fresh temporary file beside it, which is synced
// and then renamed over the target, and the directory is synced after the rename.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tesmir::core {

// `mode` is the permission of the new file (the temporary file is created with it, so the
// content is never readable by others even for a moment). The error is a text naming the step.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                                   unsigned mode = 0644);
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                                                   unsigned mode = 0644);

// The same for a file that must not exist yet: the synced temporary file is linked into place,
// which fails (EEXIST, "already exists") rather than replace a file that appeared meanwhile.
std::expected<void, std::string> create_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                                    unsigned mode = 0600);

// Removes the temporary files that replacements of `path` left beside it when the process died
// between creating one and renaming it. Only for a file whose one writer is not writing now
// (at its owner's start); what cannot be removed stays.
void remove_stale_temporaries(const std::filesystem::path& path);

}  // namespace tesmir::core
