// The file operations of an agent with the service's rights (broker mode) while a user is
// logged on in the console session: they run with that user's rights (a real second account),
// make what that user owns, and delete into that user's trash; with nobody logged on they keep
// the service's account and environment.

#include <sys/stat.h>
#include <unistd.h>

#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/sessions.hpp"
#include "brimvale/testing/other_account.hpp"
#include "file_ops/file_account.hpp"
#include "fixture.hpp"

namespace brimvale::capture_agent::file_ops::testing {
namespace {

namespace op = proto::file_op;
namespace res = proto::file_op_result;
using ::brimvale::testing::kOtherAccountGid;
using ::brimvale::testing::kOtherAccountUid;

class ConsoleUserFileOps : public FileOpsTest {
 protected:
  ConsoleUserFileOps() {
    // The second account reaches its home below the test's folder.
    ::chmod(base_.c_str(), 0755);
    home_ = base_ / "ann";
    fs::create_directories(home_ / "private");
    write_text(home_ / "doc.txt", "the user's");
    write_text(home_ / "private" / "root-only.txt", "not the user's");
    chown_to_user(home_);
    chown_to_user(home_ / "doc.txt");
    ::chmod((home_ / "private").c_str(), 0700);  // root's own folder in the user's home

    platform::SessionUser user = platform::session_user_of(kOtherAccountUid, "");
    user.home = home_;
    user.environment.set("HOME", home_.string());
    user.environment.set("USERPROFILE", home_.string());
    sessions_.put(platform::SessionInfo{1, true, user, ":0", "Default"});
    sessions_.set_console(1);
    // As the supervisor starts the agent: the service's environment, the safe root the user's home.
    environment_.set(std::string(path_check::kSafeRootEnvVar), home_.string());
    environment_.set("USERPROFILE", home_.string());
  }

  static void chown_to_user(const fs::path& path) {
    ASSERT_EQ(::chown(path.c_str(), kOtherAccountUid, kOtherAccountGid), 0) << path;
  }
  // Runs the operation with the file access the agent takes over the session table.
  proto::FileOpResult run_as_agent(proto::FileOp op) {
    if (!access_) {
      access_.emplace(file_access_for(console_file_user(sessions_), environment_));
      pool_ = access_->pool.get();
      environment_for_ops_ = access_->environment;
    }
    return run(std::move(op));
  }
  FileOpContext context() override {
    auto c = FileOpsTest::context();
    if (pool_ != nullptr) c.blocking_pool = pool_;
    if (environment_for_ops_) c.environment = *environment_for_ops_;
    return c;
  }

  static uid_t owner_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }

  fs::path home_;
  platform::InMemorySessionTable sessions_;
  std::optional<FileAccess> access_;
  runtime::BlockingPool* pool_ = nullptr;
  std::optional<platform::Environment> environment_for_ops_;
};

TEST_F(ConsoleUserFileOps, OperationsHaveTheLoggedOnUsersRightsHomeAndTrash) {
  if (!::brimvale::testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to act as a second account";
  // What the user makes is the user's.
  as<res::MakeDir>(run_as_agent(op::MakeDir{(home_ / "made").string()}));
  EXPECT_EQ(owner_of(home_ / "made"), kOtherAccountUid);

  // What only root may read stays closed, even inside the user's home.
  const auto listing = run_as_agent(op::ListDir{(home_ / "private").string()});
  ASSERT_TRUE(std::holds_alternative<res::Error>(listing));
  EXPECT_NE(std::get<res::Error>(listing).message.find("ermission denied"), std::string::npos)
      << std::get<res::Error>(listing).message;

  // A delete lands in the user's trash, never in the service's.
  EXPECT_EQ(as<res::Deleted>(run_as_agent(op::Delete{{(home_ / "doc.txt").string()}})).count, 1u);
  const auto trashed = home_ / ".local" / "share" / "Trash" / "files" / "doc.txt";
  EXPECT_EQ(read_text(trashed), "the user's");
  EXPECT_EQ(owner_of(home_ / ".local" / "share" / "Trash"), kOtherAccountUid);
  EXPECT_FALSE(fs::exists(base_ / "data" / "Trash"));
  EXPECT_EQ(as<res::GetHomeDir>(run_as_agent(op::GetHomeDir{})).path, home_.string());
}

// A download is opened with the user's rights before it is announced: a file the user cannot
// read is answered with the error of a download that cannot start, never with DownloadStarted
// followed by silence (the viewer would wait forever). One the user can read starts and is sent.
TEST_F(ConsoleUserFileOps, ADownloadTheUserCannotReadIsRefusedInItsAnswer) {
  if (!::brimvale::testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to act as a second account";
  const auto closed = home_ / "root-only.bin";
  write_text(closed, "root's");
  ASSERT_EQ(::chmod(closed.c_str(), 0600), 0);
  log::CaptureLogs logs;
  EXPECT_EQ(run_as_agent(op::StartDownload{4, closed.string(), std::nullopt}),
            (proto::FileOpResult(res::Error{proto::FileErrorCode::PermissionDenied,
                                            closed.string() + ": Permission denied (os error 13)"})));
  EXPECT_FALSE(registry_->find(4).has_value());  // nothing registered, no pump
  drop_sender();
  EXPECT_EQ(next_event(), std::nullopt);  // and nothing more is sent for it
  EXPECT_EQ(logs.text().find("download_pump"), std::string::npos) << logs.text();
}

TEST_F(ConsoleUserFileOps, ADownloadTheUserCanReadIsSent) {
  if (!::brimvale::testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to act as a second account";
  const auto started = as<res::DownloadStarted>(run_as_agent(op::StartDownload{5, (home_ / "doc.txt").string(), {}}));
  EXPECT_EQ(started.total_size, 10u);
  const auto chunk = next_event();
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(*chunk, (proto::AgentEvent(proto::agent_event::FileTransferChunk{5, 0, Bytes{'t', 'h', 'e', ' ', 'u', 's',
                                                                                         'e', 'r', '\'', 's'},
                                                                              true})));
}

TEST_F(ConsoleUserFileOps, WithNobodyLoggedOnTheServicesAccountAndEnvironmentStay) {
  sessions_.set_user(1, std::nullopt);
  as<res::MakeDir>(run_as_agent(op::MakeDir{(home_ / "made").string()}));
  EXPECT_EQ(owner_of(home_ / "made"), ::geteuid());
  EXPECT_EQ(as<res::Deleted>(run_as_agent(op::Delete{{(home_ / "doc.txt").string()}})).count, 1u);
  // The service's trash, from its own environment.
  EXPECT_EQ(read_text(base_ / "data" / "Trash" / "files" / "doc.txt"), "the user's");
}

}  // namespace
}  // namespace brimvale::capture_agent::file_ops::testing
