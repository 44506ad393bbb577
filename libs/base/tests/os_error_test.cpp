#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "brimvale/base/os_error.hpp"

namespace brimvale {
namespace {

TEST(OsErrorText, SystemMessageThenCode) {
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::error_code(EEXIST, std::system_category())), "File exists (os error 17)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::broken_pipe)), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace brimvale
