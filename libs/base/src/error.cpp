#include "brimvale/base/error.hpp"

#include <fmt/format.h>

#include <ostream>
#include <string_view>

namespace brimvale {
namespace {

bool is_error_code_text(std::string_view text) {
  // "<category>:<value>" as Boost writes a code ("system:125", "std:generic:2").
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string_view value = text.substr(colon + 1);
  if (value.front() == '-') value.remove_prefix(1);
  return !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
}

// Boost's error texts say where in its source the error was made: "Operation canceled
// [system:125 at /usr/include/boost/asio/...hpp:129:37 in function 'f']". That place is the
// build machine's, of no use to a reader and not theirs to see: the code stays, the place goes.
std::string without_source_location(std::string text) {
  for (std::size_t open = text.find(" ["); open != std::string::npos; open = text.find(" [", open + 2)) {
    const std::size_t code = open + 2;
    const std::size_t at = text.find(" at ", code);
    if (at == std::string::npos) break;
    if (!is_error_code_text(std::string_view(text).substr(code, at - code))) continue;
    // The place ends with the bracket: after the function's quoted name when there is one.
    const std::size_t function = text.find(" in function '", at);
    const std::size_t close =
        function != std::string::npos ? text.find("']", function) + 1 : text.find(']', at);
    if (close == std::string::npos || close == 0) continue;
    text.erase(at, close - at);
  }
  return text;
}

void append_chain(std::vector<std::string>& out, const std::exception_ptr& p) {
  std::exception_ptr next = p;
  while (next) {
    try {
      std::rethrow_exception(next);
    } catch (const Error& e) {
      out.push_back(without_source_location(e.message()));
      next = e.cause();
    } catch (const std::exception& e) {
      out.push_back(own_text(e));
      next = nullptr;
    } catch (...) {
      out.emplace_back("unknown error");
      next = nullptr;
    }
  }
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

}  // namespace

std::string own_text(const std::exception& e) { return without_source_location(e.what()); }

std::string own_text(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return own_text(ex);
  } catch (...) {
    return "unknown error";
  }
}

std::vector<std::string> error_chain(const std::exception& e) {
  std::vector<std::string> out{own_text(e)};
  if (auto* err = dynamic_cast<const Error*>(&e)) append_chain(out, err->cause());
  return out;
}

std::vector<std::string> error_chain(const std::exception_ptr& e) {
  std::vector<std::string> out;
  append_chain(out, e);
  return out;
}

std::string describe(const std::exception& e) { return join(error_chain(e)); }
std::string describe(const std::exception_ptr& e) { return join(error_chain(e)); }

void rethrow_with_context(std::string context) {
  throw Error(std::move(context), std::current_exception());
}

void print_error_report(std::ostream& out, const std::exception& e) {
  const auto chain = error_chain(e);
  out << "Error: " << chain.front() << '\n';
  if (chain.size() == 1) return;
  out << "\nCaused by:\n";
  if (chain.size() == 2) {
    out << "    " << chain[1] << '\n';
    return;
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    out << fmt::format("{:>5}: {}\n", i - 1, chain[i]);
  }
}

}  // namespace brimvale
