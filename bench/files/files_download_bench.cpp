// Download throughput of one file through the whole path a viewer's download takes: the capture
// agent's daemon reads it under its safe root and sends 1 MiB chunks over the agent pipe, the
// service's relay session seals them on the file-operation stream, the brokering relay passes them
// over QUIC on loopback, and the viewer opens them and grants credit for each chunk it took (as a
// viewer does). Everything runs in this process.
//
// Beside it, in the same run: `cat file > /dev/null` on the same file (the floor of reading it),
// and the sealed-stream figure of bench/quic (one QUIC stream of sealed frames on loopback, run as
// its own program), the floor of the transport.
//
// Prints MiB/s of all three (the best of a few runs each). Usage: files_download_bench [MiB]
// (default 256).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "brimvale/base/error.hpp"
#include "file_path_rig.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace rig_ns = brimvale::file_path_rig;
namespace fs = std::filesystem;
namespace fsc = brimvale::proto::file_stream_client;
namespace fss = brimvale::proto::file_stream_server;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;
constexpr std::uint64_t kMiB = 1 << 20;

double mib_per_second(std::uint64_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / static_cast<double>(kMiB) / std::chrono::duration<double>(took).count();
}

void make_file(const fs::path& path, std::uint64_t bytes) {
  std::vector<char> block(kMiB);
  std::mt19937 gen(7);
  for (auto& b : block) b = static_cast<char>(gen());
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) throw brimvale::Error("cannot create " + path.string());
  for (std::uint64_t done = 0; done < bytes; done += block.size()) {
    // A different first word per block, so no two blocks are alike.
    std::memcpy(block.data(), &done, sizeof done);
    std::fwrite(block.data(), 1, static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done)), out);
  }
  std::fclose(out);
}

// Runs `argv` with stdout sent to `stdout_fd` (closed afterwards by the caller) and waits for it.
int run_program(const std::vector<std::string>& args, int stdout_fd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw brimvale::Error("cannot start " + args[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double cat_figure(const fs::path& file, std::uint64_t bytes) {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  double best = 0;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    if (run_program({"cat", file.string()}, null_fd) != 0) throw brimvale::Error("cat failed");
    best = std::max(best, mib_per_second(bytes, Clock::now() - start));
  }
  ::close(null_fd);
  return best;
}

// bench/quic's sealed-stream benchmark, run as its own program; its bytes_per_second in MiB/s.
double quic_sealed_figure() {
  // Its report goes to a file, read once the program has ended.
  FILE* report = std::tmpfile();
  if (!report) throw brimvale::Error("cannot make a temporary file");
  const int status = run_program({BRIMVALE_QUIC_BENCH, "--benchmark_filter=^BM_QuicStreamSealed/",
                                  "--benchmark_format=json"},
                                 ::fileno(report));
  std::string out;
  std::rewind(report);
  std::array<char, 4096> buf{};
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), report)) > 0;) out.append(buf.data(), n);
  std::fclose(report);
  const auto at = out.find("\"bytes_per_second\":");
  if (status != 0 || at == std::string::npos) throw brimvale::Error("bench/quic gave no sealed-stream figure");
  return std::strtod(out.c_str() + at + 19, nullptr) / static_cast<double>(kMiB);
}

// One download through the session: the viewer grants credit for every chunk it takes.
awaitable<std::uint64_t> download(rig_ns::FilePathRig& rig, std::uint64_t id, const fs::path& src) {
  co_await rig.send(fsc::Request{brimvale::proto::FileOpRequest{id, brimvale::proto::file_op::StartDownload{id, src.string(), {}}}});
  std::uint64_t got = 0;
  for (;;) {
    brimvale::proto::FileStreamServer message = co_await rig.next();
    if (auto* chunk = std::get_if<fss::DownloadChunk>(&message)) {
      if (chunk->offset != got) throw brimvale::Error("chunk out of place");
      got += chunk->bytes.size();
      if (chunk->eof) co_return got;
      co_await rig.send(fsc::DownloadCredit{id, chunk->bytes.size()});
    } else if (auto* response = std::get_if<fss::Response>(&message)) {
      if (!std::holds_alternative<brimvale::proto::file_op_result::DownloadStarted>(response->resp.result)) {
        throw brimvale::Error("download refused: " + brimvale::proto::encode(message));
      }
    }
  }
}

double session_figure(rig_ns::FilePathRig& rig, const fs::path& src, std::uint64_t bytes) {
  double best = 0;
  brimvale::testing::run_async(
      [&]() -> awaitable<void> {
        co_await rig.open();
        for (int i = 0; i < kRuns; ++i) {
          const auto start = Clock::now();
          const std::uint64_t got = co_await download(rig, static_cast<std::uint64_t>(i) + 1, src);
          const auto took = Clock::now() - start;
          if (got != bytes) throw brimvale::Error("download ended short");
          best = std::max(best, mib_per_second(bytes, took));
        }
        co_await rig.close();
      },
      2, std::chrono::seconds(3600));
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    if (mib == 0) throw brimvale::Error("usage: files_download_bench [MiB]");
    const std::uint64_t bytes = mib * kMiB;
    rig_ns::FilePathRig rig("bv-files-bench");
    const fs::path src = rig.safe_root() / "download.bin";
    make_file(src, bytes);

    const double cat = cat_figure(src, bytes);
    const double quic = quic_sealed_figure();
    const double session = session_figure(rig, src, bytes);
    std::printf("file download of %llu MiB, best of %d runs each:\n", static_cast<unsigned long long>(mib), kRuns);
    std::printf("  cat file > /dev/null                          %9.1f MiB/s\n", cat);
    std::printf("  sealed QUIC stream on loopback (bench/quic)   %9.1f MiB/s\n", quic);
    std::printf("  agent -> service -> relay -> viewer download  %9.1f MiB/s\n", session);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "files_download_bench: %s\n", brimvale::describe(e).c_str());
    return 1;
  }
}
