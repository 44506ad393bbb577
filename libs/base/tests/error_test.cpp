#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "brimvale/base/error.hpp"

namespace brimvale {
namespace {

Error chain_of(std::initializer_list<std::string> texts) {
  // Innermost last: build from the inside out.
  std::vector<std::string> v(texts);
  std::exception_ptr inner;
  for (auto it = v.rbegin(); it != v.rend(); ++it) {
    try {
      throw Error(*it, inner);
    } catch (...) {
      inner = std::current_exception();
    }
  }
  try {
    std::rethrow_exception(inner);
  } catch (const Error& e) {
    return e;
  }
}

std::string report(const std::exception& e) {
  std::ostringstream out;
  print_error_report(out, e);
  return out.str();
}

TEST(ErrorChain, DescribeJoinsContextAndCauses) {
  EXPECT_EQ(describe(chain_of({"a", "b", "c"})), "a: b: c");
  EXPECT_EQ(describe(std::runtime_error("plain")), "plain");
  try {
    with_context("load state", [] { throw std::runtime_error("disk gone"); });
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "load state");
    EXPECT_EQ(describe(e), "load state: disk gone");
  }
}

TEST(ErrorChain, FindCauseWalksTheChain) {
  struct Special : Error {
    using Error::Error;
  };
  try {
    try {
      throw Special("root");
    } catch (...) {
      rethrow_with_context("outer");
    }
  } catch (const Error& e) {
    const auto* s = find_cause<Special>(e);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->message(), "root");
    EXPECT_EQ(find_cause<std::logic_error>(e), nullptr);
  }
}

TEST(ErrorReport, CommandLineForms) {
  EXPECT_EQ(report(Error("no causes")), "Error: no causes\n");
  EXPECT_EQ(report(chain_of({"IO error in winapi call", "Access is denied. (os error 5)"})),
            "Error: IO error in winapi call\n\nCaused by:\n    Access is denied. (os error 5)\n");
  EXPECT_EQ(report(chain_of({"top", "middle", "bottom"})),
            "Error: top\n\nCaused by:\n    0: middle\n    1: bottom\n");
  std::vector<std::string> many{"top"};
  for (int i = 0; i < 11; ++i) many.push_back("c" + std::to_string(i));
  std::vector<std::string> v(many);
  std::exception_ptr inner;
  for (auto it = v.rbegin(); it != v.rend(); ++it) inner = std::make_exception_ptr(Error(*it, inner));
  try {
    std::rethrow_exception(inner);
  } catch (const Error& e) {
    const std::string text = report(e);
    EXPECT_NE(text.find("\n    9: c9\n   10: c10\n"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace brimvale
