#include "brimvale/proto/hello.hpp"

#include <string>

#include "brimvale/proto/tables/debug_form.hpp"
#include "brimvale/proto/tables/hello.hpp"

namespace brimvale::proto {

HelloDecision decide_hello(LocalPipe pipe, const Hello& received) {
  if (pipe == LocalPipe::Ui) {
    if (const auto* ui = std::get_if<hello::Ui>(&received)) {
      if (ui->protocol_version == kPipeProtocolVersion) return {hello_ack::Ok{}, std::nullopt};
      return {hello_ack::VersionMismatch{kPipeProtocolVersion}, std::nullopt};
    }
    return {hello_ack::Rejected{"ui pipe accepts Hello::Ui only"}, std::nullopt};
  }
  if (const auto* agent = std::get_if<hello::Agent>(&received)) {
    if (agent->protocol_version == kPipeProtocolVersion) return {hello_ack::Ok{}, std::nullopt};
    return {hello_ack::VersionMismatch{kPipeProtocolVersion},
            "agent protocol version mismatch (agent=" + std::to_string(agent->protocol_version) +
                ", service=" + std::to_string(kPipeProtocolVersion) + ")"};
  }
  return {hello_ack::Rejected{"agent pipe accepts Hello::Agent only"}, "UI hello on agent pipe"};
}

std::size_t deserialize_hello_tag(json::TextReader& reader) {
  constexpr auto& names = json::Enum<Hello>::names;
  return reader.read_identifier(names.data(), names.size(), -1);
}

template <>
Hello decode<Hello>(std::string_view text) {
  return json::from_json<Hello>(text);
}
template <>
HelloAck decode<HelloAck>(std::string_view text) {
  return json::from_json<HelloAck>(text);
}

std::string encode(const Hello& hello) { return json::to_json(hello); }
std::string encode(const HelloAck& ack) { return json::to_json(ack); }

template void append_debug_form(std::string&, const Hello&);
template void append_debug_form(std::string&, const HelloAck&);

}  // namespace brimvale::proto
