#include "win/session/spectator_session_fileop.hpp"

#include <span>
#include <string>
#include <utility>
#include <variant>

#include "brimvale/base/error.hpp"
#include "brimvale/proto/file_stream.hpp"
#include "brimvale/transport/sealed.hpp"
#include "win/session/fileop_stream.hpp"

namespace brimvale::host_service::win::session {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> stub_send(transport::SendStream& stream, transport::ChannelCipher& cipher,
                                const proto::FileStreamServer& message) {
  const std::string text = proto::encode(message);
  co_await transport::write_sealed_frame(
      stream, cipher, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The stream's send half is finished however the stub leaves.
struct StubSendFinisher {
  transport::SendStream& stream;
  ~StubSendFinisher() { stream.finish(); }
};

}  // namespace

asio::awaitable<void> headless_fileop_stub(transport::SendStream send, transport::RecvStream recv,
                                           transport::ChannelCipher h2v, transport::ChannelCipher v2h) {
  const StubSendFinisher finisher{send};
  try {
    co_await stub_send(send, h2v, proto::FileStreamServer(proto::file_stream_server::Hello{}));
  } catch (...) {
    rethrow_with_context("headless file-op stream Hello write (encrypted)");
  }
  for (;;) {
    std::optional<proto::FileStreamClient> message;
    try {
      const Bytes plaintext = co_await transport::read_sealed_frame(recv, v2h, kFileOpFrameMaxBytes);
      message = proto::decode_file_stream_client(
          std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
    } catch (const std::exception&) {
      co_return;  // the viewer's stream ended or failed: nothing more to refuse
    }
    const auto* request = std::get_if<proto::file_stream_client::Request>(&*message);
    if (request == nullptr) continue;
    proto::FileOpResponse refusal{request->req.request_id,
                                  proto::file_op_result::Error{proto::FileErrorCode::Other, std::string(kFileOpsRefusedText)}};
    try {
      co_await stub_send(send, h2v, proto::FileStreamServer(proto::file_stream_server::Response{std::move(refusal)}));
    } catch (const std::exception&) {
      co_return;
    }
  }
}

}  // namespace brimvale::host_service::win::session
