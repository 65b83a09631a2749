// The Linux side of service.hpp: tunnels kept running by this user's systemd
// manager (template, port drop-in, enable and start), and what only Linux
// has. Every call runs systemctl or journalctl.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "service/service.hpp"

namespace pellowbank::service {

// The payload of the error every command gives, before it writes anything,
// when systemctl cannot reach the user's manager (no login session, a
// container) or is not installed. The text says which.
struct NoUserManager {};

// Why another user could replace the client at `path` (absolute) that a unit
// would run, or nullopt: the file or a folder above it belongs to someone
// other than `uid` or root, or others can write it (the group too, unless
// it is `gid`, the user's own), a sticky folder aside.
std::optional<std::string> replaceableByOthers(const std::string& path, unsigned uid, unsigned gid);

}  // namespace pellowbank::service
