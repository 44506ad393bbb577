#include "brimvale/platform/registry.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/testing/other_account.hpp"
#include "platform_test_util.hpp"

namespace brimvale::platform {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

constexpr const char* kFixture = R"({
  "HKLM\\Software\\Brimvale\\Install": {
    "InstallToken": {"type": "REG_SZ", "data": "tok-1"},
    "ConductorUrl": {"type": "REG_EXPAND_SZ", "data": "https://c.example/"},
    "Lines": {"type": "REG_MULTI_SZ", "data": ["a", "b"]},
    "InstallUiLevel": {"type": "REG_DWORD", "data": 3},
    "Blob": {"type": "REG_BINARY", "data": [1, 2, 3]},
    "BadDword": {"type": "REG_DWORD", "data": 4294967296}
  },
  "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run": {}
})";

TEST(Registry, ReadsEachValueKindAndIgnoresCase) {
  TempDir dir;
  write_text(dir / "registry.json", kFixture);
  Registry reg(dir / "registry.json");

  RegKey key = reg.open_key("hklm\\SOFTWARE\\brimvale\\install");
  EXPECT_EQ(key.path(), "HKLM\\Software\\Brimvale\\Install");
  ASSERT_NE(key.value("installtoken"), nullptr);
  EXPECT_EQ(*key.value("InstallToken"), RegValue::sz("tok-1"));
  EXPECT_EQ(*key.value("ConductorUrl"), RegValue::expand_sz("https://c.example/"));
  EXPECT_EQ(*key.value("Lines"), RegValue::multi_sz({"a", "b"}));
  EXPECT_EQ(key.value("InstallUiLevel")->number(), 3u);
  // Types this store does not interpret, and data that does not fit the type, stay raw.
  EXPECT_EQ(key.value("Blob")->type, RegType::Other);
  EXPECT_EQ(key.value("BadDword")->type, RegType::Other);
  EXPECT_EQ(key.value("Missing"), nullptr);
  EXPECT_EQ(key.value("Lines")->text(), nullptr);

  EXPECT_TRUE(reg.open_key("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run").values().empty());
  EXPECT_EQ(reg.get_value("HKLM\\Software\\Brimvale\\Install", "Nope"), std::nullopt);
  EXPECT_EQ(reg.get_value("HKLM\\Software\\Other", "InstallToken"), std::nullopt);
}

