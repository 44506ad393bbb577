#include "brimvale/proto/relay.hpp"

#include "brimvale/proto/tables/debug_form.hpp"
#include "brimvale/proto/tables/relay.hpp"

namespace brimvale::proto {

RelayHello decode_relay_hello(std::string_view json) { return json::from_json<RelayHello>(json); }

std::string encode(const RelayRequest& request) { return json::to_json(request); }

void serialize_e2e_pubkey(json::Writer& w, const E2ePublicKey& key) {
  w.key("e2e_pubkey");
  json::Codec<E2ePublicKey>::write(w, key);
}

void serialize_optional_id(json::Writer& w, std::string_view name, const std::optional<Uuid>& id) {
  w.key(name);
  json::Codec<std::optional<Uuid>>::write(w, id);
}

template void append_debug_form(std::string&, const RelayHello&);

}  // namespace brimvale::proto
