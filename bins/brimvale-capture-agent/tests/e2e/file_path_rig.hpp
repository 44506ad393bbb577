#pragma once
// The whole path of a viewer's file work, on loopback, for the end-to-end tests and the file
// benchmark:
//
//   PairingViewer --QUIC--> BrokeringRelay --QUIC--> run_relay_session (file-operation stream)
//     --agent pipe (the service's own accept loop)--> the capture agent's daemon, in-process on
//     a runtime of its own, whose file operations are held to a temporary safe root.
//
// Threads: the service side (relay, session, viewer) runs on the runtime of the coroutine that
// calls open(); the agent runs on the rig's own runtime. A rig serves one session; one task at
// a time uses its viewer side. Call close() from the service's coroutine before it ends: it is
// what ends the session and, through the agent pipe, the agent; the destructor then waits for
// the agent's exit (and aborts the process when close() was never reached).

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/platform/named_pipe.hpp"
#include "brimvale/proto/file_stream.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/watch.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "brimvale/testing/proto/peer_codecs.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/transport/sealed.hpp"
#include "main/agent_host.hpp"
#include "main/daemon.hpp"
#include "win/pipe/agent_pipe.hpp"
#include "win/pipe/audio_pipe.hpp"
#include "win/pipe/peer_policy.hpp"
#include "win/session/code_session_hub.hpp"
#include "win/session/fileop_stream.hpp"
#include "win/session/relay_session.hpp"

namespace brimvale::file_path_rig {

namespace fs = std::filesystem;
namespace svc = host_service::win;

inline constexpr std::string_view kRigPassword = "files-e2e-pw";
inline constexpr std::string_view kRigCode = "123456789";  // the brokering relay's default code
// The agent's Windows session as its handshake claims it.
inline constexpr std::uint32_t kRigAgentSession = 1;
// Largest message the viewer side reads: a download chunk of 1 MiB in base64 and its fields.
inline constexpr std::uint64_t kViewerReadMaxBytes = 4 << 20;

// The service admits this test's own account as the agent's.
class AdmitOwnAgent : public svc::pipe::PipePeerPolicy {
 public:
  bool ui_peer_allowed(const platform::PeerCredentials&) override { return false; }
  bool ui_peer_privileged(const platform::PeerCredentials&) override { return false; }
  bool agent_peer_allowed(const platform::PeerCredentials& peer) override { return peer.uid == ::geteuid(); }
  std::optional<AgentAdmission> admit_agent(const platform::PeerCredentials& peer, std::uint32_t claimed) override {
    if (peer.uid != ::geteuid()) return std::nullopt;
    return AgentAdmission{claimed, nullptr};
  }
  bool audio_peer_allowed(const platform::PeerCredentials& peer) override { return audio && peer.uid == ::geteuid(); }
  bool audio = false;
};

struct RigOptions {
  svc::session::SessionPolicy policy;
  // The agent's seam to the host; the plain one has no screen (no video) and no clipboard.
  std::shared_ptr<capture_agent::AgentHost> agent_host = std::make_shared<capture_agent::AgentHost>();
  // Serve the audio pipe too, so that the agent's audio reaches the session.
  bool audio = false;
};

class FilePathRig {
 public:
  explicit FilePathRig(const std::string& prefix = "bv-files-e2e") : dir_(prefix) {
    fs::create_directories(safe_root());
    fs::create_directories(viewer_dir());
    fs::create_directories(dir_.path() / "profile");
  }
  ~FilePathRig() {
    // Without close() the agent's pipe stays open and the agent never ends: fail loudly rather
    // than wait forever (the service side's objects belong to a runtime that is gone by now).
    if (accept_loop_ || session_) {
      std::fprintf(stderr, "FilePathRig: the run ended before close(); cannot stop the agent\n");
      std::abort();
    }
    if (agent_done_.valid()) agent_done_.wait();
  }
  FilePathRig(const FilePathRig&) = delete;
  FilePathRig& operator=(const FilePathRig&) = delete;

  // The agent's safe root, and a folder of the viewer's own.
  fs::path safe_root() const { return dir_.path() / "safe"; }
  fs::path viewer_dir() const { return dir_.path() / "viewer"; }

