#include "lib/dispatch.hpp"

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <optional>
#include <unordered_map>


#include "brimvale/base/error.hpp"
#include "brimvale/base/json.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "device_cred/registration.hpp"
#include "lib/cmd_account.hpp"
#include "lib/cmd_start_session.hpp"
#include "lib/cmd_device.hpp"
#include "lib/cmd_help.hpp"
#include "lib/cmd_session_control.hpp"

namespace brimvale::json {
template <>
struct Record<desk::RotationPolicy> {
  using T = desk::RotationPolicy;
  static constexpr std::string_view name = "RotationPolicy";
  static constexpr auto fields = std::tuple{field("rotate_code_on_disconnect", &T::rotate_code_on_disconnect),
                                            field("rotate_password_on_disconnect", &T::rotate_password_on_disconnect),
                                            field("lock_host_on_disconnect", &T::lock_host_on_disconnect)};
};
}  // namespace brimvale::json

namespace brimvale::desk {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kPermissionsGranted = R"({"screen_recording":true,"accessibility":true})";

// Answers a call once; a call whose command ends without answering is rejected.
class OnceAnswer {
 public:
  explicit OnceAnswer(std::shared_ptr<CommandResponder> r) : responder_(std::move(r)) {}
  OnceAnswer(const OnceAnswer&) = delete;
  OnceAnswer& operator=(const OnceAnswer&) = delete;
  ~OnceAnswer() { reject_text("command ended without an answer"); }

  void resolve(std::string json) {
    if (!answered_.exchange(true)) responder_->resolve(std::move(json));
  }
  void reject_text(std::string_view text) {
    if (!answered_.exchange(true)) responder_->reject(json::to_json(std::string(text)));
  }

 private:
  std::shared_ptr<CommandResponder> responder_;
  std::atomic<bool> answered_{false};
};

// The call's arguments, read key by key with the bridge's texts.
class CallArgs {
 public:
  CallArgs(std::string_view command, std::string_view args_json) : command_(command) {
    try {
      content_ = json::from_json<json::Content>(args_json);
    } catch (const std::exception&) {
      // Not an object: every key reads as missing.
    }
  }

  template <class T>
  T get(std::string_view key) const {
    const json::Content* value = content_.find(key);
    if (value == nullptr) throw Error(fmt::format("command {} missing required key {}", command_, key));
    try {
      return json::from_content<T>(*value);
    } catch (const std::exception& e) {
      throw Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, e.what()));
    }
  }

 private:
  std::string command_;
  json::Content content_;
};

using InlineBody = std::function<void(const DeskContext&, const CallArgs&, OnceAnswer&)>;
using TaskBody = std::function<asio::awaitable<void>(DeskContext, std::shared_ptr<CallArgs>, std::shared_ptr<OnceAnswer>)>;

struct Command {
  InlineBody inline_body;  // set for inline commands
  TaskBody task_body;      // set for task commands
};

void get_rotation_policy(const DeskContext& c, const CallArgs&, OnceAnswer& answer) {
  answer.resolve(json::to_json(c.app_state->rotation_policy()));
}

void last_session_event(const DeskContext& c, const CallArgs&, OnceAnswer& answer) {
  const auto snapshot = c.session_state->get();
  answer.resolve(snapshot ? serialize_session_snapshot(*snapshot) : std::string("null"));
}

void diag_log(const DeskContext&, const CallArgs& args, OnceAnswer& answer) {
  const auto msg = args.get<std::string>("msg");
  BV_LOG_INFO(kDeskLibLogTarget, diag_log_line(msg));
  answer.resolve("null");
}

void check_permissions(const DeskContext&, const CallArgs&, OnceAnswer& answer) {
  answer.resolve(std::string(kPermissionsGranted));
}

void permission_pane(const DeskContext&, const CallArgs& args, OnceAnswer& answer) {
  (void)args.get<std::string>("pane");
  answer.resolve("null");
}

asio::awaitable<void> dismiss_permissions_gate(DeskContext, std::shared_ptr<CallArgs>, std::shared_ptr<OnceAnswer> answer) {
  answer->resolve("true");
  co_return;
}

asio::awaitable<void> register_machine(DeskContext c, std::shared_ptr<CallArgs>, std::shared_ptr<OnceAnswer> answer) {
  const std::optional<std::string> failure = co_await register_device(c);
  if (failure) {
    answer->reject_text(*failure);
  } else {
    answer->resolve("null");
  }
}

asio::awaitable<void> list_devices(DeskContext c, std::shared_ptr<CallArgs>, std::shared_ptr<OnceAnswer> answer) {
  const auto devices = co_await list_my_devices(c);
  answer->resolve(json::to_json(devices));
}

