// The agent's daemon with its real host on a private X server and xclip as the local user: the
// viewer's clipboard text reaches the user's paste and is not sent back, and what the user
// copies reaches the service.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "agent_test_support.hpp"
#include "brimvale/base/endian.hpp"
#include "brimvale/testing/xclip_user.hpp"
#include "brimvale/testing/xvfb.hpp"
#include "main/daemon.hpp"
#include "main/display_host.hpp"

namespace brimvale::capture_agent {
namespace {

using namespace testing;
namespace ab = proto::agent_bound;

// The next JSON event from the agent, skipping video; nullopt at the end of the pipe.
std::optional<std::string> next_clipboard_test_event(PipePeer& peer) {
  for (;;) {
    const auto word = peer.read_exact(4);
    if (!word) return std::nullopt;
    const std::uint32_t raw = load_be32(reinterpret_cast<const std::uint8_t*>(word->data()));
    const auto body = peer.read_exact(raw & ~proto::kAgentBinaryFrameFlag);
    if (!body) return std::nullopt;
    if ((raw & proto::kAgentBinaryFrameFlag) == 0) return *body;
  }
}

class DisplayClipboard : public ::testing::Test {
 protected:
  DisplayClipboard() {
    DaemonOptions o{.endpoint = ServiceEndpoint{pipes_, ::geteuid(), {}}};
    o.session_id = 1;
    o.host = std::make_shared<DisplayHost>(DisplayHostOptions{.display = server_.name()});
    o.environment.set("USERPROFILE", (dir_.path() / "profile").string());
    o.pool = &rt_.blocking_pool();
    done_ = std::async(std::launch::async, [this, o = std::move(o)]() mutable { rt_.block_on(run_daemon(std::move(o))); });
    auto peer = service_.accept();
    if (!peer) throw std::runtime_error("the agent did not connect");
    peer->expect_frame();
    peer->send_frame(R"({"kind":"ok"})");
    agent_.emplace(std::move(*peer));
  }
  ~DisplayClipboard() override {
    agent_->send_frame(proto::encode(ab::Shutdown{}));
    while (next_clipboard_test_event(*agent_)) {
    }
    done_.get();
  }

  brimvale::testing::Xvfb server_{320, 240};
  brimvale::testing::XclipUser user_{server_.name()};
  brimvale::testing::TempDir dir_{"bv-agent-display-clip"};
  platform::NamedPipes pipes_{dir_.path() / "run"};
  runtime::Runtime rt_{2};
  ServiceEnd service_{pipes_, ipc::kAgentPipeName};
  ServiceEnd audio_{pipes_, ipc::kAudioPipeName};
  std::optional<PipePeer> agent_;
  std::future<void> done_;
};

TEST_F(DisplayClipboard, ViewerTextIsPastedLocallyAndOnlyTheUsersCopyComesBack) {
  agent_->send_frame(proto::encode(ab::InjectInput{proto::input_event::ClipboardText{"from the viewer"}}));
  // The setter runs on its own: wait (bounded, for a hung test only) until the user can paste it.
  const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
  auto pasted = user_.paste_text();
  while (pasted != "from the viewer" && std::chrono::steady_clock::now() < limit) pasted = user_.paste_text();
  ASSERT_EQ(pasted, "from the viewer");

  user_.copy_text("copied on the host");
  for (;;) {
    const auto event = next_clipboard_test_event(*agent_);
    ASSERT_TRUE(event);
    if (kind_of(*event) != "clipboard_changed") continue;
    // The first clipboard event is the user's copy: the viewer's own text never came back.
    EXPECT_EQ(*event, R"({"kind":"clipboard_changed","text":"copied on the host"})");
    break;
  }
}

}  // namespace
}  // namespace brimvale::capture_agent
