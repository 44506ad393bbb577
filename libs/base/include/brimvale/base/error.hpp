#pragma once
// The one error type of the code base: a message (the context of this level)
// and an optional cause, itself any exception, forming a chain.

#include <exception>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimvale {

class Error : public std::exception {
 public:
  explicit Error(std::string message, std::exception_ptr cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  // This level's text only, without causes.
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::string message_;
  std::exception_ptr cause_;
};

// Every text below is as a log line or a peer may see it: where in the source code an error
// was made (Boost's " at <file>:<line>:<column> in function '...'" after its code) is left out.

// The texts of an exception and of each of its causes, outermost first.
std::vector<std::string> error_chain(const std::exception& e);
std::vector<std::string> error_chain(const std::exception_ptr& e);

// The exception's own text, without its causes ("unknown error" for one that is not a
// std::exception, "" for none).
std::string own_text(const std::exception& e);
std::string own_text(const std::exception_ptr& e);

// "context: cause: cause".
std::string describe(const std::exception& e);
std::string describe(const std::exception_ptr& e);

// Throws Error(context) caused by the exception being handled. Call only inside a catch block.
[[noreturn]] void rethrow_with_context(std::string context);

// Runs f; an exception leaving it is wrapped in Error(context).
template <class F>
decltype(auto) with_context(std::string_view context, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    rethrow_with_context(std::string(context));
  }
}

// The first exception of type T in the chain of e (e itself included), or nullptr.
// The pointer stays valid while e is alive.
template <class T>
const T* find_cause(const std::exception& e) {
  if (auto* t = dynamic_cast<const T*>(&e)) return t;
  auto* err = dynamic_cast<const Error*>(&e);
  std::exception_ptr next = err ? err->cause() : nullptr;
  while (next) {
    try {
      std::rethrow_exception(next);
    } catch (const T& t) {
      return &t;
    } catch (const Error& inner) {
      next = inner.cause();
    } catch (...) {
      return nullptr;
    }
  }
  return nullptr;
}

// The command-line report of a failed command:
//   Error: <message>
//
//   Caused by:
//       <cause>                 (one cause)
//       0: <cause>              (several, numbered, right-aligned in five columns)
void print_error_report(std::ostream& out, const std::exception& e);

}  // namespace brimvale
