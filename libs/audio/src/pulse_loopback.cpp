#include "brimvale/audio/pulse_loopback.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <pulse/pulseaudio.h>

#include "brimvale/base/error.hpp"
#include "brimvale/base/os_error.hpp"
#include "brimvale/base/unique_fd.hpp"

namespace brimvale::audio {

namespace {

constexpr const char* kPulseClientName = "brimvale-capture-agent";
// Fragments of the record stream: one Opus packet's worth (20 ms), small against the 100 ms
// buffer; each one wakes the reader once.
constexpr pa_usec_t kPulseFragmentUsec = 20'000;
// The longest an empty read waits for the next fragment: one fragment and a margin, so that a
// suspended sink (no fragments at all) still returns to the caller, which looks at its flags
// between reads.
constexpr std::chrono::milliseconds kPulseIdleWaitLimit{30};

std::exception_ptr pulse_cause(int error) { return std::make_exception_ptr(Error(pa_strerror(error))); }

std::exception_ptr pulse_cause(const std::string& text) { return std::make_exception_ptr(Error(text)); }

// The main loop, the context and (once opened) the record stream, released in reverse order.
class PulseEndpoint final : public LoopbackEndpoint {
 public:
  PulseEndpoint() = default;
  PulseEndpoint(const PulseEndpoint&) = delete;
  PulseEndpoint& operator=(const PulseEndpoint&) = delete;

  ~PulseEndpoint() override {
    if (stream_ != nullptr) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }

  void open(const std::optional<SoundServer>& server) {
    connect(server);
    const std::string sink = default_sink_or_throw();
    describe_sink(sink);
    open_stream();
  }

  MixFormat mix_format() const override { return format_; }
  std::string device_id() const override { return device_id_; }

  void start() override {
    if (!run_success_op(pa_stream_cork(stream_, 0, &PulseEndpoint::on_success, &op_ok_))) {
      throw Error("IAudioClient::Start", context_cause());
    }
  }

  void stop() noexcept override {
    if (pa_operation* op = pa_stream_cork(stream_, 1, nullptr, nullptr)) pa_operation_unref(op);
  }

  std::uint32_t next_packet_size() override {
    // The server's messages are taken in only when nothing is left to read: each turn of the
    // main loop costs a poll, and the data already here needs none.
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
      const std::size_t readable = pa_stream_readable_size(stream_);
      if (readable != static_cast<std::size_t>(-1) && readable >= frame_bytes_) {
        return static_cast<std::uint32_t>(readable / frame_bytes_);
      }
    }
    dispatch_pending();
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) throw Error("GetNextPacketSize", stream_cause());
    const std::size_t readable = pa_stream_readable_size(stream_);
    if (readable == static_cast<std::size_t>(-1)) throw Error("GetNextPacketSize", context_cause());
    return static_cast<std::uint32_t>(readable / frame_bytes_);
  }

