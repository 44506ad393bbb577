#include "brimvale/proto/hello.hpp"

#include <string>

namespace brimvale::proto {

HelloDecision decide_hello(LocalPipe pipe, const Hello& received) {
  if (pipe == LocalPipe::Ui) {
    if (const auto* ui = std::get_if<hello::Ui>(&received)) {
      if (ui->protocol_version == PIPE_PROTOCOL_VERSION) return {hello_ack::Ok{}, std::nullopt};
      return {hello_ack::VersionMismatch{PIPE_PROTOCOL_VERSION}, std::nullopt};
    }
    return {hello_ack::Rejected{"ui pipe accepts Hello::Ui only"}, std::nullopt};
  }
  if (const auto* agent = std::get_if<hello::Agent>(&received)) {
    if (agent->protocol_version == PIPE_PROTOCOL_VERSION) return {hello_ack::Ok{}, std::nullopt};
    return {hello_ack::VersionMismatch{PIPE_PROTOCOL_VERSION},
            "agent protocol version mismatch (agent=" + std::to_string(agent->protocol_version) +
                ", service=" + std::to_string(PIPE_PROTOCOL_VERSION) + ")"};
  }
  return {hello_ack::Rejected{"agent pipe accepts Hello::Agent only"}, "UI hello on agent pipe"};
}

std::size_t deserialize_hello_tag(json::TextReader& reader) {
  constexpr auto& names = json::Enum<Hello>::names;
  return reader.read_identifier(names.data(), names.size(), -1);
}

}  // namespace brimvale::proto
