#include "win/session/relay_link.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/transport/relay_hello.hpp"
#include "win/session/session_shared.hpp"

namespace brimvale::host_service::win::session {

namespace asio = boost::asio;

namespace {

// What each flavour says where the sessions differ; none: no line there.
struct FlavourTexts {
  std::string_view register_failure;
  std::string_view fileop_failure;
  std::string_view audio_failure;
  std::string_view fileop_opened;
  std::string_view audio_opened;
  bool audio_first;  // the audio stream's priority raised
};

const FlavourTexts& texts_of(RegistrationFlavour flavour) {
  static const std::array<FlavourTexts, 3> table{{
      {"send register handshake", "open_bi file-op stream", "open_bi audio stream", "opened file-op bidi stream to relay",
       "opened audio bidi stream to relay (priority set)", true},
      {"spectator: send RegisterHost", "spectator: open_bi file-op stream", "spectator: open_bi audio stream", "", "",
       true},
      {"send RegisterHost (headless)", "open_bi file-op stream (headless)", "open_bi audio stream (headless)",
       "headless: opened file-op bidi stream to relay", "", false},
  }};
  return table[static_cast<std::size_t>(flavour)];
}

asio::awaitable<transport::BiStream> open_stream(transport::Connection& connection, std::string_view failure) {
  try {
    co_return co_await connection.open_bi();
  } catch (...) {
    rethrow_with_context(std::string(failure));
  }
}

}  // namespace

RelayLink::RelayLink(host_engine::RelayConnection relay, RegistrationFlavour flavour)
    : relay_(std::move(relay)), flavour_(flavour), keypair_(transport::generate_ephemeral_keypair()) {
  public_key_ = keypair_->public_key();
}

asio::awaitable<RelayLink> RelayLink::connect(std::string relay_addr, OptText fingerprint, RegistrationFlavour flavour) {
  co_return RelayLink(co_await host_engine::connect_relay(std::move(relay_addr), std::move(fingerprint)), flavour);
}

RelayLink::~RelayLink() {
  if (relay_.connection) relay_.connection.close(0, "");
}

std::vector<std::string> RelayLink::local_candidates(const transport::InterfaceAddressSource& interfaces) const {
  const transport::QuicEndpoint endpoint = relay_.endpoint;
  std::vector<std::string> texts;
  for (const auto& c : transport::gather_local_candidates([endpoint] { return endpoint.local_endpoint(); }, interfaces)) {
    texts.push_back(host_engine::socket_address_text(c));
  }
  return texts;
}

asio::awaitable<void> RelayLink::register_host(proto::relay_request::RegisterHost fields) {
  fields.e2e_pubkey = public_key_;
  try {
    const proto::RelayRequest request(std::move(fields));
    co_await transport::write_relay_request(relay_.primary.send, request);
  } catch (...) {
    rethrow_with_context(std::string(texts_of(flavour_).register_failure));
  }
}

asio::awaitable<RelayPairing> RelayLink::await_pairing(runtime::WatchReceiver<bool>& shutdown,
                                                       RelayPairingOptions::OnRegistered on_registered) {
  const RelayPairingOptions options{std::move(on_registered), flavour_};
  co_return co_await await_relay_pairing(relay_.primary.recv, shutdown, options);
}

transport::E2eKeys RelayLink::finish_handshake(const proto::E2ePublicKey& viewer_public) {
  if (!keypair_) throw Error("relay link: the handshake was finished already");
  transport::KeyPair keypair = std::move(*keypair_);
  keypair_.reset();
  return transport::finish_e2e_handshake(std::move(keypair), viewer_public, public_key_);
}

asio::awaitable<ViewerStreams> RelayLink::open_viewer_streams() {
  const FlavourTexts& texts = texts_of(flavour_);
  ViewerStreams streams;
  streams.fileop = co_await open_stream(relay_.connection, texts.fileop_failure);
  if (!texts.fileop_opened.empty()) BV_LOG_INFO(kSessionLogTarget, texts.fileop_opened);
  streams.audio = co_await open_stream(relay_.connection, texts.audio_failure);
  if (texts.audio_first) streams.audio.send.set_priority(kAudioStreamPriority);
  if (!texts.audio_opened.empty()) BV_LOG_INFO(kSessionLogTarget, texts.audio_opened);
  co_return streams;
}

}  // namespace brimvale::host_service::win::session
