// One QUIC connection, one stream, on loopback: bulk throughput of raw bytes and of sealed frames,
// against TLS 1.3 over TCP in the same run. Both ends live in this process on one io_context with
// two threads (as the service runs), so the CPU figure covers sender and receiver together.
// Counters: bytes_per_second (MiB/s in the report) and cpu_s_per_GiB (process CPU seconds per GiB
// moved). A summary after the table gives each QUIC row as a share of its yardstick.

#include <benchmark/benchmark.h>

#include <ctime>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "brimvale/testing/relay.hpp"
#include "brimvale/transport/e2e.hpp"
#include "brimvale/transport/framing.hpp"
#include "brimvale/transport/quic.hpp"
#include "brimvale/transport/sealed.hpp"
#include "packet_protection.hpp"
#include "tls_tcp_loopback.hpp"
#include "udp_loopback.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using namespace brimvale::transport;

constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::uint64_t kBytesPerIteration = 256ull << 20;

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A connected pair of endpoints with one stream, served by two threads.
class Loopback {
 public:
  Loopback() : work_(ioc_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    asio::co_spawn(ioc_, setup(), asio::use_future).get();
  }
  ~Loopback() {
    asio::co_spawn(ioc_, teardown(), asio::use_future).get();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  template <class Task>
  void run(Task task) {
    asio::co_spawn(ioc_, std::move(task), asio::use_future).get();
  }

  BiStream client_stream;
  BiStream server_stream;

 private:
  awaitable<void> setup() {
    auto ex = co_await asio::this_coro::executor;
    relay_ = std::make_unique<brimvale::testing::TestRelay>(ex);
    client_ = make_relay_endpoint(ex, {asio::ip::address_v4::loopback(), 0}, relay_->fingerprint());
    auto [server, client] = co_await (relay_->accept_connection() && client_.connect(relay_->endpoint(), "localhost"));
    server_conn_ = server;
    client_conn_ = client;
    client_stream = co_await client_conn_.open_bi();
    std::uint8_t hello = 1;
    co_await asio::async_write(client_stream.send, asio::buffer(&hello, 1), use_awaitable);
    server_stream = co_await server_conn_.accept_bi();
    co_await asio::async_read(server_stream.recv, asio::buffer(&hello, 1), use_awaitable);
  }
  awaitable<void> teardown() {
    client_stream = {};
    server_stream = {};
    client_conn_ = {};
    server_conn_ = {};
    client_ = {};
    relay_.reset();
    co_return;
  }

  asio::io_context ioc_{2};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::unique_ptr<brimvale::testing::TestRelay> relay_;
  QuicEndpoint client_;
  Connection server_conn_;
  Connection client_conn_;
};

awaitable<void> send_raw(SendStream& out, std::uint64_t total) {
  std::vector<std::uint8_t> chunk(kChunkBytes, 0x5a);
  for (std::uint64_t sent = 0; sent < total; sent += chunk.size()) {
    co_await asio::async_write(out, asio::buffer(chunk), use_awaitable);
  }
}

awaitable<void> receive_raw(RecvStream& in, std::uint64_t total) {
  std::vector<std::uint8_t> buf(kChunkBytes);
  for (std::uint64_t got = 0; got < total;) {
    got += co_await in.async_read_some(asio::buffer(buf), use_awaitable);
  }
}

awaitable<void> send_framed(SendStream& out, std::uint64_t total) {
  std::vector<std::uint8_t> chunk(kChunkBytes, 0x5a);
  for (std::uint64_t sent = 0; sent < total; sent += chunk.size()) {
    co_await write_frame(out, chunk);
  }
}

awaitable<void> receive_framed(RecvStream& in, std::uint64_t total) {
  for (std::uint64_t got = 0; got < total;) {
    got += (co_await read_frame(in, kChunkBytes)).size();
  }
}

awaitable<void> send_sealed(SendStream& out, ChannelCipher& cipher, std::uint64_t total) {
  std::vector<std::uint8_t> chunk(kChunkBytes, 0x5a);
  for (std::uint64_t sent = 0; sent < total; sent += chunk.size()) {
    co_await write_sealed_frame(out, cipher, chunk);
  }
}

awaitable<void> receive_sealed(RecvStream& in, ChannelCipher& cipher, std::uint64_t total) {
  FrameBuffer buffer;  // opened in place, as the service's readers do
  for (std::uint64_t got = 0; got < total;) {
    got += (co_await read_sealed_frame(in, cipher, kChunkBytes, buffer)).size();
  }
}

void report(benchmark::State& state, double cpu_seconds) {
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(kBytesPerIteration);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["cpu_s_per_GiB"] = cpu_seconds / (bytes / static_cast<double>(1ull << 30));
}

// Times `transfer` (one iteration's kBytesPerIteration) over the benchmark's iterations.
template <class Transfer>
void measure(benchmark::State& state, Transfer&& transfer) {
  double cpu = 0;
  for (auto _ : state) {
    const double start = process_cpu_seconds();
    transfer();
    cpu += process_cpu_seconds() - start;
  }
  report(state, cpu);
}

void BM_QuicStreamRaw(benchmark::State& state) {
  Loopback loop;
  measure(state, [&] {
    loop.run(send_raw(loop.client_stream.send, kBytesPerIteration) &&
             receive_raw(loop.server_stream.recv, kBytesPerIteration));
  });
}

// Length-prefixed frames without sealing: what the framing alone adds.
void BM_QuicStreamFramed(benchmark::State& state) {
  Loopback loop;
  measure(state, [&] {
    loop.run(send_framed(loop.client_stream.send, kBytesPerIteration) &&
             receive_framed(loop.server_stream.recv, kBytesPerIteration));
  });
}

void BM_QuicStreamSealed(benchmark::State& state) {
  Loopback loop;
  KeyPair host = generate_ephemeral_keypair();
  KeyPair viewer = generate_ephemeral_keypair();
  const PublicKey host_public = host.public_key();
  const PublicKey viewer_public = viewer.public_key();
  E2eKeys host_keys = finish_e2e_handshake(std::move(host), viewer_public, host_public);
  E2eKeys viewer_keys = finish_e2e_handshake_as_viewer(std::move(viewer), host_public, viewer_public);
  measure(state, [&] {
    loop.run(send_sealed(loop.client_stream.send, host_keys.primary_h2v, kBytesPerIteration) &&
             receive_sealed(loop.server_stream.recv, viewer_keys.primary_h2v, kBytesPerIteration));
  });
}

// The yardstick: TLS 1.3 over TCP, one connection, 64 KiB writes.
void BM_TlsTcpStream(benchmark::State& state) {
  brimvale::bench::TlsTcpLoopback loop;
  measure(state, [&] { loop.transfer(kBytesPerIteration); });
}

// Packet protection alone, on one thread: a floor under the raw stream's CPU per GiB that lies in
// the TLS library, whatever the rest of the stack does.
void BM_QuicPacketProtection(benchmark::State& state) {
  brimvale::bench::PacketProtection protection;
  measure(state, [&] {
    for (std::uint64_t got = 0; got < kBytesPerIteration;) got += protection.round_trip();
  });
}

// Plain UDP with the endpoint's batching: the kernel's share, with no QUIC on top.
void BM_UdpGsoGro(benchmark::State& state) {
  brimvale::bench::UdpLoopback loop;
  measure(state, [&] { loop.transfer(kBytesPerIteration); });
}

BENCHMARK(BM_TlsTcpStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_QuicStreamRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_QuicStreamFramed)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_QuicStreamSealed)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_QuicPacketProtection)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_UdpGsoGro)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Prints the usual table and keeps each run's throughput and CPU for the summary.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double bytes_per_second = 0;
    double cpu_s_per_gib = 0;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions the median stands for the benchmark; without, the one run.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      const auto bps = run.counters.find("bytes_per_second");
      const auto cpu = run.counters.find("cpu_s_per_GiB");
      if (bps == run.counters.end() || cpu == run.counters.end()) continue;
      figures[run.run_name.function_name] = Figures{bps->second.value, cpu->second.value};
    }
  }
  std::map<std::string, Figures> figures;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& f = reporter.figures;
  fmt::print("\n{:<22} {:>10} {:>10} {:>22} {:>7} {:>7}\n", "path", "MiB/s", "cpu s/GiB", "vs", "ratio",
             "goal");
  const struct {
    const char* label;
    const char* ours;
    const char* anchor;
    double goal;
  } rows[] = {
      {"TLS 1.3 over TCP", "BM_TlsTcpStream", nullptr, 0},
      {"QUIC raw stream", "BM_QuicStreamRaw", "BM_TlsTcpStream", 0.9},
      {"QUIC framed", "BM_QuicStreamFramed", "BM_QuicStreamRaw", 0},
      {"QUIC sealed frames", "BM_QuicStreamSealed", "BM_QuicStreamRaw", 0.85},
      {"packet protection", "BM_QuicPacketProtection", nullptr, 0},
      {"UDP with GSO and GRO", "BM_UdpGsoGro", nullptr, 0},
  };
  for (const auto& row : rows) {
    const auto ours = f.find(row.ours);
    if (ours == f.end()) continue;
    fmt::print("{:<22} {:>10.1f} {:>10.3f}", row.label, ours->second.bytes_per_second / (1024.0 * 1024.0),
               ours->second.cpu_s_per_gib);
    const auto anchor = row.anchor ? f.find(row.anchor) : f.end();
    if (anchor != f.end() && anchor->second.bytes_per_second > 0) {
      fmt::print(" {:>22} {:>7.3f}", row.anchor, ours->second.bytes_per_second / anchor->second.bytes_per_second);
      if (row.goal > 0) fmt::print(" {:>7.2f}", row.goal);
    }
    fmt::print("\n");
  }
  // The raw stream's CPU per GiB can sink no lower than these two parts together; on a machine
  // whose cores are all busy in both transfers, the ratio of throughputs follows the ratio of CPU.
  const auto tls = f.find("BM_TlsTcpStream");
  const auto protection = f.find("BM_QuicPacketProtection");
  const auto udp = f.find("BM_UdpGsoGro");
  if (tls != f.end() && tls->second.cpu_s_per_gib > 0 && protection != f.end() && udp != f.end()) {
    const double floor = protection->second.cpu_s_per_gib + udp->second.cpu_s_per_gib;
    fmt::print("packet protection and UDP alone: {:.3f} cpu s/GiB, {:.0f}% of all of TLS over TCP's\n", floor,
               100.0 * floor / tls->second.cpu_s_per_gib);
  }
  return 0;
}
