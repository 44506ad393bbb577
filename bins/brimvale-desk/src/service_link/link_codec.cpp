#include "service_link/link_codec.hpp"

#include "brimvale/proto/debug_form.hpp"
// The tables of the forms used here: a unity batch that also sees the generic form's
// definition (through another library's records) instantiates these forms itself.
#include "brimvale/proto/tables/hello.hpp"
#include "brimvale/proto/tables/ui.hpp"

namespace brimvale::desk {

proto::Hello ui_hello() { return proto::hello::Ui{kUiProtocolVersion}; }

std::string serialize_hello(const proto::Hello& hello) { return proto::encode(hello); }
std::string serialize_ui_bound(const proto::UiBound& request) { return proto::encode(request); }

proto::HelloAck deserialize_hello_ack(std::string_view payload) { return proto::decode<proto::HelloAck>(payload); }
proto::UiEvent deserialize_ui_event(std::string_view payload) { return proto::decode<proto::UiEvent>(payload); }

std::string hello_ack_debug_text(const proto::HelloAck& ack) { return proto::debug_form(ack); }
std::string ui_event_debug_text(const proto::UiEvent& event) { return proto::debug_form(event); }

}  // namespace brimvale::desk
