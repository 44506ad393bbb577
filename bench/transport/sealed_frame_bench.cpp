// Cost of sealing and opening frames against AES-256-GCM straight from the same
// OpenSSL in the same run: 64 KiB (a typical video frame) and 1 MiB (a keyframe).
// The figure that matters is the ratio printed at the end (sealed / raw throughput).
// On a shared machine run with --benchmark_repetitions=5: the summary uses the medians.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "brimvale/transport/sealed.hpp"

namespace {

namespace asio = boost::asio;
using brimvale::Bytes;
using brimvale::transport::ChannelCipher;

const std::array<std::uint8_t, 32> kKey = {0x42, 0x13, 0x37, 0x99, 0x01, 0x02, 0x03, 0x04};

Bytes random_data(std::size_t n) {
  std::mt19937 rng(11);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// The baseline: one prepared context, per frame only the nonce set, as lean as
// OpenSSL's EVP interface allows.
class RawGcm {
 public:
  RawGcm() : ctx_(EVP_CIPHER_CTX_new()) {
    EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr);
  }
  ~RawGcm() { EVP_CIPHER_CTX_free(ctx_); }
  RawGcm(const RawGcm&) = delete;
  RawGcm& operator=(const RawGcm&) = delete;

  void encrypt(const std::uint8_t* nonce, const Bytes& in, std::uint8_t* out, std::uint8_t* tag) {
    int len = 0;
    EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx_, out, &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx_, scratch_.data(), &len);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, tag);
  }
  bool decrypt_in_place(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n,
                        std::uint8_t* tag) {
    int len = 0;
    EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(ctx_, data, &len, data, static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, 16, tag);
    return EVP_DecryptFinal_ex(ctx_, scratch_.data(), &len) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  std::array<std::uint8_t, 16> scratch_{};
};

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_RawEncrypt(benchmark::State& state) {
  const Bytes plaintext = random_data(static_cast<std::size_t>(state.range(0)));
  Bytes out(plaintext.size() + 16);
  RawGcm gcm;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    const auto nonce = brimvale::transport::frame_nonce(counter++);
    gcm.encrypt(nonce.data(), plaintext, out.data() + 16, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state);
}

void BM_Seal(benchmark::State& state) {
  const Bytes plaintext = random_data(static_cast<std::size_t>(state.range(0)));
  Bytes out(plaintext.size() + 16);
  ChannelCipher cipher(kKey);
  for (auto _ : state) {
    benchmark::DoNotOptimize(brimvale::transport::seal_frame_into(cipher, plaintext, out));
  }
  set_bytes(state);
}

void BM_RawEncryptDecrypt(benchmark::State& state) {
  const Bytes plaintext = random_data(static_cast<std::size_t>(state.range(0)));
  Bytes frame(plaintext.size() + 16);
  RawGcm sender, receiver;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    const auto nonce = brimvale::transport::frame_nonce(counter++);
    sender.encrypt(nonce.data(), plaintext, frame.data() + 16, frame.data());
    if (!receiver.decrypt_in_place(nonce.data(), frame.data() + 16, plaintext.size(), frame.data())) {
      state.SkipWithError("raw decrypt failed");
      break;
    }
  }
  set_bytes(state);
}

void BM_SealOpen(benchmark::State& state) {
  const Bytes plaintext = random_data(static_cast<std::size_t>(state.range(0)));
  Bytes frame(plaintext.size() + 16);
  ChannelCipher sender(kKey), receiver(kKey);
  for (auto _ : state) {
    brimvale::transport::seal_frame_into(sender, plaintext, frame);
    brimvale::transport::open_frame_in_place(
        receiver, std::span<const std::uint8_t, 16>(frame.data(), 16), std::span(frame).subspan(16));
  }
  set_bytes(state);
}

// The whole write path (length prefix, seal into the cipher's buffer, async write) onto
// a stream that discards, driven by one coroutine.
class DiscardingStream {
 public:
  using executor_type = asio::any_io_executor;
  explicit DiscardingStream(executor_type ex) : ex_(std::move(ex)) {}
  executor_type get_executor() { return ex_; }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          const std::size_t n = asio::buffer_size(bufs);
          asio::post(ex_, [h = std::move(handler), n]() mutable { h({}, n); });
        },
        token, buffers);
  }

 private:
  executor_type ex_;
};

void BM_WriteSealedFrame(benchmark::State& state) {
  const Bytes plaintext = random_data(static_cast<std::size_t>(state.range(0)));
  asio::io_context io;
  DiscardingStream sink(io.get_executor());
  ChannelCipher cipher(kKey);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (auto _ : state) co_await brimvale::transport::write_sealed_frame(sink, cipher, plaintext);
  }, asio::detached);
  io.run();
  set_bytes(state);
}

constexpr std::int64_t k64KiB = 64 << 10;
constexpr std::int64_t k1MiB = 1 << 20;

BENCHMARK(BM_RawEncrypt)->Arg(k64KiB)->Arg(k1MiB);
BENCHMARK(BM_Seal)->Arg(k64KiB)->Arg(k1MiB);
BENCHMARK(BM_WriteSealedFrame)->Arg(k64KiB)->Arg(k1MiB);
BENCHMARK(BM_RawEncryptDecrypt)->Arg(k64KiB)->Arg(k1MiB);
BENCHMARK(BM_SealOpen)->Arg(k64KiB)->Arg(k1MiB);

// Prints the usual table and keeps each run's throughput for the summary.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions the median stands for the benchmark; without, the one run.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) throughput[run.run_name.str()] = it->second.value;
    }
  }
  std::map<std::string, double> throughput;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& t = reporter.throughput;
  const auto mib = [](double bps) { return bps / (1024.0 * 1024.0); };
  fmt::print("\n{:<24} {:>8} {:>14} {:>14} {:>7}\n", "path vs raw AES-256-GCM", "size",
             "raw MiB/s", "ours MiB/s", "ratio");
  const struct {
    const char* label;
    const char* raw;
    const char* ours;
  } rows[] = {
      {"seal_frame_into", "BM_RawEncrypt", "BM_Seal"},
      {"write_sealed_frame", "BM_RawEncrypt", "BM_WriteSealedFrame"},
      {"seal + open", "BM_RawEncryptDecrypt", "BM_SealOpen"},
  };
  for (const auto& row : rows) {
    for (const auto& [size, label] : {std::pair{k64KiB, "64 KiB"}, std::pair{k1MiB, "1 MiB"}}) {
      const auto raw = t.find(fmt::format("{}/{}", row.raw, size));
      const auto ours = t.find(fmt::format("{}/{}", row.ours, size));
      if (raw == t.end() || ours == t.end()) continue;
      fmt::print("{:<24} {:>8} {:>14.1f} {:>14.1f} {:>7.3f}\n", row.label, label, mib(raw->second),
                 mib(ours->second), ours->second / raw->second);
    }
  }
  return 0;
}
