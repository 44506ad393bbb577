#include "path_check/path_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "brimvale/logging/logging.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "fixture.hpp"
#include "path_check/nofollow.hpp"

namespace brimvale::capture_agent::path_check {
namespace {

namespace fs = std::filesystem;
using file_ops::testing::write_text;

class PathCheck : public ::testing::Test {
 protected:
  PathCheck() : base_(fs::canonical(tmp_.path())), data_(base_ / "Data") {
    fs::create_directories(data_ / "sub");
    fs::create_directories(base_ / "Data2");
    write_text(data_ / "a.txt", "a");
    write_text(base_ / "Data2" / "a.txt", "b");
    fs::create_directory_symlink(base_ / "Data2", data_ / "escape");
    fs::create_directory_symlink(data_ / "sub", data_ / "inside");
  }

  std::variant<fs::path, PathCheckError> check(const std::string& text, bool must_exist, SafeRoot& root) {
    return resolve_file_op_path(text, must_exist, root, unrestricted_);
  }

  ::brimvale::testing::TempDir tmp_{"brimvale-path-check"};
  fs::path base_;
  fs::path data_;
  std::atomic<bool> unrestricted_{false};
};

TEST_F(PathCheck, RestrictedTable) {
  SafeRoot root(platform::Environment{{"HOST_FILE_SAFE_ROOT", data_.string()}});
  struct Case {
    std::string path;
    bool must_exist;
    std::variant<fs::path, PathCheckError> expected;
  };
  const Case cases[] = {
      {data_.string() + "/../Data/a.txt", true, PathCheckError::OutsideSafeRoot},
      {data_.string() + "/sub/..", true, PathCheckError::OutsideSafeRoot},
      {data_.string() + "\\..\\Data/a.txt", true, PathCheckError::OutsideSafeRoot},
      {data_.string() + "/./a.txt", true, data_ / "a.txt"},
      {data_.string() + "//sub/", true, data_ / "sub"},
      {(base_ / "Data2" / "a.txt").string(), true, PathCheckError::OutsideSafeRoot},
      {(base_ / "Data2").string(), true, PathCheckError::OutsideSafeRoot},
      {data_.string(), true, data_},
      {data_.string() + "/", true, data_},
      {(data_ / "escape" / "a.txt").string(), true, PathCheckError::OutsideSafeRoot},
      {(data_ / "inside").string(), true, data_ / "sub"},
      {(data_ / "missing.txt").string(), true, PathCheckError::Unresolvable},
      {(data_ / "new" / "sub").string(), false, data_ / "new" / "sub"},
      {(data_ / "new.txt").string(), false, data_ / "new.txt"},
      {(data_ / "escape" / "new.txt").string(), false, PathCheckError::OutsideSafeRoot},
      {"no-such-relative-name-here", false, PathCheckError::Unresolvable},
      {"", false, PathCheckError::Unresolvable},
      {"", true, PathCheckError::Unresolvable},
      // "/" always exists, so a missing top-level folder resolves beneath it, outside the root.
      {"/no-such-top-level-folder/x", false, PathCheckError::OutsideSafeRoot},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.path, c.must_exist, root), c.expected) << c.path << " must_exist=" << c.must_exist;
  }
}

