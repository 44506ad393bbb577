#include <sys/socket.h>
#include <sys/un.h>

#include "link_test_support.hpp"
#include "service_link/link_loop.hpp"

namespace brimvale::desk::testing {
namespace {

constexpr std::string_view kDisconnected =
    R"({"connected":false,"connected_to_relay":false,"paired_with_viewer":false,"active_user_session":null})";
constexpr std::string_view kRejected = R"({"kind":"rejected","reason":"not now"})";

std::vector<std::chrono::milliseconds> ms(std::initializer_list<int> values) {
  std::vector<std::chrono::milliseconds> out;
  for (int v : values) out.emplace_back(v);
  return out;
}

// A ui pipe whose listener never accepts and whose queue is full: every connect is busy.
class BusyPipe {
 public:
  explicit BusyPipe(const platform::NamedPipes& pipes) {
    const auto path = pipes.socket_path(kUiPipeName);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    listener_ = platform::PipeHandle(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 0), 0);
    queued_ = platform::PipeHandle(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(queued_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }

 private:
  platform::PipeHandle listener_;
  platform::PipeHandle queued_;
};

class LinkLoopTest : public LinkTest {
 protected:
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const auto& [event, payload] : shell->events()) {
      EXPECT_EQ(event, "service-status");
      out.push_back(payload);
    }
    return out;
  }
  std::string link_line(std::string_view level, std::string_view text) const {
    return fmt::format("{:>5} brimvale_desk_lib::service_link: {}", level, text);
  }
};

TEST_F(LinkLoopTest, EveryFailureWaitsTheGrowingBackOffAndSaysDisconnected) {
  struct Case {
    std::string_view name;
    std::vector<std::chrono::milliseconds> waits;
    std::string cycle_error;
  };
  const Case cases[] = {
      {"no service", ms({1000, 2000, 4000, 8000, 15000, 15000}),
       "open ui pipe: No such file or directory (os error 2)"},
      {"handshake rejected", ms({1000, 2000, 4000, 8000, 15000, 15000}),
       "handshake rejected: Rejected { reason: \"not now\" }"},
      {"pipe busy", ms({100, 1000, 100, 2000, 100, 4000}), "pipe busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brimvale::testing::TempDir case_dir("bv-desk-loop");
    pipes = platform::NamedPipes(case_dir.path());
    shell = std::make_shared<RecordingShell>();
    std::optional<BusyPipe> busy;
    std::optional<ScriptedService> service;
    std::thread server;
    if (c.name == std::string_view("pipe busy")) busy.emplace(pipes);
    if (c.name == std::string_view("handshake rejected")) {
      service.emplace(pipes);
      server = std::thread([&] {
        for (int i = 0; i < 6; ++i) {
          PipePeer peer = service->accept_hello(kRejected);
          EXPECT_TRUE(peer.ends_without_data());
        }
      });
    }
    auto sleep = std::make_shared<RecordingSleep>(c.waits.size());
    run_until_stopped(service_link_loop(app(sleep)));
    if (server.joinable()) server.join();
    EXPECT_EQ(sleep->waits(), c.waits);
    const std::size_t cycles = c.name == std::string_view("pipe busy") ? 3 : 6;
    EXPECT_EQ(payloads(), std::vector<std::string>(cycles, std::string(kDisconnected)));
    EXPECT_TRUE(logged(link_line("DEBUG", "service link cycle failed; will retry error=" + c.cycle_error)));
  }
}

// Four failures, then a connection that works and breaks: the next wait is the 15 s the back-off
// reached, and the loop never had a second request out while waiting for a status.
TEST_F(LinkLoopTest, ABrokenHealthyConnectionWaitsTheBackOffReachedSoFar) {
  std::optional<ScriptedService> service;
  std::promise<void> listening;
  auto sleep = std::make_shared<RecordingSleep>(6, [&](std::size_t index, auto) {
    if (index == 3) {
      service.emplace(pipes);
      listening.set_value();
    }
  });
  std::size_t waits_at_second_request = 0;
  std::thread server([&] {
    listening.get_future().wait();
    PipePeer peer = service->accept_hello();
    EXPECT_EQ(peer.expect_frame(), R"({"kind":"query_status"})");
    peer.send_raw(frame(R"({"kind":"code_session_status","status":"waiting"})") +
                  frame(R"({"kind":"code_session_status","status":"paired"})") +
                  frame(R"({"kind":"pong"})") +
                  frame(R"({"kind":"status","connected_to_relay":true,"paired_with_viewer":false,)"
                        R"("active_user_session":3,"active_mode":"code"})"));
    EXPECT_EQ(peer.expect_frame(), R"({"kind":"query_status"})");
    waits_at_second_request = sleep->waits().size();
    peer.close();
  });
  run_until_stopped(service_link_loop(app(sleep)));
  server.join();
  EXPECT_EQ(sleep->waits(), ms({1000, 2000, 4000, 8000, 2000, 15000}));
  EXPECT_EQ(waits_at_second_request, 5u) << "the next request goes out only after the 2 s poll wait";
  std::vector<std::string> expected(5, std::string(kDisconnected));
  expected.emplace_back(R"({"connected":true,"connected_to_relay":true,"paired_with_viewer":false,"active_user_session":3})");
  EXPECT_EQ(payloads(), expected);
  EXPECT_TRUE(logged(link_line("DEBUG", "service link cycle failed; will retry error=early eof")));
}

TEST_F(LinkLoopTest, PollsTheRealHostService) {
  struct Case {
    host_service::win::session::HostStatus status;
    std::string_view payload;
  };
  const Case cases[] = {
      {{3, true, true}, R"({"connected":true,"connected_to_relay":true,"paired_with_viewer":true,"active_user_session":3})"},
      {{std::nullopt, false, false},
       R"({"connected":true,"connected_to_relay":false,"paired_with_viewer":false,"active_user_session":null})"},
  };
  RealService service(rt, dir.path(), pipes);
  ASSERT_TRUE(service.wait_ready());
  for (const auto& c : cases) {
    shell = std::make_shared<RecordingShell>();
    service.set_status(c.status);
    auto sleep = std::make_shared<RecordingSleep>(2);
    run_until_stopped(service_link_loop(app(sleep)));
    EXPECT_EQ(sleep->waits(), ms({2000, 2000}));
    EXPECT_EQ(payloads(), (std::vector<std::string>{std::string(kDisconnected), std::string(c.payload),
                                                    std::string(c.payload)}));
  }
}

TEST_F(LinkLoopTest, AFailedEmitIsLoggedAndTheLoopGoesOn) {
  shell->fail_emits = true;
  auto sleep = std::make_shared<RecordingSleep>(2);
  run_until_stopped(service_link_loop(app(sleep)));
  EXPECT_EQ(sleep->waits(), ms({1000, 2000}));
  EXPECT_TRUE(logged(link_line("WARN", "emit service-status failed error=window gone")));
}

}  // namespace
}  // namespace brimvale::desk::testing
