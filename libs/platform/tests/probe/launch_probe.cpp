// A program for launch tests: reports what it was started with, then exits or waits.
//
// The report goes to "<LAUNCH_PROBE_REPORT_DIR>/<pid>.report" (written whole, then renamed into
// place): one "arg=" line per argument after argv[0], one "env=" line per environment entry,
// one "fd=" line per open descriptor, "uid=" and "gid=". It prints "probe started" on standard
// output and "probe stderr" on standard error. With LAUNCH_PROBE_EXIT set it exits with that
// code; otherwise it waits until it is killed.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  std::string report;
  for (int i = 1; i < argc; ++i) report += std::string("arg=") + argv[i] + "\n";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) report += std::string("env=") + *e + "\n";
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      if (std::atoi(entry->d_name) == own) continue;
      report += std::string("fd=") + entry->d_name + "\n";
    }
    ::closedir(dir);
  }
  report += "uid=" + std::to_string(::getuid()) + "\n";
  report += "gid=" + std::to_string(::getgid()) + "\n";
  if (const char* dir = std::getenv("LAUNCH_PROBE_REPORT_DIR")) {
    const std::string final_path = std::string(dir) + "/" + std::to_string(::getpid()) + ".report";
    const std::string temp_path = final_path + ".tmp";
    if (FILE* f = std::fopen(temp_path.c_str(), "w")) {
      std::fwrite(report.data(), 1, report.size(), f);
      std::fclose(f);
      std::rename(temp_path.c_str(), final_path.c_str());
    }
  }
  std::fputs("probe started\n", stdout);
  std::fflush(stdout);
  std::fputs("probe stderr\n", stderr);
  std::fflush(stderr);
  if (const char* code = std::getenv("LAUNCH_PROBE_EXIT")) return std::atoi(code);
  for (;;) ::pause();
}
