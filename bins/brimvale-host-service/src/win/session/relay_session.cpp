#include "win/session/relay_session.hpp"

#include <utility>
#include <vector>

#include "brimvale/logging/logging.hpp"
#include "brimvale/proto/debug_form.hpp"
#include "brimvale/proto/relay.hpp"
#include "brimvale/transport/candidates.hpp"
#include "win/session/relay_link.hpp"
#include "win/session/relay_session_serve.hpp"

namespace brimvale::host_service::win::session {

namespace asio = boost::asio;

namespace {

std::string relay_owner_device_id_text(const std::optional<Uuid>& id) { return proto::debug_form(id); }

// What the relay session registers with, as the log shows it before it is sent.
proto::relay_request::RegisterHost code_mode_registration(const RelaySessionArgs& args, const RelaySessionEnv& env,
                                                          const RelayLink& link) {
  proto::relay_request::RegisterHost fields{
      .desired_code = args.desired_code ? transport::parse_session_code(*args.desired_code) : std::nullopt,
      .password = args.password,
      .owner_device_id = args.owner_device_id,
      .code_mode_access = args.code_mode_access,
      .display_name = env.computer_name,
      .local_addrs = link.local_candidates(env.interfaces),
      .host_fingerprint = env.host_fingerprint};
  BV_LOG_INFO(kSessionLogTarget, "building RegisterHost",
              log::display("desired", fields.desired_code ? fields.desired_code->as_text() : std::string("none")),
              log::field("pw_len", args.password.size()),
              log::display("session_owner_device_id", relay_owner_device_id_text(args.owner_device_id)),
              log::field("local_candidates", fields.local_addrs.size()));
  return fields;
}

}  // namespace

asio::awaitable<std::optional<proto::SessionCode>> run_relay_session(RelaySessionArgs args, RelaySessionEnv env) {
  // Whatever reaches a line by mistake still shows no password.
  const log::SecretMask password_mask(args.password);

  RelayLink link = co_await RelayLink::connect(args.relay_addr, args.relay_tls_fingerprint, RegistrationFlavour::CodeMode);
  // Stored whether or not anyone reads it now: a reader that subscribes later sees the latest.
  env.host_status.send(HostStatus{args.agent.session_id, true, false});
  BV_LOG_INFO(kSessionLogTarget, "session setup: using brimvale-desk-supplied relay address",
              log::field("relay_addr", args.relay_addr),
              log::display("session_owner_device_id", relay_owner_device_id_text(args.owner_device_id)));
  co_await link.register_host(code_mode_registration(args, env, link));
  co_return co_await pair_and_serve(link, std::move(args), std::move(env));
}

}  // namespace brimvale::host_service::win::session
