// The POSIX replacement of a file with permission bits of the caller's choosing, for files that
// root writes for every user (the machine's defaults): their mode must not come from root's
// umask, nor from an older file's mistaken one.
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>
#include <system_error>

namespace agent::config {

// replace_file (durable_file.h), with the new file given `mode` before it is renamed over
// `target`, whatever the umask and the old file's mode.
std::error_code replace_file_with_mode(const std::filesystem::path& target, std::string_view bytes,
                                       mode_t mode);

}  // namespace agent::config
