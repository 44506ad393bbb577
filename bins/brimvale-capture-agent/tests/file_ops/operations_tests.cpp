#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include "brimvale/logging/logging.hpp"
#include "file_ops/io_error.hpp"
#include "fixture.hpp"

namespace brimvale::capture_agent::file_ops::testing {
namespace {

namespace op = proto::file_op;
namespace res = proto::file_op_result;
using proto::DirEntryKind;
using proto::FileErrorCode;

TEST(FileOpErrorFromIo, CodesAndMessages) {
  struct Case {
    IoError error;
    FileErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {IoError::os(ENOENT), FileErrorCode::NotFound, "p: No such file or directory (os error 2)"},
      {IoError::os(EACCES), FileErrorCode::PermissionDenied, "p: Permission denied (os error 13)"},
      {IoError::os(EPERM), FileErrorCode::PermissionDenied, "p: Operation not permitted (os error 1)"},
      {IoError::os(EEXIST), FileErrorCode::AlreadyExists, "p: File exists (os error 17)"},
      {IoError::os(ENOTDIR), FileErrorCode::Other, "p: Not a directory (os error 20)"},
      {IoError::os(EBUSY), FileErrorCode::Other, "p: Device or resource busy (os error 16)"},
      {IoError::os(ENOSPC), FileErrorCode::Other, "p: No space left on device (os error 28)"},
      {IoError::os(EISDIR), FileErrorCode::PermissionDenied, "p: Is a directory (os error 21)"},
      {IoError::os(ENXIO), FileErrorCode::NotFound, "p: No such device or address (os error 6)"},
      {IoError::os(ENOTEMPTY), FileErrorCode::Other, "p: Directory not empty (os error 39)"},
      {IoError::os(EXDEV), FileErrorCode::Other, "p: Invalid cross-device link (os error 18)"},
      {IoError::os(ELOOP), FileErrorCode::Other, "p: Too many levels of symbolic links (os error 40)"},
      {IoError::own(FileErrorCode::NotFound, "gone"), FileErrorCode::NotFound, "p: gone"},
  };
  for (const auto& c : cases) {
    auto error = file_op_error_from_io(c.error, "p");
    EXPECT_EQ(error.code, c.code) << c.message;
    EXPECT_EQ(error.message, c.message);
  }
}

std::vector<std::string> rel_paths(const res::ListDirRecursive& tree) {
  std::vector<std::string> out;
  for (const auto& e : tree.entries) out.push_back(e.rel_path);
  return out;
}

class Listing : public FileOpsTest {
 protected:
  Listing() {
    fs::create_directories(root_ / "dir" / "deeper");
    write_text(root_ / "dir" / "deeper" / "leaf.txt", "leaf");
    write_text(root_ / "dir" / "b.txt", "bb");
    write_text(root_ / "a.txt", "hello");
    write_text(root_ / ".hidden", "h");
    write_text(root_ / "Upper.txt", "U");
    write_text(root_ / "ro.txt", "r");
    fs::permissions(root_ / "ro.txt", fs::perms::owner_read);
    fs::create_directory_symlink(root_ / "dir", root_ / "link-in");
    fs::create_directory_symlink(outside_, root_ / "link-out");
    fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  }
};

TEST_F(Listing, OneLevel) {
  auto listing = as<res::ListDir>(run(op::ListDir{root_.string(), false}));
  EXPECT_EQ(listing.path, root_.string());
  std::vector<std::string> names;
  for (const auto& e : listing.entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"Upper.txt", "a.txt", "dangling", "dir", "link-in", "link-out", "ro.txt"}));
  for (const auto& e : listing.entries) {
    if (e.name == "a.txt") {
      EXPECT_EQ(e.kind, DirEntryKind::File);
      EXPECT_EQ(e.size, 5u);
      EXPECT_FALSE(e.is_readonly);
      EXPECT_GT(e.modified_unix_seconds, 0);
    } else if (e.name == "dir") {
      EXPECT_EQ(e.kind, DirEntryKind::Directory);
      EXPECT_EQ(e.size, 0u);
    } else if (e.name == "link-in" || e.name == "link-out" || e.name == "dangling") {
      EXPECT_EQ(e.kind, DirEntryKind::Symlink);
    } else if (e.name == "ro.txt") {
      EXPECT_TRUE(e.is_readonly);
    }
  }
  auto all = as<res::ListDir>(run(op::ListDir{root_.string(), true}));
  auto hidden = std::find_if(all.entries.begin(), all.entries.end(), [](auto& e) { return e.name == ".hidden"; });
  ASSERT_NE(hidden, all.entries.end());
  EXPECT_TRUE(hidden->is_hidden);
}

