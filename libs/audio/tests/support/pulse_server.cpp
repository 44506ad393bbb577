#include "pulse_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include "brimvale/base/error.hpp"

extern char** environ;

namespace brimvale::audio::testing {

namespace {

// A synchronous libpulse client on a main loop of its own.
class ControlClient {
 public:
  // False when the server cannot be reached.
  bool connect(const std::string& address, const std::filesystem::path& cookie = {}) {
    loop_ = pa_mainloop_new();
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "brimvale-audio-test");
    if (!cookie.empty() && pa_context_load_cookie_from_file(context_, cookie.c_str()) < 0) return false;
    if (pa_context_connect(context_, address.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    for (;;) {
      const auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return true;
      if (!PA_CONTEXT_IS_GOOD(state) || pa_mainloop_iterate(loop_, 1, nullptr) < 0) return false;
    }
  }
  ~ControlClient() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }

  void load_module(const std::string& name, const std::string& args) {
    bool ok = false;
    run(pa_context_load_module(
        context_, name.c_str(), args.c_str(),
        [](pa_context*, std::uint32_t index, void* userdata) {
          *static_cast<bool*>(userdata) = index != PA_INVALID_INDEX;
        },
        &ok));
    if (!ok) throw Error("load-module " + name + " " + args + " failed: " + pa_strerror(pa_context_errno(context_)));
  }

  void set_default_sink(const std::string& name) {
    bool ok = false;
    run(pa_context_set_default_sink(
        context_, name.c_str(), [](pa_context*, int success, void* userdata) { *static_cast<bool*>(userdata) = success; },
        &ok));
    if (!ok) throw Error("set-default-sink " + name + " failed: " + pa_strerror(pa_context_errno(context_)));
  }

 private:
  void run(pa_operation* op) {
    if (op == nullptr) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
    }
    pa_operation_unref(op);
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

ControlClient control(const std::string& address, const std::filesystem::path& cookie) {
  ControlClient client;
  if (!client.connect(address, cookie)) throw Error("cannot reach the test PulseAudio server at " + address);
  return client;
}

}  // namespace

PulseServer::PulseServer() : PulseServer(Options{}) {}

PulseServer::PulseServer(const Options& options) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "brimvale-pulse-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw Error("mkdtemp for the PulseAudio server failed");
  dir_ = tmpl;
  address_ = "unix:" + (dir_ / "native").string();

  std::vector<std::string> args;
  std::string access = " auth-anonymous=1";
  if (options.account) {
    const auto [uid, gid] = *options.account;
    if (::chown(dir_.c_str(), uid, gid) != 0 || ::chmod(dir_.c_str(), 0755) != 0) {
      throw Error("cannot give the PulseAudio server's folder to its account");
    }
    cookie_ = dir_ / "cookie";
    access = " auth-anonymous=0 auth-cookie-enabled=1 auth-cookie=" + cookie_.string();
    args = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups"};
  }
  for (std::string arg : {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--log-target=stderr",
                          "--log-level=error", "-L"}) {
    args.push_back(std::move(arg));
  }
  args.push_back("module-native-protocol-unix socket=" + (dir_ / "native").string() + access);
  // The server keeps its runtime files in the private folder, never in the user's.
  std::vector<std::string> env{"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + dir_.string(),
                               "XDG_CONFIG_HOME=" + dir_.string()};
  if (const char* path = ::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (dir_ / "pulseaudio.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawnp(&pid_, args.front().c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    throw Error("cannot start pulseaudio (scripts/setup.sh installs it)");
  }
  // Wait until it answers (a readiness wait, bounded, not a measured time).
  for (int attempt = 0; attempt < 400; ++attempt) {
    ControlClient probe;
    if ((cookie_.empty() || std::filesystem::exists(cookie_)) && probe.connect(address_, cookie_)) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw Error("pulseaudio exited at start; see " + log);
    }
    ::usleep(25'000);
  }
  throw Error("pulseaudio did not answer on " + address_);
}

PulseServer::~PulseServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void PulseServer::add_null_sink(const std::string& name, const std::string& format, std::uint32_t rate,
                                std::uint16_t channels) {
  control(address_, cookie_).load_module("module-null-sink", "sink_name=" + name + " format=" + format +
                                                        " rate=" + std::to_string(rate) +
                                                        " channels=" + std::to_string(channels));
}

void PulseServer::set_default_sink(const std::string& name) { control(address_, cookie_).set_default_sink(name); }

TonePlayer::TonePlayer(const std::string& server, const std::string& sink, double frequency_hz, float amplitude) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48'000, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(200'000, &spec));
  attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* out = pa_simple_new(server.c_str(), "brimvale-audio-test", PA_STREAM_PLAYBACK, sink.c_str(), "tone",
                                 &spec, nullptr, &attr, &error);
  if (out == nullptr) throw Error(std::string("tone playback: ") + pa_strerror(error));
  thread_ = std::thread([this, out, frequency_hz, amplitude] {
    constexpr std::size_t kChunk = 480;  // 10 ms
    std::vector<float> chunk(kChunk * 2);
    std::uint64_t n = 0;
    while (!stop_) {
      for (std::size_t i = 0; i < kChunk; ++i, ++n) {
        const double phase = std::fmod(frequency_hz * static_cast<double>(n) / 48'000.0, 1.0);
        const auto v = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * phase));
        chunk[2 * i] = chunk[2 * i + 1] = v;
      }
      int err = 0;
      if (pa_simple_write(out, chunk.data(), chunk.size() * sizeof(float), &err) < 0) break;
    }
    pa_simple_free(out);
  });
}

TonePlayer::~TonePlayer() {
  stop_ = true;
  thread_.join();
}

}  // namespace brimvale::audio::testing