TEST(Registry, MissingKeyOrFileFailsToOpenAndBadFilesSayWhy) {
  TempDir dir;
  Registry missing(dir / "none.json");
  EXPECT_THROW(missing.open_key("HKLM\\Software\\Brimvale\\Install"), Error);
  EXPECT_EQ(missing.get_value("HKLM\\Software\\Brimvale\\Install", "InstallToken"), std::nullopt);

  struct Case {
    const char* text;
    const char* fault;
  };
  const Case cases[] = {
      {"[1]", "the registry file is not a JSON object"},
      {R"({"HKLM\\X": 5})", "registry key HKLM\\X is not a JSON object"},
      {R"({"HKLM\\X": {}} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    write_text(dir / "bad.json", c.text);
    try {
      Registry(dir / "bad.json").open_key("HKLM\\X");
      ADD_FAILURE() << c.text;
    } catch (const Error& e) {
      EXPECT_NE(describe(e).find(c.fault), std::string::npos) << describe(e);
      EXPECT_NE(describe(e).find("bad.json"), std::string::npos) << describe(e);
    }
  }
}

TEST(Registry, WritesKeepEverythingElseAndReplaceTheFileWhole) {
  TempDir dir;
  const auto file = dir / "sub" / "registry.json";
  Registry reg(file);
  reg.set_value("HKLM\\Software\\Brimvale\\Install", "InsecureMode", RegValue::sz("1"));
  EXPECT_EQ(reg.get_value("hklm\\software\\brimvale\\install", "insecuremode"), RegValue::sz("1"));

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  write_text(file, kFixture);
  reg.set_value("HKLM\\SOFTWARE\\BRIMVALE\\INSTALL", "installtoken", RegValue::sz("tok-2"));
  reg.set_value("HKLM\\New", "Flag", RegValue::dword(7));
  RegKey key = reg.open_key("HKLM\\Software\\Brimvale\\Install");
  EXPECT_EQ(*key.value("InstallToken"), RegValue::sz("tok-2"));
  // The first spelling is kept (the value now lives in the secrets file).
  EXPECT_EQ(std::count_if(key.values().begin(), key.values().end(),
                          [](const auto& v) { return v.first == "InstallToken"; }),
            1);
  EXPECT_EQ(key.value("Blob")->type, RegType::Other);
  const std::string text = read_text(file);
  EXPECT_NE(text.find(R"("type": "REG_BINARY")"), std::string::npos) << text;
  EXPECT_NE(text.find("4294967296"), std::string::npos) << text;
  EXPECT_EQ(reg.get_value("HKLM\\New", "Flag"), RegValue::dword(7));

  EXPECT_TRUE(reg.delete_value("HKLM\\New", "flag"));
  EXPECT_FALSE(reg.delete_value("HKLM\\New", "flag"));
  EXPECT_TRUE(reg.open_key("HKLM\\New").values().empty());
  EXPECT_TRUE(reg.delete_key("hklm\\new"));
  EXPECT_FALSE(reg.delete_key("HKLM\\New"));
  EXPECT_THROW(reg.open_key("HKLM\\New"), Error);
  EXPECT_FALSE(std::filesystem::exists(dir / "sub" / "registry.json.tmp"));
}

TEST(Registry, ConcurrentWritersLoseNoValue) {
  TempDir dir;
  constexpr int kThreads = 6;
  constexpr int kPerThread = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A Registry object per thread, as separate components (or processes) would have.
      Registry reg(dir / "registry.json");
      for (int i = 0; i < kPerThread; ++i) {
        reg.set_value("HKLM\\K", "v" + std::to_string(t) + "_" + std::to_string(i), RegValue::dword(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Registry(dir / "registry.json").open_key("HKLM\\K").values().size(),
            static_cast<std::size_t>(kThreads * kPerThread));
}

// Processes of one account, each with its own in-process lock, still take turns.
TEST(Registry, WritersInSeveralProcessesLoseNoValue) {
  TempDir dir;
  constexpr int kProcesses = 4;
  constexpr int kPerProcess = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      try {
        Registry reg(dir / "registry.json");
        for (int i = 0; i < kPerProcess; ++i) {
          reg.set_value("HKLM\\K", "v" + std::to_string(p) + "_" + std::to_string(i), RegValue::dword(i));
        }
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(Registry(dir / "registry.json").open_key("HKLM\\K").values().size(),
            static_cast<std::size_t>(kProcesses * kPerProcess));
}

// Another account can read the registry (0644) but must not be able to keep its writers
// waiting, whatever it locks in the folder.
TEST(Registry, AnotherAccountsLocksNeverHoldAWriter) {
  if (!brimvale::testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to act as another account";
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const auto file = dir / "registry.json";
  Registry reg(file);
  reg.set_value("HKLM\\K", "first", RegValue::sz("1"));
  std::vector<std::filesystem::path> paths{dir.path()};
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) paths.push_back(e.path());

  brimvale::testing::LocksOfOtherAccount locks(paths);
  EXPECT_EQ(locks.held(), 2) << "the folder and the registry file; the writers' lock is not theirs to open";
  EXPECT_TRUE(brimvale::testing::finishes_despite(locks, [&] { reg.set_value("HKLM\\K", "second", RegValue::sz("2")); }));
  EXPECT_EQ(reg.get_value("HKLM\\K", "second"), RegValue::sz("2"));
}

// A writers' lock that others could open is not used: one of ours with a wide mode is
// replaced by a private one, one of another account fails the write.
TEST(Registry, AWritersLockOthersCouldOpenIsNeverUsed) {
  TempDir dir;
  const auto file = dir / "registry.json";
  const auto lock = dir / "registry.json.lock";
  Registry reg(file);
  write_text(lock, "");
  ::chmod(lock.c_str(), 0666);
  reg.set_value("HKLM\\K", "a", RegValue::sz("1"));
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(reg.get_value("HKLM\\K", "a"), RegValue::sz("1"));

  if (!brimvale::testing::can_act_as_other_account()) return;
  ASSERT_EQ(::chown(lock.c_str(), brimvale::testing::kOtherAccountUid, brimvale::testing::kOtherAccountGid), 0);
  try {
    reg.set_value("HKLM\\K", "a", RegValue::sz("2"));
    ADD_FAILURE() << "wrote under another account's lock";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "write registry " + file.string() + ": lock file " + lock.string() +
                               " belongs to another account (uid 65534); refusing to use it");
  }
  EXPECT_EQ(reg.get_value("HKLM\\K", "a"), RegValue::sz("1"));
}

// What a child of the other account reads of the registry: "token=<value or none>",
// "url=<value or none>", "key=<values of the Install key>", and whether the token's text shows
// in any file of the folder it can open.
std::string read_as_other_account(const std::filesystem::path& file) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string seen;
    if (::setgroups(0, nullptr) != 0 || ::setgid(brimvale::testing::kOtherAccountGid) != 0 ||
        ::setuid(brimvale::testing::kOtherAccountUid) != 0) {
      seen = "could not become the other account";
    } else {
      try {
        const Registry reg(file);
        const auto token = reg.get_value("HKLM\\Software\\Brimvale\\Install", "InstallToken");
        const auto url = reg.get_value("HKLM\\Software\\Brimvale\\Install", "ConductorUrl");
        seen += "token=" + (token && token->text() ? *token->text() : std::string("none"));
        seen += " url=" + (url && url->text() ? *url->text() : std::string("none"));
        seen += " key=";
        const RegKey key = reg.open_key("HKLM\\Software\\Brimvale\\Install");
        for (const auto& [name, value] : key.values()) {
          seen += name + ",";
        }
        for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
          std::ifstream in(e.path());
          const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          if (text.find("tok-") != std::string::npos) seen += " leaked by " + e.path().filename().string();
        }
      } catch (const std::exception& e) {
        seen += std::string(" failed: ") + e.what();
      }
    }
    (void)!::write(out[1], seen.data(), seen.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string seen;
  char buf[512];
  ssize_t n = 0;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) seen.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return seen;
}

// The install token is a secret of the machine's services: every account reads the registry
// (the desk reads its settings from it), but only the writers' account reads the token. Tokens
// written before, into the shared file, move out of it at the next write. No value is lost.
TEST(Registry, SecretValuesAreReadOnlyByTheWritersAccount) {
  if (!brimvale::testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to act as another account";
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const auto file = dir / "registry.json";
  const auto secrets = dir / "registry.json.secrets";
  const Registry reg(file);
  constexpr const char* kInstall = "HKLM\\Software\\Brimvale\\Install";

  struct Case {
    const char* what;
    std::function<void()> write;
    std::string token;
  };
  const Case cases[] = {
      {"written through the registry",
       [&] {
         reg.set_value(kInstall, "InstallToken", RegValue::sz("tok-new"));
         reg.set_value(kInstall, "ConductorUrl", RegValue::sz("https://c.example/"));
       },
       "tok-new"},
      {"left in the shared file by an earlier version, then any write",
       [&] {
         write_text(file, kFixture);
         reg.set_value(kInstall, "InsecureMode", RegValue::sz("1"));
       },
       "tok-1"},
      {"left in the shared file, then read by the file's own account", [&] { write_text(file, kFixture); }, "tok-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file);
    std::filesystem::remove(secrets);
    c.write();
    EXPECT_EQ(reg.get_value(kInstall, "InstallToken"), RegValue::sz(c.token));
    ASSERT_NE(reg.open_key(kInstall).value("installtoken"), nullptr);
    EXPECT_EQ(read_text(file).find("tok-"), std::string::npos) << read_text(file);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(secrets.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    const std::string seen = read_as_other_account(file);
    EXPECT_EQ(seen.rfind("token=none url=https://c.example/ key=", 0), 0u) << seen;
    EXPECT_EQ(seen.find("InstallToken"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("leaked"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("failed"), std::string::npos) << seen;
  }

  // The token's value changes in its own file; deleting it there is the interface's to do.
  reg.set_value(kInstall, "InstallToken", RegValue::sz("tok-2"));
  EXPECT_EQ(reg.get_value(kInstall, "InstallToken"), RegValue::sz("tok-2"));
  EXPECT_TRUE(reg.delete_value(kInstall, "InstallToken"));
  EXPECT_EQ(reg.get_value(kInstall, "InstallToken"), std::nullopt);
  EXPECT_EQ(reg.get_value(kInstall, "Lines"), RegValue::multi_sz({"a", "b"}));
}

// A secrets file that another account could have written is not believed.
TEST(Registry, ASecretsFileOthersControlIsRefused) {
  TempDir dir;
  const auto file = dir / "registry.json";
  const auto secrets = dir / "registry.json.secrets";
  const Registry reg(file);
  reg.set_value("HKLM\\Software\\Brimvale\\Install", "InstallToken", RegValue::sz("tok-1"));
  ASSERT_EQ(::chmod(secrets.c_str(), 0666), 0);
  try {
    reg.get_value("HKLM\\Software\\Brimvale\\Install", "InstallToken");
    ADD_FAILURE() << "read a secrets file others may write";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "read registry " + file.string() + ": secrets file " + secrets.string() +
                               " is writable by other accounts (mode 0666); refusing to use it");
  }
  if (!brimvale::testing::can_act_as_other_account()) return;
  ASSERT_EQ(::chmod(secrets.c_str(), 0600), 0);
  ASSERT_EQ(::chown(secrets.c_str(), brimvale::testing::kOtherAccountUid, brimvale::testing::kOtherAccountGid), 0);
  try {
    reg.get_value("HKLM\\Software\\Brimvale\\Install", "InstallToken");
    ADD_FAILURE() << "read another account's secrets file";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "read registry " + file.string() + ": secrets file " + secrets.string() +
                               " belongs to another account (uid 65534); refusing to use it");
  }
}

TEST(Registry, FileFollowsItsVariable) {
  EXPECT_EQ(Registry::file_from_environment(Environment{}), std::filesystem::path("/etc/brimvale/registry.json"));
  EXPECT_EQ(Registry::file_from_environment(Environment{{kRegistryEnvVar, ""}}),
            std::filesystem::path("/etc/brimvale/registry.json"));
  EXPECT_EQ(Registry::file_from_environment(Environment{{kRegistryEnvVar, "/tmp/r.json"}}),
            std::filesystem::path("/tmp/r.json"));
}

// The in-memory store keeps the file's semantics: case-insensitive names, the first
// spelling kept, copies sharing one store.
TEST(Registry, InMemoryStoreBehavesLikeTheFile) {
  TempDir dir;
  for (const Registry& reg : {Registry::in_memory(), Registry(dir / "registry.json")}) {
    const Registry copy = reg;
    EXPECT_THROW(reg.open_key("HKLM\\K"), Error);
    reg.set_value("HKLM\\K", "Name", RegValue::sz("a"));
    copy.set_value("hklm\\k", "NAME", RegValue::dword(2));
    const RegKey key = reg.open_key("HKLM\\K");
    EXPECT_EQ(key.path(), "HKLM\\K");
    ASSERT_EQ(key.values().size(), 1u);
    EXPECT_EQ(key.values().front().first, "Name");
    EXPECT_EQ(key.values().front().second, RegValue::dword(2));
    EXPECT_TRUE(copy.delete_value("HKLM\\K", "name"));
    EXPECT_FALSE(reg.delete_value("HKLM\\K", "name"));
    EXPECT_TRUE(reg.delete_key("HKLM\\K"));
    EXPECT_EQ(copy.get_value("HKLM\\K", "Name"), std::nullopt);
  }
}

TEST(Registry, SubkeyNamesAreTheNextComponentOnce) {
  const Registry registry = Registry::in_memory();
  registry.set_value("HKLM\\Class", "Top", RegValue::sz("x"));
  registry.set_value("HKLM\\Class\\0000", "DriverDesc", RegValue::sz("a"));
  registry.set_value("HKLM\\Class\\Properties\\Deep", "V", RegValue::sz("b"));
  registry.set_value("hklm\\class\\0001", "DriverDesc", RegValue::sz("c"));
  registry.set_value("HKLM\\Class\\0000\\Settings", "V", RegValue::sz("d"));
  registry.set_value("HKLM\\ClassOther\\0002", "V", RegValue::sz("e"));
  EXPECT_EQ(registry.subkey_names("HKLM\\CLASS"), (std::vector<std::string>{"0000", "Properties", "0001"}));
  // A key that exists only through a deeper one has children; one that does not exist fails.
  EXPECT_EQ(registry.subkey_names("HKLM\\Class\\Properties"), (std::vector<std::string>{"Deep"}));
  EXPECT_TRUE(registry.subkey_names("HKLM\\Class\\0001").empty());
  EXPECT_THROW(registry.subkey_names("HKLM\\Cla"), Error);
}

}  // namespace
}  // namespace brimvale::platform