// A viewer's path past the platform's limit names nothing the file system could open: it is
// refused before any look at the disk. Up to the limit, names yet to be made still resolve.
TEST_F(PathCheck, APathLongerThanThePlatformLimitIsUnresolvable) {
  SafeRoot root(platform::Environment{{"HOST_FILE_SAFE_ROOT", data_.string()}});
  const auto below_data = [&](std::size_t length) {
    std::string text = data_.string();
    while (text.size() + 2 <= length) text += "/x";
    if (text.size() < length) text += "y";
    return text;
  };
  const std::string longest = below_data(PATH_MAX - 1);
  const std::string too_long = below_data(PATH_MAX);
  const std::string far_too_long = below_data(20'000 * 2);
  ASSERT_EQ(longest.size(), static_cast<std::size_t>(PATH_MAX - 1));
  ASSERT_EQ(too_long.size(), static_cast<std::size_t>(PATH_MAX));
  struct Case {
    const char* what;
    std::string path;
    bool must_exist;
    std::variant<fs::path, PathCheckError> expected;
  };
  const Case cases[] = {
      {"at the limit, to be made", longest, false, fs::path(longest)},
      {"one past the limit, to be made", too_long, false, PathCheckError::Unresolvable},
      {"one past the limit, existing", too_long, true, PathCheckError::Unresolvable},
      {"20,000 components, to be made", far_too_long, false, PathCheckError::Unresolvable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(c.path, c.must_exist, root), c.expected);
    unrestricted_ = true;
    EXPECT_EQ(check(c.path, c.must_exist, root), c.expected) << "unrestricted";
    unrestricted_ = false;
  }
}

// Names not yet made are kept in order beneath the deepest folder that exists, wherever in the
// path that folder ends; a "." among the names to be made leaves nothing to resolve.
TEST_F(PathCheck, NamesToBeMadeFollowTheDeepestExistingFolder) {
  SafeRoot root(platform::Environment{{"HOST_FILE_SAFE_ROOT", data_.string()}});
  struct Case {
    std::string path;
    std::variant<fs::path, PathCheckError> expected;
  };
  const Case cases[] = {
      {data_.string() + "/sub/./n1/n2", data_ / "sub" / "n1" / "n2"},
      {data_.string() + "/inside/n1//n2/", data_ / "sub" / "n1" / "n2"},
      {data_.string() + "/a.txt/n1", data_ / "a.txt" / "n1"},
      {data_.string() + "/n1/./n2", PathCheckError::Unresolvable},
      {data_.string() + "/n1/.", PathCheckError::Unresolvable},
      {data_.string() + "/sub/.", data_ / "sub"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.path, false, root), c.expected) << c.path;
  }
}

TEST_F(PathCheck, WithoutSafeRootOnlyResolvedPathsGetTheUnsetError) {
  SafeRoot root(platform::Environment{});  // neither the variable nor any home
  EXPECT_EQ(check((data_ / "missing").string(), true, root),
            (std::variant<fs::path, PathCheckError>(PathCheckError::Unresolvable)));
  EXPECT_EQ(check(data_.string() + "/../Data", true, root),
            (std::variant<fs::path, PathCheckError>(PathCheckError::OutsideSafeRoot)));
  EXPECT_EQ(check(data_.string(), true, root), (std::variant<fs::path, PathCheckError>(PathCheckError::SafeRootUnset)));
  ASSERT_TRUE(root.computed());
  EXPECT_FALSE(root.get().has_value());
}

TEST_F(PathCheck, UnrestrictedNeitherComputesNorConsultsTheRoot) {
  SafeRoot root(platform::Environment{{"HOST_FILE_SAFE_ROOT", data_.string()}});
  unrestricted_ = true;
  EXPECT_EQ(check(data_.string() + "/../Data2/a.txt", true, root),
            (std::variant<fs::path, PathCheckError>(base_ / "Data2" / "a.txt")));
  EXPECT_EQ(check((data_ / "escape").string(), true, root), (std::variant<fs::path, PathCheckError>(base_ / "Data2")));
  EXPECT_EQ(check("", true, root), (std::variant<fs::path, PathCheckError>(PathCheckError::Unresolvable)));
  EXPECT_FALSE(root.computed());
  unrestricted_ = false;
  EXPECT_EQ(check((data_ / "escape").string(), true, root),
            (std::variant<fs::path, PathCheckError>(PathCheckError::OutsideSafeRoot)));
  EXPECT_TRUE(root.computed());
}

TEST_F(PathCheck, RefusalMessagesQuoteThePathAsSent) {
  EXPECT_EQ(path_check_message(PathCheckError::SafeRootUnset, "a/b"),
            "a/b: file-op safe-root unset on host; ask the operator to configure it");
  EXPECT_EQ(path_check_message(PathCheckError::OutsideSafeRoot, "../x"),
            "../x: path is outside the configured safe-root");
  EXPECT_EQ(path_check_message(PathCheckError::Unresolvable, ""), ": path could not be resolved");
}

