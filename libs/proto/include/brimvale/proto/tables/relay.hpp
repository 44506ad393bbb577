#pragma once
// The JSON tables of relay.hpp. Only proto sources, the peer codecs and tests that
// check the tables include this; everyone else uses the entry points of relay.hpp.

#include "brimvale/base/json/codec.hpp"
#include "brimvale/base/json/wire_types.hpp"
#include "brimvale/proto/relay.hpp"
#include "brimvale/proto/tables/session_code.hpp"

namespace brimvale::json {

template <>
struct Record<proto::relay_hello::HostRegistered> {
  static constexpr std::string_view name = "HostRegistered";
  static constexpr auto fields = std::tuple{field("code", &proto::relay_hello::HostRegistered::code),
                                            field("requested_was", &proto::relay_hello::HostRegistered::requested_was)};
};
template <>
struct Record<proto::relay_hello::ViewerInfo> {
  static constexpr std::string_view name = "ViewerInfo";
  static constexpr auto fields = std::tuple{field("display_name", &proto::relay_hello::ViewerInfo::display_name),
                                            field("phone", &proto::relay_hello::ViewerInfo::phone),
                                            field("avatar", &proto::relay_hello::ViewerInfo::avatar)};
};
template <>
struct Record<proto::relay_hello::PeerCandidate> {
  static constexpr std::string_view name = "PeerCandidate";
  static constexpr auto fields =
      std::tuple{field("addr", &proto::relay_hello::PeerCandidate::addr),
                 field("peer_e2e_pubkey", &proto::relay_hello::PeerCandidate::peer_e2e_pubkey),
                 field("local_addrs", &proto::relay_hello::PeerCandidate::local_addrs).defaulted()};
};
template <>
struct Record<proto::relay_hello::Error> {
  static constexpr std::string_view name = "Error";
  static constexpr auto fields = std::tuple{field("message", &proto::relay_hello::Error::message)};
};

template <>
struct Enum<proto::RelayHello> {
  static constexpr std::string_view name = "RelayHello";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "type";
  static constexpr std::array<std::string_view, 8> names{"HostRegistered", "WaitingForViewer", "ViewerJoined",
                                                         "PeerConnected",  "ViewerInfo",       "PeerCandidate",
                                                         "Error",          "Unknown"};
  static constexpr int catch_all = 7;
};

template <>
struct Record<proto::relay_request::RegisterHost> {
  static constexpr std::string_view name = "RegisterHost";
  static constexpr auto fields =
      std::tuple{field("protocol_version", &proto::relay_request::RegisterHost::protocol_version),
                 field("desired_code", &proto::relay_request::RegisterHost::desired_code),
                 field("password", &proto::relay_request::RegisterHost::password),
                 field("owner_device_id", &proto::relay_request::RegisterHost::owner_device_id),
                 field("e2e_pubkey", &proto::relay_request::RegisterHost::e2e_pubkey),
                 field("code_mode_access", &proto::relay_request::RegisterHost::code_mode_access),
                 field("display_name", &proto::relay_request::RegisterHost::display_name),
                 field("local_addrs", &proto::relay_request::RegisterHost::local_addrs),
                 field("host_fingerprint", &proto::relay_request::RegisterHost::host_fingerprint)};
};
template <>
struct Record<proto::relay_request::JoinViewer> {
  static constexpr std::string_view name = "JoinViewer";
  static constexpr auto fields =
      std::tuple{field("protocol_version", &proto::relay_request::JoinViewer::protocol_version),
                 field("code", &proto::relay_request::JoinViewer::code),
                 field("password", &proto::relay_request::JoinViewer::password),
                 field("viewer_user_id", &proto::relay_request::JoinViewer::viewer_user_id),
                 field("viewer_org_id", &proto::relay_request::JoinViewer::viewer_org_id),
                 field("e2e_pubkey", &proto::relay_request::JoinViewer::e2e_pubkey),
                 field("local_addrs", &proto::relay_request::JoinViewer::local_addrs)};
};
template <>
struct Record<proto::relay_request::RegisterHostWithTicket> {
  static constexpr std::string_view name = "RegisterHostWithTicket";
  static constexpr auto fields =
      std::tuple{field("protocol_version", &proto::relay_request::RegisterHostWithTicket::protocol_version),
                 field("ticket", &proto::relay_request::RegisterHostWithTicket::ticket),
                 field("e2e_pubkey", &proto::relay_request::RegisterHostWithTicket::e2e_pubkey),
                 field("local_addrs", &proto::relay_request::RegisterHostWithTicket::local_addrs)};
};
template <>
struct Record<proto::relay_request::JoinViewerWithTicket> {
  static constexpr std::string_view name = "JoinViewerWithTicket";
  static constexpr auto fields =
      std::tuple{field("protocol_version", &proto::relay_request::JoinViewerWithTicket::protocol_version),
                 field("ticket", &proto::relay_request::JoinViewerWithTicket::ticket),
                 field("e2e_pubkey", &proto::relay_request::JoinViewerWithTicket::e2e_pubkey),
                 field("local_addrs", &proto::relay_request::JoinViewerWithTicket::local_addrs)};
};

template <>
struct Enum<proto::RelayRequest> {
  static constexpr std::string_view name = "RelayRequest";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "type";
  static constexpr std::array<std::string_view, 5> names{"RegisterHost", "JoinViewer", "RegisterHostWithTicket",
                                                         "JoinViewerWithTicket", "Unknown"};
  static constexpr int catch_all = 4;
};

}  // namespace brimvale::json
