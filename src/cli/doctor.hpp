// `pellowbank-cli doctor`: what a user would otherwise ask about, checked
// one by one (the saved sign-in, the server through the proxy in force, the
// clock, the account, the local ports, the user services on Linux).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "cli/doctor_report.hpp"

namespace pellowbank::cli {

struct DoctorInput {
  std::optional<int> port;    // --port: a local site to look for
  std::string defaultServer;  // the server when nobody is signed in and none is set
  std::string cliPath;        // this client, as the user services run it
};

boost::asio::awaitable<std::vector<Finding>> diagnose(Context ctx, DoctorInput in);

}  // namespace pellowbank::cli
