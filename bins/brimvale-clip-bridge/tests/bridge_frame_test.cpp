// The bridge's own frames over a real socket pair: the size bound holds for what it sends.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "bridge_daemon.hpp"
#include "brimvale/runtime/runtime.hpp"

namespace brimvale::clip_bridge {
namespace {

namespace ev = proto::clip_bridge_event;

// A file list whose frame body is exactly `body_bytes` long.
proto::ClipboardBridgeEvent list_of_body_size(std::size_t body_bytes) {
  const std::size_t fixed = proto::encode(proto::ClipboardBridgeEvent(ev::ClipboardFileList{{{"", "", 0}}})).size();
  return ev::ClipboardFileList{{{"", std::string(body_bytes - fixed, 'p'), 0}}};
}

TEST(BridgeFrames, AnEventUpToTheLimitIsWrittenAndALargerOneIsRefusedUnwritten) {
  struct Case {
    std::size_t body;
    std::string error;  // empty: written whole
  };
  const Case cases[] = {{8'388'608, ""}, {8'388'609, "frame too large: 8388609"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    platform::PipeHandle far(ends[1]);
    std::size_t received = 0;
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t n; (n = ::read(far.get(), buf, sizeof buf)) > 0;) received += static_cast<std::size_t>(n);
    });
    std::string error;
    {
      runtime::Runtime rt(1);
      auto pipe = ipc::make_shared_pipe(rt.executor(), platform::PipeHandle(ends[0]), {});
      const auto event = list_of_body_size(c.body);
      ASSERT_EQ(proto::encode(event).size(), c.body);
      try {
        rt.block_on(ipc::write_clip_bridge_event(pipe.writer, event));
      } catch (const std::exception& e) {
        error = e.what();
      }
    }  // both sides gone: the far end reads the end
    reader.join();
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(received, c.error.empty() ? 4 + c.body : 0u);
  }
}

}  // namespace
}  // namespace brimvale::clip_bridge
