#include <iostream>
#include <string>
#include <vector>

#include "brimvale/platform/host.hpp"
#include "program.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The one place the program reads the environment that steers the platform stand-ins.
  const auto host = brimvale::platform::Host::from_environment();
  return brimvale::clip_bridge::bridge_main(*host, args, std::cout, std::cerr);
}