TEST_F(PathCheck, SafeRootSources) {
  fs::create_directories(base_ / "home");
  const auto home = base_ / "home";
  struct Case {
    platform::Environment env;
    std::optional<fs::path> expected;
    bool warns;
  };
  const Case cases[] = {
      {{{"HOST_FILE_SAFE_ROOT", data_.string()}, {"USERPROFILE", home.string()}}, data_, false},
      {{{"HOST_FILE_SAFE_ROOT", ""}, {"USERPROFILE", home.string()}}, home, false},
      {{{"HOST_FILE_SAFE_ROOT", (base_ / "nope").string()}, {"USERPROFILE", home.string()}}, home, true},
      {{{"USERPROFILE", ""}, {"HOMEDRIVE", base_.string()}, {"HOMEPATH", "/home"}}, std::nullopt, false},
      {{{"HOMEDRIVE", base_.string()}, {"HOMEPATH", "/home"}}, home, false},
      {{{"HOME", home.string()}}, home, false},
      {{{"HOMEDRIVE", base_.string()}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    log::CaptureLogs logs;
    SafeRoot root(c.env);
    EXPECT_EQ(root.get(), c.expected);
    EXPECT_EQ(
        logs.text().find("HOST_FILE_SAFE_ROOT set but canonicalize failed; falling back to home") != std::string::npos,
        c.warns)
        << logs.text();
  }
}

TEST_F(PathCheck, TheRootIsComputedOnceEvenWhenTheEnvironmentWouldChangeIt) {
  platform::Environment env{{"HOST_FILE_SAFE_ROOT", data_.string()}};
  SafeRoot root(env);
  EXPECT_EQ(root.get(), data_);
  fs::remove(data_ / "a.txt");
  fs::remove(data_ / "escape");
  fs::remove(data_ / "inside");
  fs::remove_all(data_);
  EXPECT_EQ(root.get(), data_);  // not recomputed although the folder is gone
}

TEST_F(PathCheck, ComponentsCompareWhole) {
  EXPECT_TRUE(is_within("/a/Data", "/a/Data"));
  EXPECT_TRUE(is_within("/a/Data/x", "/a/Data"));
  EXPECT_FALSE(is_within("/a/Data2/x", "/a/Data"));
  EXPECT_FALSE(is_within("/a", "/a/Data"));
  EXPECT_TRUE(is_within("/anything", "/"));
}

TEST_F(PathCheck, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  SafeRoot root(platform::Environment{{"HOST_FILE_SAFE_ROOT", data_.string()}});
  auto checked = check((data_ / "sub" / "f.txt").string(), false, root);
  ASSERT_TRUE(std::holds_alternative<fs::path>(checked));
  const auto canonical = std::get<fs::path>(checked);

  // The checked folder is replaced by a link to a folder outside the root.
  fs::remove_all(data_ / "sub");
  fs::create_directory_symlink(base_ / "Data2", data_ / "sub");
  try {
    auto fd = open_nofollow(canonical, O_WRONLY | O_CREAT, 0600);
    FAIL() << "opened through a planted link";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ELOOP);
  }
  EXPECT_FALSE(fs::exists(base_ / "Data2" / "f.txt"));

  // A link planted at the final name is not followed either.
  fs::remove(data_ / "sub");
  fs::create_directory(data_ / "sub");
  fs::create_symlink(base_ / "Data2" / "a.txt", data_ / "sub" / "f.txt");
  EXPECT_THROW(open_nofollow(canonical, O_WRONLY | O_TRUNC), std::system_error);
  EXPECT_EQ(file_ops::testing::read_text(base_ / "Data2" / "a.txt"), "b");
}

}  // namespace
}  // namespace brimvale::capture_agent::path_check