const std::unordered_map<std::string_view, Command>& command_table() {
  static const std::unordered_map<std::string_view, Command> table = {
      {"get_rotation_policy", {get_rotation_policy, {}}},
      {"last_session_event", {last_session_event, {}}},
      {"diag_log", {diag_log, {}}},
      {"check_permissions", {check_permissions, {}}},
      {"check_permissions_gated", {check_permissions, {}}},
      {"request_permission", {permission_pane, {}}},
      {"open_permission_pane", {permission_pane, {}}},
      {"dismiss_permissions_gate", {{}, dismiss_permissions_gate}},
      {"register_machine", {{}, register_machine}},
      {"list_my_devices", {{}, list_devices}},
      {"login", {{}, [](DeskContext c, std::shared_ptr<CallArgs> a, std::shared_ptr<OnceAnswer> r) -> asio::awaitable<void> {
         auto email = a->get<std::string>("email");
         auto password = a->get<std::string>("password");
         r->resolve(json::to_json(co_await login(std::move(c), std::move(email), std::move(password))));
       }}},
      {"signup", {{}, [](DeskContext c, std::shared_ptr<CallArgs> a, std::shared_ptr<OnceAnswer> r) -> asio::awaitable<void> {
         auto email = a->get<std::string>("email");
         auto password = a->get<std::string>("password");
         r->resolve(json::to_json(co_await signup(std::move(c), std::move(email), std::move(password))));
       }}},
      {"logout", {{}, [](DeskContext c, std::shared_ptr<CallArgs>, std::shared_ptr<OnceAnswer> r) -> asio::awaitable<void> {
         co_await logout(std::move(c));
         r->resolve("null");
       }}},
      {"set_conductor_url", {{}, [](DeskContext c, std::shared_ptr<CallArgs> a, std::shared_ptr<OnceAnswer> r) -> asio::awaitable<void> {
         co_await set_conductor_url(std::move(c), a->get<std::string>("url"));
         r->resolve("null");
       }}},
      {"start_session", {{}, [](DeskContext c, std::shared_ptr<CallArgs> a, std::shared_ptr<OnceAnswer> r) -> asio::awaitable<void> {
         co_await start_session(std::move(c), a->get<StartSessionArgs>("args"));
         r->resolve("null");
       }}},
      {"device_state", {{}, [](DeskContext c, std::shared_ptr<CallArgs>, std::shared_ptr<OnceAnswer> a) -> asio::awaitable<void> {
         a->resolve(co_await device_state(std::move(c)));
       }}},
      {"auth_state", {{}, [](DeskContext c, std::shared_ptr<CallArgs>, std::shared_ptr<OnceAnswer> a) -> asio::awaitable<void> {
         a->resolve(auth_state(c));
         co_return;
       }}},
      {"provision_device", {{}, [](DeskContext c, std::shared_ptr<CallArgs> args, std::shared_ptr<OnceAnswer> a) -> asio::awaitable<void> {
         a->resolve(co_await provision_device(std::move(c), args->get<ProvisionReq>("req")));
       }}},
      {"clear_device", {{}, [](DeskContext c, std::shared_ptr<CallArgs>, std::shared_ptr<OnceAnswer> a) -> asio::awaitable<void> {
         a->resolve(co_await clear_device(std::move(c)));
       }}},
      {"end_session", {{}, [](DeskContext c, std::shared_ptr<CallArgs>, std::shared_ptr<OnceAnswer> a) -> asio::awaitable<void> {
         a->resolve(co_await end_session(std::move(c)));
       }}},
      {"rotate_password", {{}, [](DeskContext c, std::shared_ptr<CallArgs> args, std::shared_ptr<OnceAnswer> a) -> asio::awaitable<void> {
         a->resolve(co_await rotate_password(std::move(c), args->get<std::string>("password")));
       }}},
      {"device_post_ad_hoc_password", {{}, [](DeskContext c, std::shared_ptr<CallArgs> args, std::shared_ptr<OnceAnswer> a) -> asio::awaitable<void> {
         a->resolve(co_await device_post_ad_hoc_password(std::move(c), args->get<std::string>("password")));
       }}},
      {"device_request_help", {{}, [](DeskContext c, std::shared_ptr<CallArgs> args, std::shared_ptr<OnceAnswer> a) -> asio::awaitable<void> {
         a->resolve(co_await device_request_help(std::move(c), args->get<RequestHelpReq>("req")));
       }}},
  };
  return table;
}

// A task command: its failures answer its call.
asio::awaitable<void> run_task_command(TaskBody body, DeskContext context, std::shared_ptr<CallArgs> args,
                                       std::shared_ptr<OnceAnswer> answer) {
  std::optional<std::string> failure;
  try {
    co_await body(std::move(context), args, answer);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) answer->reject_text(*failure);
}

}  // namespace

std::string diag_log_line(std::string_view msg) {
  std::string line = "DIAG-page: ";
  for (const char c : msg) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
      line += "\\r";
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\t') {
      line += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      line += fmt::format("\\x{:02x}", u);
    } else {
      line += c;
    }
  }
  return line;
}

bool invoke_handler(const DeskContext& context, std::string_view name, std::string_view args_json,
                    std::shared_ptr<CommandResponder> responder) {
  const auto& table = command_table();
  const auto it = table.find(name);
  if (it == table.end()) return false;
  if (it->second.inline_body) {
    OnceAnswer answer(std::move(responder));
    const CallArgs args(name, args_json);
    try {
      it->second.inline_body(context, args, answer);
    } catch (const std::exception& e) {
      answer.reject_text(e.what());
    }
    return true;
  }
  auto answer = std::make_shared<OnceAnswer>(std::move(responder));
  auto args = std::make_shared<CallArgs>(name, args_json);
  // Nothing waits for the task: calls run side by side, each answering its own.
  (void)runtime::spawn(context.executor, run_task_command(it->second.task_body, context, std::move(args), std::move(answer)));
  return true;
}

void bridge_invoke(const DeskContext& context, std::string_view name, std::string_view args_json,
                   std::shared_ptr<CommandResponder> responder) {
  if (!invoke_handler(context, name, args_json, responder)) {
    responder->reject(json::to_json(fmt::format("Command {} not found", name)));
  }
}

}  // namespace brimvale::desk
