#pragma once
// The command bridge between the pages and the desk: each call is recognised by its name, its
// arguments decoded from the call's JSON object, run inline or as a task on the desk's
// runtime, and answered exactly once.

#include <memory>
#include <string>
#include <string_view>

#include "lib/desk_context.hpp"

namespace brimvale::desk {

// Where a call's answer goes. The dispatcher answers each call exactly once.
class CommandResponder {
 public:
  virtual ~CommandResponder() = default;
  // The call resolves with this JSON value.
  virtual void resolve(std::string json) = 0;
  // The call rejects with this JSON value (a JSON string for the desk's own texts).
  virtual void reject(std::string json) = 0;
};

// Runs the call named `name` with the JSON object `args_json` and answers `responder`.
// Returns false, answering nothing, when `name` is no command of the desk.
bool invoke_handler(const DeskContext& context, std::string_view name, std::string_view args_json,
                    std::shared_ptr<CommandResponder> responder);

// As the bridge delivers a call: invoke_handler, and "Command {} not found" for a call it
// did not handle.
void bridge_invoke(const DeskContext& context, std::string_view name, std::string_view args_json,
                   std::shared_ptr<CommandResponder> responder);

// The log line of diag_log: "DIAG-page: " and the page's text with CR, LF and every other
// control character escaped, so a page cannot forge log lines.
std::string diag_log_line(std::string_view msg);

}  // namespace brimvale::desk
