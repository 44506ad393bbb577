#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include <boost/system/system_error.hpp>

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

// Boost's error texts carry the source file, line and function where the error was made (a
// path of the build machine); no rendered text does: the code stays, the place goes.
TEST(ErrorChain, NoRenderedTextShowsWhereInTheSourceAnErrorWasMade) {
  static constexpr boost::source_location kHere = BOOST_CURRENT_LOCATION;
  const boost::system::error_code aborted(125, boost::system::system_category(), &kHere);
  const boost::system::system_error plain(aborted);
  const boost::system::system_error prefixed(aborted, "read frame");
  // What Boost itself writes: the place is there to be taken away.
  ASSERT_NE(std::string(plain.what()).find(std::string(" at ") + kHere.file_name()), std::string::npos)
      << plain.what();

  EXPECT_EQ(describe(plain), "Operation canceled [system:125]");
  EXPECT_EQ(describe(prefixed), "read frame: Operation canceled [system:125]");
  EXPECT_EQ(own_text(plain), "Operation canceled [system:125]");
  EXPECT_EQ(own_text(std::make_exception_ptr(plain)), "Operation canceled [system:125]");
  try {
    with_context("inbound pipe", [&] { throw plain; });
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "inbound pipe: Operation canceled [system:125]");
    EXPECT_EQ(error_chain(e), (std::vector<std::string>{"inbound pipe", "Operation canceled [system:125]"}));
    EXPECT_EQ(report(e), "Error: inbound pipe\n\nCaused by:\n    Operation canceled [system:125]\n");
  }
  // A Boost text taken into a context of our own loses its place too.
  EXPECT_EQ(describe(Error(std::string("connect: ") + plain.what())), "connect: Operation canceled [system:125]");

  // Texts in Boost's form with other places; texts that only look alike stay whole.
  const std::pair<std::string, std::string> cases[] = {
      {"x [system:2 at /b/x.hpp:1:2 in function 'operator[]'] y", "x [system:2] y"},
      {"x [std:generic:2 at /b/x.hpp:7]", "x [std:generic:2]"},
      {"x [asio.misc:-1 at (unknown source location)]", "x [asio.misc:-1]"},
      {"no code [meet at noon]", "no code [meet at noon]"},
      {"only a code [system:125]", "only a code [system:125]"},
      {"[system:1 at nowhere]", "[system:1 at nowhere]"},
      {"unclosed [system:1 at /b/x.hpp:1", "unclosed [system:1 at /b/x.hpp:1"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(describe(std::runtime_error(text)), shown) << text;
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
