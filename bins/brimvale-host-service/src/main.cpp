#include <cstdio>
#include <cstring>

// The command line grows with the service; for now it answers --help and --version.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      std::puts("brimvale-host-service 0.7.7");
      return 0;
    }
  }
  std::puts("Usage: brimvale-host-service [OPTIONS] [COMMAND]");
  return 0;
}
