// Prints the tunnel's template unit for a client installed at argv[1]: the
// build makes the package's copy with it.
#include <iostream>

#include "service/unit.hpp"

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] != '/') {
    std::cerr << "usage: pellowbank-unit-template /absolute/path/of/pellowbank-cli\n";
    return 2;
  }
  std::cout << pellowbank::service::templateText(argv[1]);
  return 0;
}
