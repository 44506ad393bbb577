// The session's variables are read from the files of its processes under /proc, which a
// process that ends between the open and the read fails with an error (ESRCH) instead of an
// end of file. Such a process tells nothing; the others still do, and nothing throws.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "brimvale/platform/sessions.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/test_files.hpp"

namespace brimvale::platform {
namespace {

namespace bt = ::brimvale::testing;

TEST(SessionVariables, AProcessWhoseFilesFailToReadTellsNothingAndFailsNothing) {
  bt::TempDir proc("bv-fake-proc");
  // The leader's environment fails to read (a folder where the file should be stands for the
  // process that ended after the open); its child, of the same user, tells the session's values.
  bt::put_file(proc / "4242" / "stat", "4242 (xfce4-session) S 1 4242 4242 0 -1\n");
  std::filesystem::create_directories(proc / "4242" / "environ");
  bt::put_file(proc / "4243" / "stat", "4243 (xfdesktop) S 4242 4242 4242 0 -1\n");
  bt::put_file(proc / "4243" / "environ", std::string("XDG_CURRENT_DESKTOP=XFCE\0LANG=C.UTF-8\0", 38));
  SessionInfo session;
  session.name = "c7";
  session.leader = 4242;
  session.user = session_user_of(::getuid(), "");

  Environment found;
  ASSERT_NO_THROW(found = session_variables(session, proc.path(), proc / "run-user"));
  EXPECT_EQ(found.get("XDG_CURRENT_DESKTOP"), "XFCE");
  EXPECT_EQ(found.get("LANG"), "C.UTF-8");
  EXPECT_NO_THROW((void)user_environment_block(session, proc.path(), proc / "run-user"));
}

}  // namespace
}  // namespace brimvale::platform
