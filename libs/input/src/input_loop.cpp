#include "brimvale/input/input_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>

#include "brimvale/base/overloaded.hpp"
#include "brimvale/logging/logging.hpp"

namespace brimvale::input {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kInputLoopLogTarget = "brimvale_host_session::input_loop";

void serve_command(InputSink& sink, const InputCommand& command) {
  std::visit(Overloaded{
                 [&sink](const input_command::SetActiveMonitor& c) {
                   try {
                     sink.set_active_monitor(c.monitor_id);
                   } catch (const std::exception& e) {
                     BV_LOG_WARN(kInputLoopLogTarget, "InputSink::set_active_monitor failed",
                                 log::error_field("error", e),
                                 log::field("monitor_id", c.monitor_id ? *c.monitor_id : std::string("None")));
                   }
                 },
                 [&sink](const input_command::Event& c) {
                   try {
                     sink.apply(c.event);
                   } catch (const std::exception& e) {
                     BV_LOG_WARN(kInputLoopLogTarget, "InputSink::apply failed", log::error_field("error", e));
                   }
                 },
             },
             static_cast<const InputCommand::variant&>(command));
}

asio::awaitable<void> drain_queue(InputQueueReceiver& queue, InputSink& sink) {
  while (auto command = co_await queue.recv()) serve_command(sink, *command);
}

}  // namespace

std::pair<InputQueueSender, InputQueueReceiver> make_input_queue() { return runtime::unbounded_channel<InputCommand>(); }

void run_input_loop(InputQueueReceiver queue, InputPlatform platform) {
  std::unique_ptr<InputSink> sink;
  try {
    sink = new_platform_input(platform);
  } catch (const std::exception& e) {
    BV_LOG_ERROR(kInputLoopLogTarget, "new_platform_input failed; input thread exiting", log::error_field("error", e));
    return;  // dropping the queue makes every later send fail
  }

  // The queue's waits are coroutines: this thread runs its own context, and it alone.
  asio::io_context context;
  std::exception_ptr failure;
  asio::co_spawn(context, drain_queue(queue, *sink), [&failure](std::exception_ptr e) { failure = e; });
  context.run();
  if (failure) std::rethrow_exception(failure);
  BV_LOG_INFO(kInputLoopLogTarget, "input thread: channel closed, exiting");
}

}  // namespace brimvale::input
