#include <sys/stat.h>
#include <sys/wait.h>

#include "brimvale/base/endian.hpp"
#include "brimvale/testing/other_account.hpp"
#include "link_test_support.hpp"
#include "service_code/ui_request.hpp"
#include "service_link/link_codec.hpp"
#include "service_link/ui_pipe_client.hpp"

namespace brimvale::desk::testing {
namespace {

// What reading one event gave: its text form, or "error: " and the error.
asio::awaitable<std::string> read_one_event(UiPipeAddress address) {
  auto connection = co_await open_ui_pipe(address);
  try {
    auto event = co_await read_ui_event(connection);
    co_return ui_event_debug_text(event);
  } catch (const std::exception& e) {
    co_return "error: " + describe(e);
  }
}

// A pong padded with a skipped member to a body of exactly `size` bytes.
std::string pong_of_size(std::size_t size) {
  const std::string head = R"({"kind":"pong","pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

class UiPipeClientTest : public LinkTest {};

TEST_F(UiPipeClientTest, FramingOnARealSocket) {
  struct Case {
    std::string_view name;
    std::string bytes;  // what the service sends
    bool then_close;    // else it keeps the pipe open, sending nothing more
    std::string expected;
  };
  const Case cases[] = {
      {"largest body read", frame(pong_of_size(kUiFrameReadMaxBytes)), false, "Pong"},
      // Only the length word is sent: a reader that went on to the body would wait for ever.
      {"one byte over, body unread", length_word(kUiFrameReadMaxBytes + 1), false, "error: frame too large: 1048577"},
      {"end after two length bytes", length_word(20).substr(0, 2), true, "error: early eof"},
      {"end inside the body", frame(R"({"kind":"pong"})").substr(0, 10), true, "error: early eof"},
      {"empty body", length_word(0), false, "error: json decode: EOF while parsing a value at line 1 column 0"},
      {"not a ui event", frame(R"({"kind":"ok"})"), false,
       "error: json decode: unknown variant `ok`, expected one of `pong`, `status`, `code_session_status`, "
       "`config`, `provision_result` at line 1 column 12"},
  };
  ScriptedService service(pipes);
  for (const auto& c : cases) {
    auto desk = start(read_one_event(address()));
    PipePeer peer = service.accept();
    peer.send_raw(c.bytes);
    if (c.then_close) peer.close();
    EXPECT_EQ(finish(desk), c.expected) << c.name;
  }
}

TEST_F(UiPipeClientTest, TwoFramesInOneReadAreTwoEvents) {
  ScriptedService service(pipes);
  auto desk = start([](UiPipeAddress address) -> asio::awaitable<std::string> {
    auto connection = co_await open_ui_pipe(address);
    auto first = co_await read_ui_event(connection);
    auto second = co_await read_ui_event(connection);
    co_return ui_event_debug_text(first) + " then " + ui_event_debug_text(second);
  }(address()));
  PipePeer peer = service.accept();
  peer.send_raw(frame(R"({"kind":"pong"})") + frame(R"({"kind":"config","has_credential":true})"));
  EXPECT_EQ(finish(desk),
            "Pong then Config { conductor_url: None, has_credential: true, device_public_id_raw: None, "
            "organization_name: None, organization_logo_url: None, deployment_logo_url: None }");
}

TEST_F(UiPipeClientTest, WrittenFramesBeginWithTheBigEndianLength) {
  ScriptedService service(pipes);
  const std::size_t overhead = serialize_ui_bound(proto::ui_bound::RotatePassword{""}).size();
  const proto::UiBound request = proto::ui_bound::RotatePassword{std::string(300 - overhead, 'p')};
  auto desk = start([](UiPipeAddress address, proto::UiBound r) -> asio::awaitable<void> {
    auto connection = co_await open_ui_pipe(address);
    co_await write_hello_frame(connection, ui_hello());
    co_await write_ui_bound_frame(connection, r);
  }(address(), request));
  PipePeer peer = service.accept();
  EXPECT_EQ(peer.expect_frame(), kUiHello);
  EXPECT_EQ(peer.read_exact(4), std::string("\x00\x00\x01\x2c", 4));
  EXPECT_EQ(peer.read_exact(300), serialize_ui_bound(request));
  finish(desk);
}

TEST(UiPipeServerAccount, RootOrTheDesksOwnAccountOnly) {
  struct Case {
    uid_t server;
    uid_t own;
    bool trusted;
  };
  const Case cases[] = {{0, 1000, true}, {1000, 1000, true}, {1001, 1000, false}, {65534, 0, false}, {0, 0, true}};
  for (const auto& c : cases) EXPECT_EQ(trusted_ui_pipe_server(c.server, c.own), c.trusted) << c.server << " " << c.own;
}

// A server under another account gets the connection but not one byte: the open fails first.
TEST(UiPipeServerAccount, AServerUnderAnotherAccountIsRefusedBeforeHello) {
  if (!brimvale::testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to act as another account";
  brimvale::testing::TempDir dir("bv-desk-other");
  const auto run = dir.path() / "run";
  std::filesystem::create_directories(run);
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  ASSERT_EQ(::chown(run.c_str(), brimvale::testing::kOtherAccountUid, brimvale::testing::kOtherAccountGid), 0);
  const platform::NamedPipes pipes(run);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    if (::setgid(brimvale::testing::kOtherAccountGid) != 0 || ::setuid(brimvale::testing::kOtherAccountUid) != 0) {
      ::_exit(90);
    }
    try {
      auto listener = pipes.listen(kUiPipeName);
      (void)!::write(ready[1], "r", 1);
      pollfd p{listener.socket_fd(), POLLIN, 0};
      if (::poll(&p, 1, 10'000) != 1) ::_exit(91);
      PipePeer peer(platform::accept_pipe_client(listener.socket_fd()));
      char c = 0;
      // The desk closes without writing: end of data, nothing read.
      const ssize_t n = ::read(peer.fd(), &c, 1);
      ::_exit(n == 0 ? 0 : 92);
    } catch (...) {
      ::_exit(93);
    }
  }
  ::close(ready[1]);
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);

  runtime::Runtime rt(1, 1);
  std::string failure;
  try {
    rt.block_on(ui_request(UiPipeAddress::of_process(pipes), proto::ui_bound::Ping{}));
  } catch (const std::exception& e) {
    failure = describe(e);
  }
  EXPECT_EQ(failure, "open ui pipe: pipe server is not the host service (uid 65534)");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the server received bytes, or did not run";
}

}  // namespace
}  // namespace brimvale::desk::testing
