// What the program needs of the operating system: per-user folders, the host
// name, the machine's identity and careful file writing. One implementation
// per platform.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pellowbank::platform {

// The user's configuration folder ($XDG_CONFIG_HOME, else ~/.config).
Result<std::string> userConfigDir();
// The user's cache folder ($XDG_CACHE_HOME, else ~/.cache).
Result<std::string> userCacheDir();
// The user's data folder ($XDG_DATA_HOME, else ~/.local/share).
Result<std::string> userDataDir();

// This computer's host name; an error when it cannot be read.
Result<std::string> hostName();

// Text that names this installation of the operating system and stays the
// same across boots; empty when the system keeps none.
std::string machineId();
// The numeric id of the user running the program.
std::string userId();

// Reads a whole file. A missing file gives a SysError with ENOENT.
Result<std::string> readFile(const std::string& path);

// Creates a folder and its missing parents with `mode`.
Error mkdirAll(const std::string& path, unsigned mode);

// Replaces `path` with `data` atomically: writes path + ".tmp" (mode), flushes
// it to the disk, renames it over `path`, and flushes the folder. Readers see
// the old or the new file whole. A failed rename leaves the temporary file.
Error atomicWriteFile(const std::string& path, std::string_view data, unsigned mode);

// Test seam: the rename that atomicWriteFile uses (::rename by default).
using RenameFn = int (*)(const char*, const char*);
RenameFn setRenameForTesting(RenameFn fn);

std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace pellowbank::platform
