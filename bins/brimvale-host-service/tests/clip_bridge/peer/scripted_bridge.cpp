// A stand-in for the clip bridge where a test needs frames the real one never sends: it
// connects to the clip-bridge pipe of $BRIMVALE_RUN_DIR as the bridge does (of $BRIDGE_PIPE_DIR
// where that is set, for a test that keeps it away from the pipe), writes the bytes
// given in hex in the file $BRIDGE_SEND_HEX, appends everything it reads, in hex, to the file
// $BRIDGE_RECORD, and stays until it is killed. It appends its pid to $BRIDGE_PID_FILE, so
// the test can end it.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

int main() {
  if (const char* pid_file = std::getenv("BRIDGE_PID_FILE")) {
    if (std::FILE* out = std::fopen(pid_file, "a")) {
      std::fprintf(out, "%d\n", static_cast<int>(::getpid()));
      std::fclose(out);
    }
  }
  const char* run_dir = std::getenv("BRIDGE_PIPE_DIR");
  if (run_dir == nullptr) run_dir = std::getenv("BRIMVALE_RUN_DIR");
  if (run_dir == nullptr) return 1;
  const std::string path = std::string(run_dir) + "/brimvale-host-clip-bridge";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return 1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 1;

  if (const char* send_file = std::getenv("BRIDGE_SEND_HEX")) {
    std::ifstream in(send_file);
    const std::string bytes = from_hex(std::string(std::istreambuf_iterator<char>(in), {}));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  const char* record = std::getenv("BRIDGE_RECORD");
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (record != nullptr) {
      std::FILE* out = std::fopen(record, "a");
      if (out == nullptr) continue;
      for (ssize_t i = 0; i < n; ++i) std::fprintf(out, "%02x", static_cast<unsigned char>(buf[i]));
      std::fclose(out);
    }
  }
  for (;;) ::pause();
}
