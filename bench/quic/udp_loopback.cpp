#include "udp_loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/transport/quic_config.hpp"

namespace brimvale::bench {
namespace {

constexpr std::size_t kSegmentBytes = transport::kMaxDatagramBytes;
constexpr std::size_t kSegmentsPerSend = 44;  // the most full-size datagrams one UDP send can carry
constexpr std::size_t kSendBytes = kSegmentBytes * kSegmentsPerSend;
constexpr std::uint64_t kWindowBytes = 2 * kSendBytes;  // well inside the default receive buffer
constexpr std::size_t kRecvBatch = 8;
constexpr std::size_t kRecvBufferBytes = 64 * 1024;

[[noreturn]] void sys_fail(const std::string& what) { throw Error(fmt::format("{}: {}", what, std::strerror(errno))); }

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    if (fd_ < 0) sys_fail("udp socket");
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in bind_loopback(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    sys_fail("bind udp on loopback");
  }
  return addr;
}

}  // namespace

struct UdpLoopback::Impl {
  Socket sender;
  Socket receiver;
  std::atomic<std::uint64_t> received{0};
};

UdpLoopback::UdpLoopback() : impl_(std::make_unique<Impl>()) {
  const sockaddr_in to = bind_loopback(impl_->receiver.get());
  (void)bind_loopback(impl_->sender.get());
  if (::connect(impl_->sender.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) sys_fail("udp connect");
  const int on = 1;
  if (::setsockopt(impl_->receiver.get(), SOL_UDP, UDP_GRO, &on, sizeof on) != 0) sys_fail("UDP_GRO");
  // A lost datagram would leave the reader waiting: it gives up after a second instead.
  const timeval limit{1, 0};
  if (::setsockopt(impl_->receiver.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) sys_fail("SO_RCVTIMEO");
}

UdpLoopback::~UdpLoopback() = default;

void UdpLoopback::transfer(std::uint64_t bytes) {
  Impl& s = *impl_;
  s.received.store(0);
  std::exception_ptr reader_failure;
  std::thread reader([&] {
    std::vector<std::uint8_t> storage(kRecvBatch * kRecvBufferBytes);
    std::array<iovec, kRecvBatch> iov{};
    std::array<mmsghdr, kRecvBatch> msgs{};
    for (std::size_t i = 0; i < kRecvBatch; ++i) {
      iov[i] = {storage.data() + i * kRecvBufferBytes, kRecvBufferBytes};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    try {
      for (std::uint64_t got = 0; got < bytes;) {
        // Block for the first datagram, then take what else is queued.
        const int n = ::recvmmsg(s.receiver.get(), msgs.data(), kRecvBatch, MSG_WAITFORONE, nullptr);
        if (n < 0) sys_fail("udp receive (a datagram went missing?)");
        for (int i = 0; i < n; ++i) got += msgs[i].msg_len;
        s.received.store(got, std::memory_order_release);
        s.received.notify_one();
      }
    } catch (...) {
      reader_failure = std::current_exception();
      s.received.store(UINT64_MAX);
      s.received.notify_one();
    }
  });

  std::vector<std::uint8_t> chunk(kSendBytes, 0x5a);
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  iovec iov{chunk.data(), chunk.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const std::uint16_t segment = kSegmentBytes;
  std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);

  std::exception_ptr writer_failure;
  for (std::uint64_t sent = 0; sent < bytes;) {
    std::uint64_t seen = s.received.load(std::memory_order_acquire);
    while (seen != UINT64_MAX && sent - seen > kWindowBytes) {
      s.received.wait(seen);
      seen = s.received.load(std::memory_order_acquire);
    }
    if (seen == UINT64_MAX) break;  // the reader failed
    if (::sendmsg(s.sender.get(), &msg, 0) != static_cast<ssize_t>(kSendBytes)) {
      writer_failure = std::make_exception_ptr(Error(fmt::format("udp send: {}", std::strerror(errno))));
      ::shutdown(s.receiver.get(), SHUT_RDWR);  // the reader then ends too
      break;
    }
    sent += kSendBytes;
  }
  reader.join();
  if (writer_failure) std::rethrow_exception(writer_failure);
  if (reader_failure) std::rethrow_exception(reader_failure);
}

}  // namespace brimvale::bench
