#include "win/dispatch.hpp"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return brimvale::host_service::win::host_service_main(args, std::cout, std::cerr);
}
