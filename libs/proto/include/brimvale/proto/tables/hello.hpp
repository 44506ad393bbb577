#pragma once
// The JSON tables of hello.hpp. Only proto sources, the peer codecs and tests that
// check the tables include this; everyone else uses the entry points of hello.hpp.

#include "brimvale/base/json/codec.hpp"
#include "brimvale/proto/hello.hpp"

namespace brimvale::json {

template <>
struct Record<proto::hello::Agent> {
  static constexpr std::string_view name = "Agent";
  static constexpr auto fields = std::tuple{field("protocol_version", &proto::hello::Agent::protocol_version),
                                            field("session_id", &proto::hello::Agent::session_id)};
};
template <>
struct Record<proto::hello::Ui> {
  static constexpr std::string_view name = "Ui";
  static constexpr auto fields = std::tuple{field("protocol_version", &proto::hello::Ui::protocol_version)};
};
template <>
struct Enum<proto::Hello> {
  static constexpr std::string_view name = "Hello";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 2> names{"agent", "ui"};
};

template <>
struct Record<proto::hello_ack::VersionMismatch> {
  static constexpr std::string_view name = "VersionMismatch";
  static constexpr auto fields =
      std::tuple{field("service_version", &proto::hello_ack::VersionMismatch::service_version)};
};
template <>
struct Record<proto::hello_ack::Rejected> {
  static constexpr std::string_view name = "Rejected";
  static constexpr auto fields = std::tuple{field("reason", &proto::hello_ack::Rejected::reason)};
};
template <>
struct Enum<proto::HelloAck> {
  static constexpr std::string_view name = "HelloAck";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 3> names{"ok", "version_mismatch", "rejected"};
};

}  // namespace brimvale::json