TEST_F(Listing, NamesThatAreNotUtf8AreShownWithReplacementCharacters) {
  fs::create_directories(root_ / "dir" / "bad\xff\xfe");
  write_text(root_ / "dir" / "bad\xff\xfe" / "in.txt", "x");
  auto listing = as<res::ListDir>(run(op::ListDir{(root_ / "dir").string(), false}));
  auto bad =
      std::find_if(listing.entries.begin(), listing.entries.end(), [](auto& e) { return e.name.rfind("bad", 0) == 0; });
  ASSERT_NE(bad, listing.entries.end());
  EXPECT_EQ(bad->name, "bad\uFFFD\uFFFD");

  auto tree = as<res::ListDirRecursive>(run(op::ListDirRecursive{(root_ / "dir").string(), false, {}, {}}));
  EXPECT_EQ(rel_paths(tree).back(), "bad\uFFFD\uFFFD/in.txt");
}

// A folder whose listing would not fit one frame the service reads (16 MiB) gets an error under
// its request id: the viewer hears why instead of waiting for an answer the service drops.
TEST_F(FileOpsTest, AnAnswerTooLargeForTheServiceIsAnErrorNotSilence) {
  const fs::path big = root_ / "big";
  fs::create_directories(big);
  const std::string stem(240, 'n');
  for (int i = 0; i < 50'000; ++i) std::ofstream(big / (stem + std::to_string(i)));
  const proto::FileOpResult answer = run(op::ListDir{big.string(), false}, 41);
  const auto* error = std::get_if<res::Error>(&answer);
  ASSERT_NE(error, nullptr) << "answered with a listing the service would drop";
  EXPECT_EQ(error->code, proto::FileErrorCode::Other);
  EXPECT_NE(error->message.find("answer too large"), std::string::npos) << error->message;
  // A listing that fits is answered as before.
  EXPECT_EQ(as<res::ListDir>(run(op::ListDir{root_.string(), false})).entries.size(), 1u);
}

TEST_F(Listing, BeforeTheEpochIsMinusOne) {
  const struct timespec times[2] = {{-86400 * 400, 0}, {-86400 * 400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "a.txt").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  auto listing = as<res::ListDir>(run(op::ListDir{root_.string(), false}));
  auto a = std::find_if(listing.entries.begin(), listing.entries.end(), [](auto& e) { return e.name == "a.txt"; });
  ASSERT_NE(a, listing.entries.end());
  EXPECT_EQ(a->modified_unix_seconds, -1);
}

TEST_F(Listing, RefusalsAndFailures) {
  struct Case {
    proto::FileOp op;
    FileErrorCode code;
    std::string message;
  };
  const std::string outside = outside_.string();
  const std::string file = (root_ / "a.txt").string();
  const Case cases[] = {
      {op::ListDir{outside, false}, FileErrorCode::PermissionDenied,
       outside + ": path is outside the configured safe-root"},
      {op::ListDir{root_.string() + "/dir/..", false}, FileErrorCode::PermissionDenied,
       root_.string() + "/dir/..: path is outside the configured safe-root"},
      {op::ListDir{(root_ / "missing").string(), false}, FileErrorCode::PermissionDenied,
       (root_ / "missing").string() + ": path could not be resolved"},
      {op::ListDir{file, false}, FileErrorCode::Other, file + ": Not a directory (os error 20)"},
      {op::ListDirRecursive{file, false, {}, {}}, FileErrorCode::NotADirectory, "not a directory: " + file},
      {op::ListDirRecursive{(root_ / "link-out").string(), false, {}, {}}, FileErrorCode::PermissionDenied,
       (root_ / "link-out").string() + ": path is outside the configured safe-root"},
      {op::Unknown{}, FileErrorCode::Other, "unsupported file operation (host build is older than the viewer)"},
  };
  for (const auto& c : cases) {
    auto error = error_of(run(c.op, 99));
    EXPECT_EQ(error.code, c.code) << c.message;
    EXPECT_EQ(error.message, c.message);
  }
}

TEST_F(Listing, TreeOrderLinksAndDepth) {
  auto tree = as<res::ListDirRecursive>(run(op::ListDirRecursive{root_.string(), false, {}, {}}));
  // Root, its children by name bytes (upper case first), then the last-pushed folder's.
  EXPECT_EQ(rel_paths(tree), (std::vector<std::string>{"", "Upper.txt", "a.txt", "dir", "link-in", "ro.txt",
                                                       "dir/b.txt", "dir/deeper", "dir/deeper/leaf.txt"}));
  EXPECT_FALSE(tree.truncated);
  auto link = std::find_if(tree.entries.begin(), tree.entries.end(), [](auto& e) { return e.rel_path == "link-in"; });
  EXPECT_EQ(link->kind, DirEntryKind::Symlink);
  EXPECT_EQ(link->size, 0u);

  auto depth1 = as<res::ListDirRecursive>(run(op::ListDirRecursive{root_.string(), false, {}, 1u}));
  EXPECT_EQ(depth1.entries.size(), 6u);
  auto depth0 = as<res::ListDirRecursive>(run(op::ListDirRecursive{root_.string(), false, {}, 0u}));
  EXPECT_EQ(depth0.entries.size(), 6u);
  auto depth2 = as<res::ListDirRecursive>(run(op::ListDirRecursive{root_.string(), false, {}, 2u}));
  EXPECT_EQ(rel_paths(depth2).back(), "dir/deeper");
}

TEST_F(Listing, TreeLimit) {
  auto one = as<res::ListDirRecursive>(run(op::ListDirRecursive{root_.string(), false, 1u, {}}));
  EXPECT_EQ(rel_paths(one), std::vector<std::string>{""});
  EXPECT_TRUE(one.truncated);
  auto exact = as<res::ListDirRecursive>(run(op::ListDirRecursive{root_.string(), false, 9u, {}}));
  EXPECT_EQ(exact.entries.size(), 9u);
  EXPECT_FALSE(exact.truncated);
  auto huge = as<res::ListDirRecursive>(run(op::ListDirRecursive{root_.string(), true, 100'000u, {}}));
  EXPECT_FALSE(huge.truncated);
}

TEST_F(FileOpsTest, HomeFolderComesFromTheEnvironmentAsItIs) {
  environment_.set("USERPROFILE", "relative/home");
  EXPECT_EQ(as<res::GetHomeDir>(run(op::GetHomeDir{})).path, "relative/home");
  environment_.unset("USERPROFILE");
  environment_.set("HOMEDRIVE", "C:");
  environment_.set("HOMEPATH", "\\Users\\x");
  EXPECT_EQ(as<res::GetHomeDir>(run(op::GetHomeDir{})).path, "C:\\Users\\x");
  environment_.unset("HOMEDRIVE");
  environment_.unset("HOME");
  EXPECT_EQ(error_of(run(op::GetHomeDir{})).message, "could not resolve user home directory");
}

TEST_F(FileOpsTest, MakeDir) {
  write_text(root_ / "file", "x");
  const auto fresh = (root_ / "fresh").string();
  EXPECT_EQ(as<res::MakeDir>(run(op::MakeDir{fresh})).path, fresh);
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_EQ(as<res::MakeDir>(run(op::MakeDir{fresh})).path, fresh);  // exists: fine

  auto on_file = error_of(run(op::MakeDir{(root_ / "file").string()}));
  EXPECT_EQ(on_file.code, FileErrorCode::AlreadyExists);
  EXPECT_EQ(on_file.message, (root_ / "file").string() + " exists and is not a directory");

  const auto two_levels = (root_ / "a" / "b").string();
  auto deep = error_of(run(op::MakeDir{two_levels}));
  EXPECT_EQ(deep.code, FileErrorCode::NotFound);
  EXPECT_EQ(deep.message, two_levels + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(root_ / "a"));
}

TEST_F(FileOpsTest, Rename) {
  fs::create_directories(root_ / "d" / "inner");
  write_text(root_ / "one.txt", "1");
  write_text(root_ / "two.txt", "2");
  const auto d = (root_ / "d").string();

  auto into_itself = error_of(run(op::Rename{d, (root_ / "d" / "inner" / "d").string()}));
  EXPECT_EQ(into_itself.code, FileErrorCode::AlreadyExists);
  EXPECT_EQ(into_itself.message, "cannot move " + d + " into itself");

  auto onto_other = error_of(run(op::Rename{(root_ / "one.txt").string(), (root_ / "two.txt").string()}));
  EXPECT_EQ(onto_other.code, FileErrorCode::AlreadyExists);
  EXPECT_EQ(onto_other.message, (root_ / "two.txt").string() + " already exists");
  EXPECT_EQ(read_text(root_ / "two.txt"), "2");

  const auto self = (root_ / "one.txt").string();
  EXPECT_EQ(as<res::Renamed>(run(op::Rename{self, self})).path, self);

  const auto moved = (root_ / "d" / "one-moved.txt").string();
  EXPECT_EQ(as<res::Renamed>(run(op::Rename{self, moved})).path, moved);
  EXPECT_EQ(read_text(moved), "1");
  EXPECT_FALSE(fs::exists(self));

  auto out = error_of(run(op::Rename{moved, (outside_ / "x").string()}));
  EXPECT_EQ(out.code, FileErrorCode::PermissionDenied);
  EXPECT_TRUE(fs::exists(moved));
}

TEST_F(FileOpsTest, CopyStopsAtTheFirstFailure) {
  fs::create_directories(root_ / "dest");
  write_text(root_ / "first.txt", "1");
  write_text(root_ / "third.txt", "3");
  const auto missing = (root_ / "second.txt").string();
  auto error = error_of(run(
      op::Copy{{(root_ / "first.txt").string(), missing, (root_ / "third.txt").string()}, (root_ / "dest").string()}));
  EXPECT_EQ(error.code, FileErrorCode::PermissionDenied);
  EXPECT_EQ(error.message, missing + ": path could not be resolved");
  EXPECT_EQ(read_text(root_ / "dest" / "first.txt"), "1");
  EXPECT_FALSE(fs::exists(root_ / "dest" / "third.txt"));
}

TEST_F(FileOpsTest, CopyFilesAndTrees) {
  fs::create_directories(root_ / "src" / "sub");
  write_text(root_ / "src" / "a.txt", "new a");
  write_text(root_ / "src" / "sub" / "b.txt", "b");
  fs::create_symlink(outside_, root_ / "src" / "link-out");
  fs::create_symlink(root_ / "src" / "a.txt", root_ / "src" / "sub" / "link-in");
  fs::create_directories(root_ / "src" / "empty");
  fs::create_directories(root_ / "dest" / "src");
  write_text(root_ / "dest" / "src" / "a.txt", "old a");
  write_text(root_ / "dest" / "src" / "kept.txt", "kept");
  write_text(outside_ / "secret.txt", "secret");
  fs::permissions(root_ / "src" / "a.txt", fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(as<res::Copied>(run(op::Copy{{(root_ / "src").string()}, (root_ / "dest").string()})).count, 1u);
  const auto copy = root_ / "dest" / "src";
  EXPECT_EQ(read_text(copy / "a.txt"), "new a");
  EXPECT_EQ(read_text(copy / "kept.txt"), "kept");
  EXPECT_EQ(read_text(copy / "sub" / "b.txt"), "b");
  EXPECT_TRUE(fs::is_directory(copy / "empty"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "link-out")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "sub" / "link-in")));
  EXPECT_EQ(fs::status(copy / "a.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A file replaces a file of the same name; a link to a file is copied as its target.
  fs::create_symlink(root_ / "src" / "sub" / "b.txt", root_ / "b-link");
  EXPECT_EQ(as<res::Copied>(run(op::Copy{{(root_ / "b-link").string()}, (root_ / "dest").string()})).count, 1u);
  EXPECT_EQ(read_text(root_ / "dest" / "b.txt"), "b");
}

TEST_F(FileOpsTest, CopyRefusals) {
  fs::create_directories(root_ / "dir" / "sub");
  write_text(root_ / "f.txt", "f");
  struct Case {
    std::vector<std::string> sources;
    std::string dest;
    FileErrorCode code;
    std::string message;
  };
  const std::string dir = (root_ / "dir").string();
  const std::string f = (root_ / "f.txt").string();
  const Case cases[] = {
      {{f}, root_.string(), FileErrorCode::AlreadyExists, "cannot copy " + f + " into itself"},
      {{dir}, (root_ / "dir" / "sub").string(), FileErrorCode::AlreadyExists, "cannot copy " + dir + " into itself"},
      {{}, f, FileErrorCode::NotADirectory, f + " is not a directory"},
      {{f},
       root_.string() + "/dir/../dir",
       FileErrorCode::PermissionDenied,
       root_.string() + "/dir/../dir: path is outside the configured safe-root"},
      {{(outside_).string()},
       dir,
       FileErrorCode::PermissionDenied,
       outside_.string() + ": path is outside the configured safe-root"},
  };
  for (const auto& c : cases) {
    auto error = error_of(run(op::Copy{c.sources, c.dest}));
    EXPECT_EQ(error.code, c.code) << c.message;
    EXPECT_EQ(error.message, c.message);
  }
  EXPECT_EQ(as<res::Copied>(run(op::Copy{{}, dir})).count, 0u);
  EXPECT_FALSE(fs::exists(root_ / "dir" / "sub" / "dir"));
  EXPECT_EQ(read_text(root_ / "f.txt"), "f");
}

TEST_F(FileOpsTest, CopyOfAFileOntoAFolderFailsLikeTheWindowsCopy) {
  write_text(root_ / "f.txt", "f");
  fs::create_directories(root_ / "dest" / "f.txt");
  const auto f = (root_ / "f.txt").string();
  auto error = error_of(run(op::Copy{{f}, (root_ / "dest").string()}));
  EXPECT_EQ(error.code, FileErrorCode::PermissionDenied);
  EXPECT_EQ(error.message, f + ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(root_ / "dest" / "f.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "dest"), fs::directory_iterator()), 1);  // no leftovers
}

TEST_F(FileOpsTest, CopyFailureNamesTheTopLevelSourceAndKeepsWhatWasCopied) {
  fs::create_directories(root_ / "tree" / "a");
  fs::create_directories(root_ / "dest" / "tree");
  write_text(root_ / "tree" / "a" / "one.txt", "1");
  write_text(root_ / "dest" / "tree" / "a", "a file where the copy needs a folder");
  log::CaptureLogs logs;
  const auto tree = (root_ / "tree").string();
  auto error = error_of(run(op::Copy{{tree}, (root_ / "dest").string()}));
  EXPECT_EQ(error.code, FileErrorCode::AlreadyExists);
  EXPECT_EQ(error.message, tree + ": File exists (os error 17)");
  EXPECT_NE(logs.text().find("copy_paths: copy failed"), std::string::npos);
}

TEST_F(FileOpsTest, APlantedLinkInThePasteFolderIsNotFollowed) {
  fs::create_directories(root_ / "dest");
  write_text(root_ / "report.txt", "from the viewer's side");
  write_text(outside_ / "victim.txt", "precious");
  fs::create_symlink(outside_ / "victim.txt", root_ / "dest" / "report.txt");
  fs::create_directories(root_ / "tree");
  write_text(root_ / "tree" / "inner.txt", "inner");
  fs::create_directory_symlink(outside_, root_ / "dest" / "tree");

  EXPECT_EQ(as<res::Copied>(run(op::Copy{{(root_ / "report.txt").string()}, (root_ / "dest").string()})).count, 1u);
  EXPECT_EQ(read_text(outside_ / "victim.txt"), "precious");
  EXPECT_FALSE(fs::is_symlink(root_ / "dest" / "report.txt"));
  EXPECT_EQ(read_text(root_ / "dest" / "report.txt"), "from the viewer's side");

  auto error = error_of(run(op::Copy{{(root_ / "tree").string()}, (root_ / "dest").string()}));
  EXPECT_EQ(error.code, FileErrorCode::AlreadyExists);
  EXPECT_FALSE(fs::exists(outside_ / "inner.txt"));
}

TEST_F(FileOpsTest, ClipboardPasteFolders) {
  auto first = as<res::ClipboardPasteDir>(run(op::CreateClipboardPasteDir{}));
  auto second = as<res::ClipboardPasteDir>(run(op::CreateClipboardPasteDir{}));
  EXPECT_NE(first.dir, second.dir);
  EXPECT_TRUE(fs::is_directory(first.dir));
  EXPECT_EQ(fs::path(first.dir).parent_path(), base_ / "paste-root");
  EXPECT_EQ(fs::status(base_ / "paste-root").permissions(), fs::perms::owner_all);
}

TEST_F(FileOpsTest, APlantedPasteRootLinkIsNotFollowed) {
  fs::create_directory_symlink(outside_, base_ / "paste-root");
  auto error = error_of(run(op::CreateClipboardPasteDir{}));
  EXPECT_EQ(error.code, FileErrorCode::Other);
  EXPECT_EQ(error.message.rfind("could not create clipboard paste dir " + (base_ / "paste-root").string() + "/", 0), 0u)
      << error.message;
  EXPECT_TRUE(fs::is_empty(outside_));
}

class Deleting : public FileOpsTest {
 protected:
  fs::path trash() const { return base_ / "data" / "Trash"; }
};

TEST_F(Deleting, MovesToTheUsersTrashWithItsRecord) {
  fs::create_directories(root_ / "folder");
  write_text(root_ / "folder" / "x.txt", "x");
  write_text(root_ / "file name%.txt", "f");
  EXPECT_EQ(as<res::Deleted>(run(op::Delete{{(root_ / "folder").string(), (root_ / "file name%.txt").string()}})).count,
            2u);
  EXPECT_FALSE(fs::exists(root_ / "folder"));
  EXPECT_EQ(read_text(trash() / "files" / "folder" / "x.txt"), "x");
  EXPECT_EQ(read_text(trash() / "files" / "file name%.txt"), "f");
  const auto info = read_text(trash() / "info" / "file name%.txt.trashinfo");
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + root_.string() + "/file%20name%25.txt\nDeletionDate=", 0), 0u) << info;

  // The same name again gets a free one beside it.
  write_text(root_ / "file name%.txt", "again");
  EXPECT_EQ(as<res::Deleted>(run(op::Delete{{(root_ / "file name%.txt").string()}})).count, 1u);
  EXPECT_EQ(read_text(trash() / "files" / "file name%.txt.2"), "again");
  EXPECT_TRUE(fs::exists(trash() / "info" / "file name%.txt.2.trashinfo"));
}

TEST_F(Deleting, StopsAtTheFirstFailure) {
  fs::create_directories(root_ / "folder");
  write_text(root_ / "folder" / "inner.txt", "i");
  write_text(root_ / "last.txt", "l");
  const auto inner = (root_ / "folder" / "inner.txt").string();
  auto error = error_of(run(op::Delete{{(root_ / "folder").string(), inner, (root_ / "last.txt").string()}}));
  EXPECT_EQ(error.code, FileErrorCode::PermissionDenied);
  EXPECT_EQ(error.message, inner + ": path could not be resolved");
  EXPECT_TRUE(fs::exists(trash() / "files" / "folder" / "inner.txt"));
  EXPECT_TRUE(fs::exists(root_ / "last.txt"));
  EXPECT_EQ(as<res::Deleted>(run(op::Delete{{}})).count, 0u);
}

TEST_F(Deleting, ALinkStandsForItsTarget) {
  write_text(root_ / "target.txt", "t");
  fs::create_symlink(root_ / "target.txt", root_ / "link.txt");
  fs::create_symlink(outside_, root_ / "out-link");
  EXPECT_EQ(as<res::Deleted>(run(op::Delete{{(root_ / "link.txt").string()}})).count, 1u);
  EXPECT_FALSE(fs::exists(root_ / "target.txt"));
  EXPECT_TRUE(fs::is_symlink(root_ / "link.txt"));
  auto error = error_of(run(op::Delete{{(root_ / "out-link").string()}}));
  EXPECT_EQ(error.message, (root_ / "out-link").string() + ": path is outside the configured safe-root");
  EXPECT_TRUE(fs::exists(outside_));
}

TEST_F(Deleting, ATrashFailureIsAnsweredAndLogged) {
  unrestricted_->store(true);
  log::CaptureLogs logs;
  auto error = error_of(run(op::Delete{{"/"}}));
  EXPECT_EQ(error.code, FileErrorCode::Other);
  EXPECT_EQ(error.message, "failed to delete /: Invalid argument (os error 22)");
  EXPECT_NE(logs.text().find("delete_paths: trash failed"), std::string::npos);
}

}  // namespace
}  // namespace brimvale::capture_agent::file_ops::testing
