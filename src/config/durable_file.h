// Replacing a file so that a crash or a power loss at any moment leaves either the old file or
// the new one, whole. Implemented once per platform (durable_file_posix.cpp,
// durable_file_win32.cpp).
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace agent::config {

// The steps of a replacement, in the order they run. `sync_folder` exists only on POSIX (the
// Windows rename is written through instead).
enum class ReplaceStep { create, write, sync, close, rename, sync_folder };

// For tests: asked before each step; an error it returns becomes that step's failure, and the
// step does not run (a close still releases the file).
using ReplaceFault = std::function<std::error_code(ReplaceStep)>;

// Writes `bytes` to a new file beside `target`, forces it to the disk, checks its close and
// renames it over `target`; on POSIX the folder is then forced to the disk too. The new file
// keeps the permissions of the file it replaces. On Windows a rename refused because another
// program holds `target` open without delete sharing is tried again for up to 2 s. Throws
// std::system_error with the system's text when a step up to the rename fails: `target` is then
// untouched and the new file gone. The folder's flush comes after the rename, when either file is
// whole on the disk: its failure is returned, not thrown.
std::error_code replace_file(const std::filesystem::path& target, std::string_view bytes,
                             const ReplaceFault& fault = {});

// Reads a whole file without keeping a replacement out: on Windows it is opened with delete
// sharing, so that replace_file can rename over it while it is read (a reader without it makes
// the rename fail). Throws std::system_error with the system's text on failure.
std::string read_shared(const std::filesystem::path& file);

// Writes `bytes` to `file` (made or emptied) so that only this user can read it, wherever it
// lies: POSIX mode 0600 from its creation on, whatever the umask (an existing file is made 0600
// before it is written); Windows a protected access list of the file's owner and the system,
// nothing inherited from the folder. For files that hold what the settings folder keeps private
// (the support bundle's logs). Throws std::system_error with the system's text on failure.
void write_private_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace agent::config
