#include "lib/desk_context.hpp"

namespace brimvale::desk {

conductor_client::ConductorClient desk_conductor_client(const DeskContext& context, std::string_view base_url,
                                                        std::optional<std::string> client_class) {
  conductor_client::ClientOptions options = context.client_options;
  options.client_class = std::move(client_class);
  return conductor_client::ConductorClient::create(base_url, *context.pool, std::move(options));
}

}  // namespace brimvale::desk
