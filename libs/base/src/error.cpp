#include "brimvale/base/error.hpp"

#include <fmt/format.h>

#include <ostream>

namespace brimvale {
namespace {

void append_chain(std::vector<std::string>& out, const std::exception_ptr& p) {
  std::exception_ptr next = p;
  while (next) {
    try {
      std::rethrow_exception(next);
    } catch (const Error& e) {
      out.push_back(e.message());
      next = e.cause();
    } catch (const std::exception& e) {
      out.emplace_back(e.what());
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

std::string own_text(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

std::vector<std::string> error_chain(const std::exception& e) {
  std::vector<std::string> out{e.what()};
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
