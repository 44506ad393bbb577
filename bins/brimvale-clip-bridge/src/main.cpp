#include <iostream>
#include <string>
#include <vector>

#include "brimvale/platform/environment.hpp"
#include "program.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return brimvale::clip_bridge::bridge_main(brimvale::platform::Environment::of_process(), args, std::cout,
                                            std::cerr);
}