  // Serves the agent pipe, starts the agent and the relay session, pairs the viewer, accepts
  // the file-operation stream and reads the host's greeting (throws unless it is Hello).
  boost::asio::awaitable<void> open(RigOptions options = {}) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [channel_tx, channel_rx] = svc::pipe::make_agent_channel();
    agent_channel_.emplace(std::move(channel_rx));
    auto policy = std::make_shared<AdmitOwnAgent>();
    policy->audio = options.audio;
    accept_loop_.emplace(runtime::spawn(
        ex, svc::pipe::agent_accept_loop(svc::pipe::AgentPipeInputs{pipes_, std::move(channel_tx), policy})));
    if (options.audio) {
      audio_loop_.emplace(runtime::spawn(ex, svc::pipe::audio_accept_loop(svc::pipe::AudioPipeInputs{pipes_, audio_sink_, policy})));
    }
    // The agent does not wait for a missing service: start it once the pipes are there.
    while (!fs::exists(pipes_.socket_path(ipc::kAgentPipeName)) ||
           (options.audio && !fs::exists(pipes_.socket_path(ipc::kAudioPipeName)))) {
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
    start_agent(std::move(options.agent_host));
    auto first = co_await agent_channel_->recv();
    if (!first) throw Error("the agent never reached the service");

    relay_ = std::make_unique<testing::BrokeringRelay>(ex);
    auto [shutdown_tx, shutdown_rx] = runtime::watch_channel(false);
    shutdown_tx_.emplace(std::move(shutdown_tx));
    auto status = runtime::watch_channel(svc::session::HostStatus{});
    status_tx_.emplace(std::move(status.first));
    svc::session::RelaySessionArgs args{.relay_addr = relay_->address(),
                                        .relay_tls_fingerprint = relay_->fingerprint_hex(),
                                        .password = std::string(kRigPassword),
                                        .agent = std::move(*first)};
    args.policy = options.policy;
    svc::session::RelaySessionEnv env{.agent_channel = &*agent_channel_,
                                      .shutdown = std::move(shutdown_rx),
                                      .host_status = *status_tx_,
                                      .code_events = hub_.code_events,
                                      .code_state = hub_.code_state,
                                      .computer_name = "FILES-E2E",
                                      .host_fingerprint = std::string(64, 'e'),
                                      .interfaces = [] { return std::vector<boost::asio::ip::address>{}; },
                                      .blocking_pool = &service_pool_,
                                      .spawn_input_dispatcher = [](const boost::asio::any_io_executor&) {
                                        return svc::session::make_input_dispatcher_channel().first;
                                      }};
    env.agent_rotation_timeout = std::chrono::seconds(0);
    env.audio_sink = audio_sink_;
    session_.emplace(runtime::spawn(ex, svc::session::run_relay_session(std::move(args), std::move(env))));
    (void)co_await relay_->next_registration();
    viewer_.emplace(co_await testing::PairingViewer::join(*relay_, kRigCode, std::string(kRigPassword)));
    // The relay passes the streams on with their first bytes: the host's greeting on this one.
    co_await viewer_->accept_host_streams();
    stream_ = std::move(*viewer_->fileop_stream);
    const proto::FileStreamServer hello = proto::peer::decode_file_stream_server(std::string_view(
        reinterpret_cast<const char*>(viewer_->fileop_first.data()), viewer_->fileop_first.size()));
    if (!std::holds_alternative<proto::file_stream_server::Hello>(hello)) throw Error("the host did not greet first");
  }

  // The viewer seals one message (or any plaintext) on the file-operation stream. Taken by
  // value: the awaitable may be spawned and outlive the caller's expression.
  boost::asio::awaitable<void> send(proto::FileStreamClient message) {
    co_await send_text(proto::peer::encode(message));
  }
  boost::asio::awaitable<void> send_text(std::string plaintext) {
    co_await transport::write_sealed_frame(
        stream_.send, viewer_->keys->fileop_v2h,
        std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
  }
  // The next message the host sent on the file-operation stream.
  boost::asio::awaitable<proto::FileStreamServer> next() {
    const Bytes plaintext = co_await transport::read_sealed_frame(stream_.recv, viewer_->keys->fileop_h2v, kViewerReadMaxBytes);
    co_return proto::peer::decode_file_stream_server(
        std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
  }

  testing::PairingViewer& viewer() { return *viewer_; }

  // The viewer leaves: the session ends (and with it the agent's pipe, so the agent stops).
  // Releases everything of the service side on the calling runtime. Safe to call twice.
  boost::asio::awaitable<void> close() {
    if (viewer_) viewer_->link.conn.close(0, "viewer done");
    if (session_) {
      try {
        (void)co_await session_->join();
      } catch (const std::exception&) {
        // The session's own end is not what these tests look at.
      }
      session_.reset();
    }
    stream_ = {};
    viewer_.reset();
    relay_.reset();
    if (accept_loop_) {
      accept_loop_->abort();
      try {
        co_await accept_loop_->join();
      } catch (const std::exception&) {
      }
      accept_loop_.reset();
    }
    if (audio_loop_) {
      audio_loop_->abort();
      try {
        co_await audio_loop_->join();
      } catch (const std::exception&) {
      }
      audio_loop_.reset();
    }
    agent_channel_.reset();
  }

 private:
  void start_agent(std::shared_ptr<capture_agent::AgentHost> host) {
    capture_agent::DaemonOptions o{.endpoint = capture_agent::ServiceEndpoint{pipes_, ::geteuid(), {}}};
    o.session_id = kRigAgentSession;
    o.host = std::move(host);
    o.environment.set("USERPROFILE", (dir_.path() / "profile").string());
    o.environment.set("HOST_FILE_SAFE_ROOT", safe_root().string());
    o.pool = &agent_rt_.blocking_pool();
    agent_done_ = std::async(std::launch::async, [this, o = std::move(o)]() mutable {
      agent_rt_.block_on(capture_agent::run_daemon(std::move(o)));
    });
  }

  testing::TempDir dir_;
  platform::NamedPipes pipes_{dir_.path() / "run"};
  runtime::Runtime agent_rt_{2};
  std::future<void> agent_done_;
  runtime::BlockingPool service_pool_{2};
  svc::session::CodeSessionHub hub_ = svc::session::new_code_session_hub();
  std::optional<svc::pipe::AgentChannelReceiver> agent_channel_;
  std::optional<runtime::JoinHandle<void>> accept_loop_;
  std::optional<runtime::JoinHandle<void>> audio_loop_;
  std::shared_ptr<svc::pipe::CurrentAudioSink> audio_sink_ = std::make_shared<svc::pipe::CurrentAudioSink>();
  std::unique_ptr<testing::BrokeringRelay> relay_;
  std::optional<runtime::WatchSender<bool>> shutdown_tx_;
  std::optional<runtime::WatchSender<svc::session::HostStatus>> status_tx_;
  std::optional<runtime::JoinHandle<std::optional<proto::SessionCode>>> session_;
  std::optional<testing::PairingViewer> viewer_;
  transport::BiStream stream_;
};

}  // namespace brimvale::file_path_rig