  Packet get_buffer() override {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) throw Error("GetBuffer", context_cause());
    // Nothing at all is not a fragment, and must not be dropped.
    peeked_ = bytes > 0;
    Packet packet;
    packet.data = static_cast<const std::uint8_t*>(data);
    packet.frames = static_cast<std::uint32_t>(bytes / frame_bytes_);
    packet.silent = data == nullptr;  // a hole in the stream
    return packet;
  }

  void release_buffer(std::uint32_t) override {
    if (!peeked_) return;
    peeked_ = false;
    if (pa_stream_drop(stream_) < 0) throw Error("ReleaseBuffer", context_cause());
  }

  std::optional<std::string> current_default_device() noexcept override {
    try {
      return default_sink();
    } catch (...) {
      return std::nullopt;
    }
  }

  void idle_wait(std::chrono::milliseconds) override {
    // The server pushes the stream a fragment at a time and nothing can be read in between:
    // rather than poll every few milliseconds, wait on the main loop until data has arrived
    // (other messages of the server are handled on the way), at most kPulseIdleWaitLimit.
    const auto deadline = std::chrono::steady_clock::now() + kPulseIdleWaitLimit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0) return;
      if (pa_mainloop_poll(loop_) < 0) return;
      if (pa_mainloop_dispatch(loop_) < 0) return;
      if (pa_stream_get_state(stream_) != PA_STREAM_READY) return;
      const std::size_t readable = pa_stream_readable_size(stream_);
      // A whole frame, or an error that the next read reports.
      if (readable == static_cast<std::size_t>(-1) || readable >= frame_bytes_) return;
    }
  }

 private:
  static void on_success(pa_stream*, int success, void* userdata) { *static_cast<bool*>(userdata) = success != 0; }

  // One look at the server's socket without waiting: everything ready is handled in one turn.
  void dispatch_pending() { (void)pa_mainloop_iterate(loop_, 0, nullptr); }

  // Runs the main loop until `op` is done; false when it failed or was cancelled.
  bool run_success_op(pa_operation* op) {
    op_ok_ = false;
    if (op == nullptr) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
    }
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done && op_ok_;
  }

  void run_op(pa_operation* op) {
    if (op == nullptr) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
    }
    pa_operation_unref(op);
  }

  std::exception_ptr context_cause() const { return pulse_cause(pa_context_errno(context_)); }

  std::exception_ptr stream_cause() const {
    const int error = pa_context_errno(context_);
    if (error != PA_OK) return pulse_cause(error);
    return pulse_cause("record stream is no longer ready");
  }

  void connect(const std::optional<SoundServer>& server) {
    loop_ = pa_mainloop_new();
    if (loop_ != nullptr) context_ = pa_context_new(pa_mainloop_get_api(loop_), kPulseClientName);
    if (context_ == nullptr) {
      throw Error("CoCreateInstance(MMDeviceEnumerator)", pulse_cause("could not create a PulseAudio context"));
    }
    if (server && server->cookie) load_cookie(*server->cookie, server->cookie_owner);
    if (pa_context_connect(context_, server ? server->address.c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      throw Error("CoCreateInstance(MMDeviceEnumerator)", context_cause());
    }
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) {
        cookie_.reset();
        return;
      }
      if (!PA_CONTEXT_IS_GOOD(state) || pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
        throw Error("CoCreateInstance(MMDeviceEnumerator)", context_cause());
      }
    }
  }

  // The cookie of another account's server, read through the one descriptor that was checked:
  // a link or a file of anyone else is never handed to the server. A server without cookies
  // (PipeWire's Pulse service keeps none) is reached without.
  void load_cookie(const std::filesystem::path& path, uid_t owner) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd && errno == ENOENT) return;
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      throw Error("CoCreateInstance(MMDeviceEnumerator)",
                  pulse_cause("cookie " + path.string() + ": " + os_error_text(errno)));
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != owner) {
      throw Error("CoCreateInstance(MMDeviceEnumerator)",
                  pulse_cause("cookie " + path.string() + " is not a file of uid " + std::to_string(owner)));
    }
    // libpulse reads the file while it connects: the descriptor stays open until then.
    const std::string own = "/proc/self/fd/" + std::to_string(fd.get());
    if (pa_context_load_cookie_from_file(context_, own.c_str()) < 0) {
      throw Error("CoCreateInstance(MMDeviceEnumerator)", context_cause());
    }
    cookie_ = std::move(fd);
  }

  // The default sink's name; throws the PulseAudio error, or "no default sink".
  std::string default_sink() {
    struct Reply {
      bool answered = false;
      std::string sink;
    } reply;
    run_op(pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* userdata) {
          auto* r = static_cast<Reply*>(userdata);
          r->answered = true;
          if (info != nullptr && info->default_sink_name != nullptr) r->sink = info->default_sink_name;
        },
        &reply));
    if (!reply.answered) throw Error(pa_strerror(pa_context_errno(context_)));
    if (reply.sink.empty()) throw Error("the server has no default sink");
    return reply.sink;
  }

  std::string default_sink_or_throw() {
    try {
      return default_sink();
    } catch (...) {
      throw Error("GetDefaultAudioEndpoint(eRender)", std::current_exception());
    }
  }

  void describe_sink(const std::string& sink) {
    struct Reply {
      bool found = false;
      pa_sample_spec spec{};
      pa_channel_map map{};
      std::string monitor;
    } reply;
    run_op(pa_context_get_sink_info_by_name(
        context_, sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
          auto* r = static_cast<Reply*>(userdata);
          if (eol != 0 || info == nullptr || r->found) return;
          r->found = true;
          r->spec = info->sample_spec;
          r->map = info->channel_map;
          if (info->monitor_source_name != nullptr) r->monitor = info->monitor_source_name;
        },
        &reply));
    if (!reply.found || reply.monitor.empty()) {
      throw Error("IMMDevice::Activate(IAudioClient)",
                  reply.found ? pulse_cause("the sink has no monitor source") : context_cause());
    }
    if (!pa_sample_spec_valid(&reply.spec)) throw Error("GetMixFormat", pulse_cause("invalid sample spec"));
    device_id_ = sink;
    monitor_ = reply.monitor;
    spec_ = reply.spec;
    map_ = reply.map;
    format_ = mix_format_of_pulse(pa_sample_format_to_string(spec_.format), spec_.channels, spec_.rate);
    // Refused formats end the open here, before any stream exists.
    (void)classify_mix_format(format_);
    frame_bytes_ = pa_frame_size(&spec_);
  }

  void open_stream() {
    stream_ = pa_stream_new(context_, "loopback", &spec_, pa_channel_map_valid(&map_) ? &map_ : nullptr);
    if (stream_ == nullptr) throw Error("IAudioClient::Initialize(loopback)", context_cause());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(std::chrono::microseconds(kLoopbackBuffer).count()), &spec_));
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kPulseFragmentUsec, &spec_));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, monitor_.c_str(), &attr, flags) < 0) {
      throw Error("IAudioClient::Initialize(loopback)", context_cause());
    }
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return;
      if (!PA_STREAM_IS_GOOD(state) || pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
        throw Error("IAudioClient::Initialize(loopback)", stream_cause());
      }
    }
  }

  UniqueFd cookie_;  // the checked cookie file, until the connection is made
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::string device_id_;
  std::string monitor_;
  pa_sample_spec spec_{};
  pa_channel_map map_{};
  MixFormat format_;
  std::size_t frame_bytes_ = 1;
  bool peeked_ = false;
  bool op_ok_ = false;
};

}  // namespace

std::optional<SoundServer> session_sound_server(const platform::SessionInfo& session) {
  if (!session.user) return std::nullopt;
  return sound_server_of(*session.user, platform::session_variables(session));
}

std::optional<SoundServer> sound_server_of(const platform::SessionUser& user, const platform::Environment& session_variables) {
  const auto runtime = session_variables.get("XDG_RUNTIME_DIR");
  if (!runtime) return std::nullopt;
  SoundServer server;
  server.address = "unix:" + (std::filesystem::path(*runtime) / "pulse" / "native").string();
  if (!user.home.empty()) server.cookie = user.home / ".config" / "pulse" / "cookie";
  server.cookie_owner = user.uid;
  return server;
}

std::unique_ptr<AudioSource> open_pulse_loopback(const std::optional<SoundServer>& server,
                                                 std::shared_ptr<const platform::Clock> clock) {
  auto endpoint = std::make_unique<PulseEndpoint>();
  endpoint->open(server);
  return std::make_unique<LoopbackSource>(std::move(endpoint), std::move(clock));
}

}  // namespace brimvale::audio
