#include "brimvale/testing/e2e/end_to_end.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/platform/named_pipe.hpp"
#include "brimvale/proto/input_event.hpp"
#include "brimvale/proto/ui.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "brimvale/testing/e2e/video_sink.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/udp_forwarder.hpp"
#include "brimvale/transport/quic_config.hpp"
#include "brimvale/testing/xvfb.hpp"
#include "brimvale/testing/test_files.hpp"
#include "x_watcher.hpp"

extern char** environ;

namespace brimvale::testing::e2e {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;

// The pairing password the desk app hands the service; the viewer types the same.
constexpr std::string_view kPairingPassword = "e2e-pairing-7";
// What the viewer types on the private display.
constexpr std::string_view kTypedText = "e2e";
// Most a ui frame may be (the service's own limit on this pipe).
constexpr std::uint32_t kUiFrameMaxBytes = 16 * 1024 * 1024;

// The host service as a child process: its own environment, output in two files. Or, started
// by the caller's launch, signalled and waited for through it, its output its log file.
class ServiceProcess {
 public:
  ServiceProcess(const ServiceLaunch& launch, const std::filesystem::path& program,
                 std::map<std::string, std::string> env, const std::filesystem::path& log_file)
      : log_file_(log_file), stop_signal_(launch.stop_signal) {
    for (const auto& [name, value] : launch.env) env[name] = value;
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    started_ = launch.start(argv, std::move(env));
    pid_ = started_->pid();
  }
  ServiceProcess(const std::filesystem::path& program, const std::map<std::string, std::string>& env,
                 const std::filesystem::path& dir)
      : out_(dir / "service.stdout"), err_(dir / "service.stderr") {
    std::vector<std::string> argv_store{program.string(), "debug", "--spawn-agent"};
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      if (!env.contains(entry.substr(0, entry.find('=')))) env_store.push_back(entry);
    }
    for (const auto& [name, value] : env) env_store.push_back(name + "=" + value);
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int out_fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out_fd < 0 || err_fd < 0) throw Error("cannot create the service's output files in " + dir.string());
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);  // its own group: the terminal's Ctrl-C reaches the driver only
      // A driver that dies (Ctrl-C, a killed test) stops the service as Ctrl-C would, and the
      // service its agent; none is left behind.
      ::prctl(PR_SET_PDEATHSIG, SIGINT);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      // Only standard input and the two output files: no X connection or socket of the driver.
      ::close_range(3, ~0U, 0);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
    if (pid_ < 0) throw Error("fork failed");
  }
  ~ServiceProcess() {
    // A run that failed half-way still lets the service stop its agent; a hung one is killed.
    if (!status_ && pid_ > 0) (void)interrupt_and_wait(std::chrono::seconds(5));
    if (started_) return;  // the launch's object ends what is left
    if (!status_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Ctrl-C, as in a terminal, then its exit status (-signal when a signal ended it); none when
  // it still runs after `limit`.
  std::optional<int> interrupt_and_wait(std::chrono::milliseconds limit) {
    if (started_) {
      if (!status_) {
        started_->signal(stop_signal_);
        status_ = started_->wait(limit);
      }
      return status_;
    }
    if (!status_) ::kill(pid_, SIGINT);  // never a reaped id, which may be another's now
    const auto deadline = Clock::now() + limit;
    while (!status_ && Clock::now() < deadline) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }
  bool exited() {
    if (status_) return true;
    if (started_) {
      status_ = started_->wait(std::chrono::milliseconds(0));
      return status_.has_value();
    }
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    return status_.has_value();
  }
  // Both output files, without terminal colour sequences.
  std::string output() const {
    const std::string raw = started_ ? file_text(log_file_) : file_text(out_) + file_text(err_);
    std::string plain;
    plain.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
        i += 2;
        while (i < raw.size() && !(raw[i] >= '@' && raw[i] <= '~')) ++i;
        continue;
      }
      plain.push_back(raw[i]);
    }
    return plain;
  }
  // Waits until the output holds `text`; false when `deadline` passed first.
  bool wait_for_output(std::string_view text, Clock::time_point deadline) const {
    while (output().find(text) == std::string::npos) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  std::filesystem::path out_;
  std::filesystem::path err_;
  std::filesystem::path log_file_;
  std::unique_ptr<StartedService> started_;
  int stop_signal_ = SIGINT;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// user + system CPU time of a process in ms, 0 when it is gone.
double process_cpu_ms(pid_t pid) {
  const std::string text = file_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state(3) ... utime is field 14, stime 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The children of `parent` (the capture agent, under `debug --spawn-agent`).
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string text = file_text(entry.path() / "stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    if (fields >> state >> ppid && ppid == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The capture agent among the service's children; none when it runs none now.
std::optional<pid_t> agent_child_of(pid_t service) {
  for (pid_t child : children_of(service)) {
    std::ifstream in("/proc/" + std::to_string(child) + "/comm");
    std::string comm;
    std::getline(in, comm);
    // The kernel keeps 15 characters of the name.
    if (std::string_view("brimvale-capture-agent").starts_with(comm) && !comm.empty()) return child;
  }
  return std::nullopt;
}

double host_cpu_ms(pid_t service) {
  double total = process_cpu_ms(service);
  for (pid_t child : children_of(service)) total += process_cpu_ms(child);
  return total;
}

// The desk app's end of the ui socket: the handshake, requests, and every pushed
// code_session_status kept in order by a reader thread.
class UiLink {
 public:
  UiLink(const std::filesystem::path& run_dir, std::chrono::seconds limit) : limit_(limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      try {
        fd_ = platform::connect_named_pipe(run_dir, ipc::kUiPipeName);
        break;
      } catch (const platform::PipeError& e) {
        const bool later = platform::temporary(e.failure()) || e.failure() == platform::Failure::Absent;
        if (!later || Clock::now() > deadline) throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the service is still starting
    }
    write_frame(R"({"kind":"ui","protocol_version":5})");
    const std::string answer = read_frame();
    if (answer != R"({"kind":"ok"})") throw Error("ui hello answered " + answer);
    reader_ = std::thread([this] { read_events(); });
  }
  ~UiLink() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
  }
  UiLink(const UiLink&) = delete;
  UiLink& operator=(const UiLink&) = delete;

  void send(const proto::UiBound& request) { write_frame(proto::encode(request)); }

  // Waits until an event at index >= `from` satisfies `pred`; returns its index.
  std::size_t wait_for(std::size_t from, const std::function<bool(const proto::UiEvent&)>& pred,
                       std::string_view what) {
    std::unique_lock lock(mutex_);
    std::size_t at = from;
    const bool found = changed_.wait_until(lock, Clock::now() + limit_, [&] {
      for (; at < events_.size(); ++at) {
        if (pred(events_[at])) return true;
      }
      return ended_;
    });
    if (!found || at >= events_.size()) {
      throw Error(std::string(what) + (ended_ ? ": the ui socket ended" + (error_.empty() ? "" : " (" + error_ + ")")
                                              : ": not within the step limit"));
    }
    return at;
  }
  std::vector<proto::UiEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void write_frame(std::string_view body) {
    std::string bytes(4, '\0');
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
    bytes.append(body);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw Error("ui socket write failed");
      done += static_cast<std::size_t>(w);
    }
  }
  void read_exact(char* into, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
      const ssize_t r = ::recv(fd_.get(), into + done, len - done, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) throw Error(r == 0 ? "ui socket closed" : "ui socket read failed");
      done += static_cast<std::size_t>(r);
    }
  }
  std::string read_frame() {
    unsigned char head[4];
    read_exact(reinterpret_cast<char*>(head), 4);
    const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                            (std::uint32_t{head[2]} << 8) | head[3];
    if (n > kUiFrameMaxBytes) throw Error("ui frame of " + std::to_string(n) + " bytes");
    std::string body(n, '\0');
    read_exact(body.data(), n);
    return body;
  }
  void read_events() {
    std::string error;
    try {
      for (;;) {
        auto event = proto::decode<proto::UiEvent>(read_frame());
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
      }
    } catch (const std::exception& e) {
      error = describe(e);
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    error_ = error;
    changed_.notify_all();
  }

  std::chrono::seconds limit_;
  UniqueFd fd_{-1};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<proto::UiEvent> events_;
  bool ended_ = false;
  std::string error_;
  std::thread reader_;
};

const proto::ui_event::CodeSessionStatus* status_of(const proto::UiEvent& event) {
  return std::get_if<proto::ui_event::CodeSessionStatus>(&event);
}

std::string phase_name(proto::CodeSessionPhase phase) {
  switch (phase) {
    case proto::CodeSessionPhase::Connecting: return "connecting";
    case proto::CodeSessionPhase::Waiting: return "waiting";
    case proto::CodeSessionPhase::Paired: return "paired";
    case proto::CodeSessionPhase::Reconnecting: return "reconnecting";
    case proto::CodeSessionPhase::Idle: return "idle";
    case proto::CodeSessionPhase::Error: return "error";
  }
  return "?";
}

proto::KeyCode key_code_of(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<proto::KeyCode>(static_cast<int>(proto::KeyCode::KeyA) + (c - 'a'));
  if (c >= '0' && c <= '9') return static_cast<proto::KeyCode>(static_cast<int>(proto::KeyCode::Digit0) + (c - '0'));
  return proto::KeyCode::Space;
}

bool is_video(std::uint32_t flags) { return (flags & ~host_engine::kVideoFlagKeyframe) == 0; }

// The viewer's whole part, on the relay's io_context.
struct ViewerRun {
  const EndToEndOptions& options;
  EndToEndReport& report;
  UiLink& ui;
  ServiceProcess& service;
  PatternPainter* painter;  // none on a display the caller gave
  XWatcher& watcher;
  std::string display;
  int screen_width = 0;
  int screen_height = 0;

  // The desk app's waits block; they run on a thread of their own so that the relay and the
  // viewer, which share this strand, go on meanwhile.
  std::shared_ptr<asio::thread_pool> waits = std::make_shared<asio::thread_pool>(1);
  asio::awaitable<std::size_t> wait_ui(std::size_t from, std::function<bool(const proto::UiEvent&)> pred,
                                       std::string what) {
    co_return co_await asio::co_spawn(
        waits->get_executor(),
        [this, from, pred = std::move(pred), what = std::move(what)]() -> asio::awaitable<std::size_t> {
          co_return ui.wait_for(from, pred, what);
        },
        asio::use_awaitable);
  }

  struct StreamState {
    VideoSink sink;
    Clock::time_point paired_at;
    std::optional<Clock::time_point> first_picture_at;
    std::optional<Clock::time_point> last_frame_at;
    microseconds interval_sum{0};
    std::size_t intervals = 0;
    std::vector<bool> stamp_seen = std::vector<bool>(65536, false);
    bool leaving = false;          // the viewer closes the connection: the read's end is expected
    std::exception_ptr error;      // how the stream failed otherwise
    std::optional<transport::Connection> direct;  // the viewer's direct connection, when it made one
  };

  // The next frame; with a direct path, follows the swap marker onto it, and goes back to the
  // relay when the direct stream fails (its path went silent and timed out).
  asio::awaitable<ViewerFrame> next_frame(PairingViewer& viewer, StreamState& st) {
    for (;;) {
      bool direct_failed = false;
      try {
        ViewerFrame frame = co_await viewer.read_frame();
        if (frame.flags == host_engine::kVideoFlagSwapMarker && st.direct && !viewer.on_direct && !report.fell_back) {
          co_await viewer.follow_direct(*st.direct);
          continue;
        }
        if (frame.flags == 0 && frame.length == 0) {
          ++report.other_frames;  // the keepalive that opens the direct stream: no picture in it
          continue;
        }
        co_return frame;
      } catch (...) {
        if (!viewer.on_direct || st.leaving) throw;
        direct_failed = true;
      }
      if (direct_failed) {
        viewer.use_relay();
        report.fell_back = true;
      }
    }
  }

  // Reads, decodes and measures every frame until the connection ends.
  asio::awaitable<void> read_stream(PairingViewer& viewer, StreamState& st) {
    try {
      for (;;) {
        ViewerFrame frame = co_await next_frame(viewer, st);
        const auto now = Clock::now();
        FrameSeen seen{frame.flags, frame.pts_us, frame.payload.size(), {}};
        if (!is_video(frame.flags)) {
          ++report.other_frames;
          seen.payload = std::move(frame.payload);
          report.frames_seen.push_back(std::move(seen));
          continue;
        }
        report.frames_seen.push_back(std::move(seen));
        ++report.frames_received;
        if (viewer.on_direct) ++report.frames_on_direct;
        if (report.fell_back) ++report.frames_after_loss;
        if (st.last_frame_at) {
          st.interval_sum += duration_cast<microseconds>(now - *st.last_frame_at);
          ++st.intervals;
        }
        st.last_frame_at = now;
        auto picture = st.sink.push(frame.payload, frame.pts_us, (frame.flags & host_engine::kVideoFlagKeyframe) != 0);
        if (!picture) continue;
        const auto decoded_at = Clock::now();
        ++report.pictures_decoded;
        if (options.on_picture) options.on_picture(*picture);
        const auto stamp = painter ? read_stamp(*picture) : std::nullopt;
        if (stamp && !st.stamp_seen[*stamp & 0xFFFF]) {
          st.stamp_seen[*stamp & 0xFFFF] = true;
          // The first picture may be the keyframe the host kept for a joining viewer, drawn
          // before the viewer came: it is the first-frame latency's, not the stream's.
          const auto shown = painter->shown_at(*stamp);
          if (shown && st.first_picture_at) {
            report.capture_to_viewer_ms.push_back(std::chrono::duration<double, std::milli>(decoded_at - *shown).count());
          }
        }
        if (!st.first_picture_at) {
          st.first_picture_at = decoded_at;
          report.first_frame_latency = duration_cast<microseconds>(decoded_at - st.paired_at);
          report.first_picture_stamp = stamp;
          if (stamp) report.first_picture_match = compare_with_pattern(*picture, *stamp, 48);
          if (const auto shown = stamp ? painter->shown_at(*stamp) : std::nullopt) {
            report.first_picture_drawn_after_pairing =
                std::chrono::duration_cast<std::chrono::milliseconds>(*shown - st.paired_at);
          }
          if (options.first_picture_png) write_png(*picture, *options.first_picture_png);
          report.first_picture = std::move(*picture);
        }
      }
    } catch (...) {
      if (!st.leaving) st.error = std::current_exception();
    }
  }

  static double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  }

  // Steady-state pointer latency, once the first input has started the dispatcher: moves sent
  // one at a time, the next only after the X server has reported the last, so that none
  // waits behind another. The server is asked from a thread of its own (its waits block).
  template <class Tick>
  asio::awaitable<void> steady_pointer(PairingViewer& viewer, Tick& tick) {
    std::vector<std::pair<float, float>> positions;
    std::vector<std::pair<int, int>> targets;
    for (int i = 0; i < kSteadyPointerMoves; ++i) {
      // Across the screen, alternating between two rows: never twice on one pixel, and never
      // where the first input left the pointer.
      const float x = 0.1f + 0.8f * static_cast<float>(i) / static_cast<float>(kSteadyPointerMoves);
      const float y = i % 2 == 0 ? 0.3f : 0.6f;
      positions.emplace_back(x, y);
      targets.emplace_back(static_cast<int>(std::lround(x * static_cast<float>(screen_width))),
                           static_cast<int>(std::lround(y * static_cast<float>(screen_height))));
    }
    std::vector<Clock::time_point> sent_at(positions.size());
    std::vector<Clock::time_point> seen_at(positions.size());
    std::atomic<int> seen{0};
    std::atomic<bool> finished{false};
    std::string error;
    std::thread reader([&, limit = Clock::now() + options.step_limit] {
      for (std::size_t i = 0; i < targets.size(); ++i) {
        const auto at = watcher.wait_pointer(targets[i], limit);
        if (!at) {
          const auto now = watcher.pointer();
          error = "steady-state pointer move " + std::to_string(i + 1) + " to (" + std::to_string(targets[i].first) +
                  ", " + std::to_string(targets[i].second) + ") never arrived: the X server reports (" +
                  std::to_string(now.first) + ", " + std::to_string(now.second) + ")";
          break;
        }
        seen_at[i] = at->second;
        seen = static_cast<int>(i) + 1;
      }
      finished = true;
    });
    struct JoinOnExit {
      std::thread& thread;
      ~JoinOnExit() {
        if (thread.joinable()) thread.join();
      }
    } join_reader{reader};
    for (std::size_t i = 0; i < positions.size() && !finished; ++i) {
      sent_at[i] = Clock::now();
      co_await viewer.send_input(proto::InputEvent(proto::input_event::MouseMove{positions[i].first, positions[i].second}));
      while (seen.load() <= static_cast<int>(i) && !finished) co_await tick();
    }
    while (!finished) co_await tick();
    reader.join();
    if (!error.empty()) throw Error(error);
    for (std::size_t i = 0; i < positions.size(); ++i) report.pointer_latency_ms.push_back(ms_between(sent_at[i], seen_at[i]));
  }

  // Steady-state key latency: presses (each with its release) sent one at a time, each timed
  // to the moment the X server delivered it.
  template <class Tick>
  asio::awaitable<void> steady_keys(PairingViewer& viewer, Tick& tick) {
    const std::size_t before = watcher.key_press_times().size();
    std::vector<Clock::time_point> sent_at;
    for (int i = 0; i < kSteadyKeyPresses; ++i) {
      const proto::KeyCode key = key_code_of(static_cast<char>('a' + i % 26));
      sent_at.push_back(Clock::now());
      co_await viewer.send_input(proto::InputEvent(proto::input_event::Key{key, true, {}, false}));
      co_await viewer.send_input(proto::InputEvent(proto::input_event::Key{key, false, {}, false}));
      const auto limit = Clock::now() + options.step_limit;
      while (watcher.key_press_times().size() <= before + static_cast<std::size_t>(i)) {
        if (Clock::now() > limit) {
          throw Error("steady-state key press " + std::to_string(i + 1) + " never reached the X server");
        }
        co_await tick();
      }
    }
    const auto times = watcher.key_press_times();
    for (std::size_t i = 0; i < sent_at.size(); ++i) report.key_latency_ms.push_back(ms_between(sent_at[i], times[before + i]));
  }

  // Video and input move onto the direct path, the pointer moves over it; then the path goes
  // silent while video flows and the viewer sends input into it, until the viewer's end of it
  // times out and the viewer is back on the relay, where its input goes from then on.
  template <class Tick>
  asio::awaitable<void> lose_the_direct_path(PairingViewer& viewer, UdpForwarder& path, Tick& tick) {
    auto ex = co_await asio::this_coro::executor;
    auto deadline = Clock::now() + options.step_limit;
    while (report.frames_on_direct < 10) {
      if (Clock::now() > deadline) throw Error("direct path: no video over it within the step limit");
      co_await tick();
    }
    viewer.input_on_direct = false;
    co_await viewer.send_input(proto::InputEvent(proto::input_event::SwapMarker{}));
    viewer.input_on_direct = true;
    const float fx = 0.5f, fy = 0.25f;
    report.direct_pointer_sent = {static_cast<int>(std::lround(fx * static_cast<float>(screen_width))),
                                  static_cast<int>(std::lround(fy * static_cast<float>(screen_height)))};
    co_await viewer.send_input(proto::InputEvent(proto::input_event::MouseMove{fx, fy}));
    // The X server is watched from a thread of its own (its waits block), joined before `seen` goes.
    std::optional<std::pair<std::pair<int, int>, Clock::time_point>> seen;
    std::atomic<bool> watched{false};
    std::thread pointer_thread([&, limit = Clock::now() + options.step_limit] {
      try {
        seen = watcher.wait_pointer(report.direct_pointer_sent, limit);
      } catch (const std::exception&) {
      }
      watched = true;
    });
    struct JoinOnExit {
      std::thread& thread;
      ~JoinOnExit() {
        if (thread.joinable()) thread.join();
      }
    } join_pointer{pointer_thread};
    while (!watched) co_await tick();
    pointer_thread.join();
    report.direct_pointer_read_back = seen ? std::optional(seen->first) : watcher.pointer();
    // What was read so far has been acknowledged (acknowledgements go out within 25 ms).
    asio::steady_timer settle(ex, std::chrono::milliseconds(300));
    co_await settle.async_wait(asio::use_awaitable);

    path.freeze();
    for (std::size_t i = 0; i < kSilentPathLostInputs; ++i) {
      co_await viewer.send_input(proto::InputEvent(proto::input_event::MouseMove{0.9f, 0.9f}));
    }
    deadline = Clock::now() + options.step_limit;
    while (!report.fell_back) {
      if (Clock::now() > deadline) throw Error("direct path: the viewer never noticed the silent path");
      co_await tick();
    }
    viewer.input_on_direct = false;
    // Video goes on over the relay.
    deadline = Clock::now() + options.step_limit;
    while (report.frames_after_loss < 10) {
      if (Clock::now() > deadline) throw Error("direct path: no video over the relay after the loss");
      co_await tick();
    }
  }

  // The test's view of the session (see SessionProbe).
  class Probe final : public SessionProbe {
   public:
    Probe(ViewerRun& run, PairingViewer& viewer, StreamState& stream) : run_(run), viewer_(viewer), stream_(stream) {}
    PairingViewer& viewer() override { return viewer_; }
    const std::string& display() const override { return run_.display; }
    pid_t service_pid() const override { return run_.service.pid(); }
    pid_t agent_pid() const override {
      const auto agent = agent_child_of(run_.service.pid());
      if (!agent) throw Error("the service runs no capture agent");
      return *agent;
    }
    std::string service_output() const override { return run_.service.output(); }
    asio::awaitable<ViewerFrame> wait_frame(std::function<bool(const ViewerFrame&)> match, std::string what) override {
      auto ex = co_await asio::this_coro::executor;
      std::size_t at = run_.report.frames_seen.size();
      const auto deadline = Clock::now() + run_.options.step_limit;
      for (;;) {
        for (; at < run_.report.frames_seen.size(); ++at) {
          const FrameSeen& seen = run_.report.frames_seen[at];
          if (is_video(seen.flags)) continue;
          ViewerFrame frame{seen.pts_us, seen.flags, static_cast<std::uint32_t>(seen.bytes), seen.payload};
          if (match(frame)) co_return frame;
        }
        if (stream_.error) std::rethrow_exception(stream_.error);
        if (Clock::now() > deadline) throw Error(what + ": not within the step limit");
        asio::steady_timer timer(ex, std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    asio::awaitable<void> blocking(std::function<void()> work) override {
      co_await asio::co_spawn(
          run_.waits->get_executor(), [work = std::move(work)]() -> asio::awaitable<void> {
            work();
            co_return;
          },
          asio::use_awaitable);
    }

    asio::awaitable<void> stop_service() override {
      run_.report.service_stopped_in_session = true;
      stream_.leaving = true;  // the stream's end is expected now
      ServiceProcess& service = run_.service;
      const auto limit = run_.options.step_limit;
      bool stopped = false;
      co_await blocking([&] { stopped = service.interrupt_and_wait(limit).has_value(); });
      if (!stopped) throw Error("stop the service mid-session: not within the step limit");
    }

   private:
    ViewerRun& run_;
    PairingViewer& viewer_;
    StreamState& stream_;
  };

  asio::awaitable<void> operator()() {
    auto ex = co_await asio::this_coro::executor;
    BrokeringRelay relay(ex);

    // The desk app asks for a code-mode session, as its page does when the session is idle.
    proto::ui_bound::StartCodeSession start;
    start.relay_addr = relay.address();
    start.password = std::string(kPairingPassword);
    start.relay_tls_fingerprint = relay.fingerprint_hex();
    if (options.lock_host_on_disconnect) start.lock_host_on_disconnect = true;
    ui.send(proto::UiBound(start));
    const std::size_t pong = co_await wait_ui(
        0, [](const proto::UiEvent& e) { return std::holds_alternative<proto::ui_event::Pong>(e); },
        "wait for the answer to start_code_session");
    const std::size_t waiting = co_await wait_ui(
        pong,
        [](const proto::UiEvent& e) {
          const auto* s = status_of(e);
          return s && s->status == proto::CodeSessionPhase::Waiting && s->code;
        },
        "wait for the access code");
    report.code = *status_of(ui.events()[waiting])->code;
    const HostRegistration registration = co_await relay.next_registration();
    report.registration = registration.request;
    if (options.pair_after.count() > 0) {
      asio::steady_timer pause(ex, options.pair_after);
      co_await pause.async_wait(asio::use_awaitable);
    }

    // A direct path runs through a forwarder in front of the host, announced as one of the
    // viewer's own addresses so that the host accepts what comes from it.
    std::optional<UdpForwarder> path;
    JoinOptions join_options;
    if (options.direct_path_goes_silent) {
      path.emplace(ex, registration.from);
      join_options.local_addrs = {socket_address_text(path->endpoint())};
    }
    PairingViewer viewer =
        co_await PairingViewer::join(relay, report.code, std::string(kPairingPassword), join_options);
    const auto paired_at = Clock::now();
    std::optional<transport::Connection> direct;
    if (path) {
      // The host dials the viewer and the viewer connects in through the forwarder; the host
      // keeps the connection that came in.
      auto attempt = co_await viewer.link.endpoint.accept_incoming();
      if (!attempt) throw Error("direct path: the viewer's endpoint stopped accepting");
      transport::Connection dialled = co_await attempt->accept();
      direct = co_await viewer.link.endpoint.connect(path->endpoint(), std::string(transport::kPeerServerName));
    }
    co_await wait_ui(
        waiting,
        [](const proto::UiEvent& e) {
          const auto* s = status_of(e);
          return s && s->status == proto::CodeSessionPhase::Paired;
        },
        "wait for the desk app to show the viewer");

    // The stream is read by a task of its own, so that a still screen (no new frames) does not
    // hold up the steps below; both run on this strand, so they share `stream` without locks.
    StreamState stream{VideoSink(options.stream_mp4), paired_at};
    stream.direct = direct;
    auto reader = runtime::spawn(ex, read_stream(viewer, stream));
    // On a failure the reader is stopped and joined before `stream` and `viewer` go.
    std::exception_ptr failure;
    try {
      auto tick = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(ex, std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
        if (stream.error) std::rethrow_exception(stream.error);
      };
      auto deadline = Clock::now() + options.step_limit;
      while (!stream.first_picture_at) {
        if (Clock::now() > deadline) throw Error("wait for the first picture: not within the step limit");
        co_await tick();
      }
      if (path) co_await lose_the_direct_path(viewer, *path, tick);
      const double cpu_start = host_cpu_ms(service.pid());
      const double service_cpu_start = process_cpu_ms(service.pid());
      const std::size_t frames_at_cpu_start = report.frames_received;

      // Aim at a quarter across and three quarters down the screen (positions run 0 to 1 across
      // the monitor's pixels), and type on the private display only.
      const float fx = 0.25f, fy = 0.75f;
      report.pointer_sent = {static_cast<int>(std::lround(fx * static_cast<float>(screen_width))),
                             static_cast<int>(std::lround(fy * static_cast<float>(screen_height)))};
      if (painter) report.typed = std::string(kTypedText);
      std::atomic<bool> input_finished{false};
      std::optional<std::pair<std::pair<int, int>, Clock::time_point>> pointer_seen;
      std::string keys_seen;
      std::string input_error;
      // The X server is watched from a thread of its own (its waits block); it is joined on
      // every way out of this scope, before what it writes goes.
      std::thread input_thread([&, limit = Clock::now() + options.step_limit] {
        try {
          pointer_seen = watcher.wait_pointer(report.pointer_sent, limit);
          keys_seen = watcher.wait_keys(report.typed.size(), limit);
        } catch (const std::exception& e) {
          input_error = describe(e);
        }
        input_finished = true;
      });
      struct JoinOnExit {
        std::thread& thread;
        ~JoinOnExit() {
          if (thread.joinable()) thread.join();
        }
      } join_input{input_thread};
      const auto input_sent_at = Clock::now();
      co_await viewer.send_input(proto::InputEvent(proto::input_event::MouseMove{fx, fy}));
      for (char c : report.typed) {
        co_await viewer.send_input(proto::InputEvent(proto::input_event::Key{key_code_of(c), true, {}, false}));
        co_await viewer.send_input(proto::InputEvent(proto::input_event::Key{key_code_of(c), false, {}, false}));
      }
      while (!input_finished) co_await tick();
      input_thread.join();
      if (!input_error.empty()) throw Error("input: " + input_error);
      if (pointer_seen) {
        report.pointer_read_back = pointer_seen->first;
        report.first_input_round_trip = duration_cast<microseconds>(pointer_seen->second - input_sent_at);
      } else {
        report.pointer_read_back = watcher.pointer();
      }
      report.keys_seen = keys_seen;
      if (pointer_seen) {
        co_await steady_pointer(viewer, tick);
        if (painter) co_await steady_keys(viewer, tick);
      }

      if (options.probe) {
        Probe probe(*this, viewer, stream);
        co_await options.probe(probe);
        if (stream.error) std::rethrow_exception(stream.error);
        if (report.service_stopped_in_session) {
          viewer.link.conn.close(0, "host gone");
          co_await reader.join();
          co_return;
        }
      }

      // Watch on. A moving pattern must keep the pictures coming; a still screen need not.
      deadline = *stream.first_picture_at + options.watch + options.step_limit;
      while (Clock::now() - *stream.first_picture_at < options.watch ||
             (painter && report.pictures_decoded < options.min_pictures)) {
        if (Clock::now() > deadline) throw Error("the stream stopped before the run was done");
        co_await tick();
      }
      report.host_cpu_ms = host_cpu_ms(service.pid()) - cpu_start;
      report.service_cpu_ms = process_cpu_ms(service.pid()) - service_cpu_start;
      report.frames_in_cpu_window = report.frames_received - frames_at_cpu_start;
      report.cpu_window = duration_cast<std::chrono::milliseconds>(Clock::now() - *stream.first_picture_at);
      if (stream.intervals) report.mean_frame_interval = stream.interval_sum / static_cast<long>(stream.intervals);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      stream.leaving = true;
      viewer.link.conn.close(0, "viewer failed");
      co_await reader.join();
      std::rethrow_exception(failure);
    }

    // The viewer leaves cleanly: the host's session ends and the desk app is told.
    const std::size_t before_leave = ui.events().size();
    stream.leaving = true;
    viewer.link.conn.close(0, "viewer done");
    co_await reader.join();
    stream.sink.finish();  // once the reader is done: the file then holds every frame received
    const std::size_t after = co_await wait_ui(
        before_leave,
        [](const proto::UiEvent& e) {
          const auto* s = status_of(e);
          return s && (s->status == proto::CodeSessionPhase::Reconnecting || s->status == proto::CodeSessionPhase::Idle ||
                       s->status == proto::CodeSessionPhase::Error);
        },
        "wait for the session to end after the viewer left");
    report.code_after_end = status_of(ui.events()[after])->code;
  }
};

}  // namespace

asio::awaitable<std::string> send_host_control(SessionProbe& probe, const proto::HostControlCmd& command,
                                               std::string kind) {
  co_await probe.viewer().send_input(proto::InputEvent(proto::input_event::HostControl{command}));
  const ViewerFrame result = co_await probe.wait_frame(
      [&kind](const ViewerFrame& f) {
        return f.flags == host_engine::kVideoFlagControlResult &&
               std::string(f.payload.begin(), f.payload.end()).find(kind) != std::string::npos;
      },
      "wait for the answer to " + kind);
  co_return std::string(result.payload.begin(), result.payload.end());
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

ScreenToViewer split_screen_to_viewer(const std::vector<double>& capture_to_viewer_ms) {
  const auto start_end = capture_to_viewer_ms.begin() +
                         static_cast<std::ptrdiff_t>(std::min(kStartUpPictures, capture_to_viewer_ms.size()));
  return ScreenToViewer{std::vector<double>(capture_to_viewer_ms.begin(), start_end),
                        std::vector<double>(start_end, capture_to_viewer_ms.end())};
}

std::string latency_summary(const std::vector<double>& ms, std::string_view what) {
  if (ms.empty()) return fmt::format("no {}", what);
  if (ms.size() < kSamplesForP99) {
    return fmt::format("p50 {:.1f} ms, largest {:.1f} ms over {} {} (too few for a p99)", percentile(ms, 50),
                       percentile(ms, 100), ms.size(), what);
  }
  return fmt::format("p50 {:.1f} ms, p99 {:.1f} ms over {} {}", percentile(ms, 50), percentile(ms, 99), ms.size(),
                     what);
}

EndToEndReport run_end_to_end(const EndToEndOptions& options) {
  std::optional<TempDir> temp;
  std::filesystem::path work;
  if (options.work_dir) {
    work = *options.work_dir;
    std::filesystem::create_directories(work);
  } else {
    temp.emplace("brimvale-e2e");
    work = temp->path();
  }
  for (const char* sub : {"run", "data", "state", "config", "units", "install", "bin"}) {
    std::filesystem::create_directories(work / sub);
  }
  // A service started as its unit starts it runs its agent as the session's user, who reaches
  // the programs and pipes through these folders, as through the machine's own.
  const auto folder_mode = std::filesystem::perms(options.launch ? 0755 : 0700);
  std::filesystem::permissions(work / "run", folder_mode);
  if (options.launch) std::filesystem::permissions(work, folder_mode);

  std::optional<Xvfb> xvfb;
  std::string display;
  if (options.display) {
    display = *options.display;
  } else {
    xvfb.emplace(options.width, options.height);
    display = xvfb->name();
  }
  std::unique_ptr<PatternPainter> painter;
  if (xvfb) painter = std::make_unique<PatternPainter>(display, options.pattern_fps);
  XWatcher watcher(display, painter != nullptr);

  // Only loopback peers: the conductor address is a closed local port, so an unprovisioned
  // service that looked for one would fail at once instead of reaching out.
  std::map<std::string, std::string> env = {
      {"BRIMVALE_RUN_DIR", (work / "run").string()},
      {"BRIMVALE_PROGRAM_DATA", (work / "data").string()},
      {"BRIMVALE_REGISTRY", (work / "registry.json").string()},
      {"BRIMVALE_SERVICE_DIR", (work / "units").string()},
      {"BRIMVALE_INSTALL_DIR", (work / "install").string()},
      {"XDG_STATE_HOME", (work / "state").string()},
      {"XDG_CONFIG_HOME", (work / "config").string()},
      {"GF_CONDUCTOR_URL", "http://127.0.0.1:9"},
      {"BRIMVALE_LOG", "info"},
      {"DISPLAY", display},
      {"GF_ENABLE_IDD", ""},  // never the machine-wide indirect-display section
  };
  if (options.direct_path_goes_silent) {
    // The silent path is noticed at the idle time-out; the relay connection lives on by its keep-alive.
    env["GF_IDLE_TIMEOUT_SECS"] = kSilentPathIdleSecs;
    env["GF_KEEP_ALIVE_SECS"] = kSilentPathKeepAliveSecs;
  }

  const std::filesystem::path service_program = work / "bin" / options.service_program.filename();
  std::vector<std::filesystem::path> programs{options.service_program, options.agent_program};
  if (options.input_dispatcher_program) programs.push_back(*options.input_dispatcher_program);
  if (options.clip_bridge_program) programs.push_back(*options.clip_bridge_program);
  // The service's media module (its encoder report and in-process encoder) ships beside it.
  const std::filesystem::path media_module = options.service_program.parent_path() / "libbrimvale_service_media.so";
  if (std::filesystem::exists(media_module)) programs.push_back(media_module);
  for (const auto& program : programs) {
    std::filesystem::copy_file(program, work / "bin" / program.filename(),
                               std::filesystem::copy_options::overwrite_existing);
  }

  EndToEndReport report;
  std::optional<ServiceProcess> started_service;
  if (options.launch) {
    // A service started as its unit starts it has no display of its own: it finds the session's.
    env.erase("DISPLAY");
    started_service.emplace(*options.launch, service_program, env, work / "data" / "Brimvale" / "service.log");
  } else {
    started_service.emplace(service_program, env, work);
  }
  ServiceProcess& service = *started_service;
  auto fail = [&](const std::exception& e) {
    std::string log = service.output();
    if (log.size() > 6000) log = "..." + log.substr(log.size() - 6000);
    return Error(describe(e) + "\n--- service output ---\n" + log);
  };
  try {
    UiLink ui(work / "run", options.step_limit);
    int screen_width = options.width;
    int screen_height = options.height;
    if (painter) {
      screen_width = painter->width();
      screen_height = painter->height();
    } else {
      std::tie(screen_width, screen_height) = watcher.screen_size();
    }
    run_async(ViewerRun{options, report, ui, service, painter.get(), watcher, display, screen_width, screen_height}, 4,
              options.step_limit * (options.probe ? 8 : 4) +
                  std::chrono::ceil<std::chrono::seconds>(options.pair_after));
    for (const auto& event : ui.events()) {
      if (const auto* s = status_of(event)) report.phases.push_back(phase_name(s->status));
    }
    // The agent whose session ended goes too; the supervisor reports how before the stop.
    if (!report.service_stopped_in_session && !service.wait_for_output("agent exited; will respawn", Clock::now() + options.step_limit)) {
      throw Error("wait for the capture agent to end with the session: not within the step limit");
    }
  } catch (const std::exception& e) {
    throw fail(e);
  }
  if (painter) report.pattern_frames_painted = painter->frames_shown();
  report.service_exit = service.interrupt_and_wait(options.step_limit);
  report.service_log = service.output();
  return report;
}

}  // namespace brimvale::testing::e2e
