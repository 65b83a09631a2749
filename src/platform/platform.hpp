// What the program needs of the operating system: per-user folders, the host
// name, the machine's identity and careful file writing. One implementation
// per platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pellowbank::platform {

// Paths are UTF-8 on every platform.

// The user's configuration folder ($XDG_CONFIG_HOME, else ~/.config; on
// Windows %AppData%, an error when it is unset or empty).
Result<std::string> userConfigDir();
// The user's cache folder ($XDG_CACHE_HOME, else ~/.cache; on Windows
// %LocalAppData%).
Result<std::string> userCacheDir();
// The user's data folder ($XDG_DATA_HOME, else ~/.local/share; on Windows
// %LocalAppData%).
Result<std::string> userDataDir();

// An environment variable's value (UTF-8 on every platform); "" when it is
// unset.
std::string environment(const char* name);

// This computer's host name (on Windows its physical DNS host name); an error
// when it cannot be read.
Result<std::string> hostName();

// Text that names this installation of the operating system and stays the
// same across boots; empty when the system keeps none.
std::string machineId();
// The numeric id of the user running the program.
std::string userId();
// This program's own file (absolute); empty when the system does not say.
std::string executablePath();

// Reads a whole file. A missing file gives a SysError with ENOENT.
Result<std::string> readFile(const std::string& path);

// Creates a folder and its missing parents with `mode`.
Error mkdirAll(const std::string& path, unsigned mode);

// Replaces `path` with `data` atomically: writes a temporary file of its own
// beside it (path + ".tmp." and a name unique to this write, created new,
// never through a link, with `mode`), flushes it to the disk, renames it over
// `path`, and flushes the folder. Readers see the old or the new file whole,
// and writers racing each other each replace it whole. No temporary file is
// left behind.
Error atomicWriteFile(const std::string& path, std::string_view data, unsigned mode);

// Test seam: the rename that atomicWriteFile uses (::rename by default; on
// Windows a replacing move). Returns 0, or -1 with errno set.
using RenameFn = int (*)(const char*, const char*);
RenameFn setRenameForTesting(RenameFn fn);

// Removes a file. A missing file gives a SysError with ENOENT.
Error removeFile(const std::string& path);
// Renames a file, replacing `to` when it exists.
Error renameFile(const std::string& from, const std::string& to);
// The size of the file at `path`.
Result<std::uint64_t> fileSize(const std::string& path);
// Opens `path` for appending, creating it with `mode`; the descriptor is not
// inherited by child processes. Write and close it with writeFd / closeFd.
Result<int> openAppend(const std::string& path, unsigned mode);
Error writeFd(int fd, std::string_view data);
void closeFd(int fd);

// `t` as local time.
std::tm localTime(std::time_t t);

// Raises the limit of open descriptors to the most the system allows this
// process, and gives the limit in force (0 where the system sets none that
// a program can read, as on Windows).
std::size_t raiseDescriptorLimit();

// The time this computer has been awake: unlike the wall clock it stands
// still while the computer sleeps or hibernates, so the wall clock running
// ahead of it tells that the computer slept.
std::chrono::nanoseconds awakeTime();

// Makes the console, where there is one, show UTF-8 text and colour escape
// sequences as a terminal does (Windows); nothing elsewhere.
void prepareConsole();

// Opens an http or https address in the user's default browser without
// waiting for it. Other schemes are refused.
Error openBrowser(const std::string& url);

// Joins with the platform's separator ('\\' on Windows).
std::string joinPath(std::string_view dir, std::string_view name);
// The folder part of `path` ("." when it has none).
std::string dirName(const std::string& path);

}  // namespace pellowbank::platform
