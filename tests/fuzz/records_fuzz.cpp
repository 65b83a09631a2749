// Every wire record read from arbitrary JSON: the reader never fails unsafely,
// and a record it accepts reads back the same after being written.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/identity.hpp"
#include "protocol/api.hpp"
#include "protocol/handshake.hpp"
#include "protocol/json.hpp"

namespace {

using namespace pellowbank;

template <class T>
void roundTrip(std::string_view text) {
  T first;
  if (json::unmarshal(text, first)) return;
  std::string written = json::marshal(first);
  T second;
  if (json::unmarshal(written, second)) std::abort();  // we cannot read what we wrote
  if (json::marshal(second) != written) std::abort();  // and it changed on the way
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 11) {
    case 0: roundTrip<protocol::Hello>(text); break;
    case 1: roundTrip<protocol::Challenge>(text); break;
    case 2: roundTrip<protocol::Proof>(text); break;
    case 3: roundTrip<protocol::HelloReply>(text); break;
    case 4: roundTrip<protocol::ChallengeOrReply>(text); break;
    case 5: roundTrip<protocol::APIError>(text); break;
    case 6: roundTrip<protocol::LoginResponse>(text); break;
    case 7: roundTrip<protocol::Me>(text); break;
    case 8: roundTrip<protocol::NameCheck>(text); break;
    case 9: roundTrip<protocol::Device>(text); break;
    case 10: roundTrip<client::Identity>(text); break;
  }
  return 0;
}
