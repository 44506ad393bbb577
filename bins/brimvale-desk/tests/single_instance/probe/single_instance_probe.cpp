// A launch of the desk app as far as the single instance goes, for its tests:
//   desk_single_instance_probe [--chdir=<dir>] <folder> [arguments...]
// Prints "handed over" (exit 0) when a running instance took the hand-over; otherwise
// prints "first" and serves hand-overs until killed, printing each as
// "hand-over cwd=<cwd> argv=<arg>|<arg>|...". A failure prints "error: <text>" (exit 1).

#include <unistd.h>

#include <glib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "brimvale/base/error.hpp"
#include "shell/single_instance.hpp"

int main(int argc, char** argv) {
  int first_arg = 1;
  if (argc > 1 && std::string(argv[1]).rfind("--chdir=", 0) == 0) {
    if (::chdir(argv[1] + 8) != 0) return 3;
    ++first_arg;
  }
  if (argc <= first_arg) return 2;
  const std::string folder = argv[first_arg];
  std::vector<std::string> args{argv[0]};
  for (int i = first_arg + 1; i < argc; ++i) args.emplace_back(argv[i]);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return 3;
  try {
    auto instance = brimvale::desk::shell::SingleInstance::acquire_in(
        folder, args, cwd, [](std::vector<std::string> got, std::string got_cwd) {
          std::string line = "hand-over cwd=" + got_cwd + " argv=";
          for (std::size_t i = 0; i < got.size(); ++i) line += (i ? "|" : "") + got[i];
          std::printf("%s\n", line.c_str());
          std::fflush(stdout);
        });
    if (!instance) {
      std::printf("handed over\n");
      return 0;
    }
    std::printf("first\n");
    std::fflush(stdout);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
  } catch (const std::exception& e) {
    std::printf("error: %s\n", brimvale::describe(e).c_str());
    return 1;
  }
  return 0;
}
