// Modules loaded from the program's own folder: a good one is loaded, shared and unloaded with
// its last handle; a link, another account's file or one that others may write is refused
// before anything of it runs; a missing file or a bad name is a clear error.

#include "brimvale/platform/loadable_module.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/testing/other_account.hpp"

#ifndef BRIMVALE_PROBE_MODULE
#error "BRIMVALE_PROBE_MODULE must name the probe module built beside the tests"
#endif

namespace brimvale::platform {
namespace {

namespace fs = std::filesystem;

fs::path program_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Whether this process maps the file (by its real path).
bool mapped(const fs::path& file) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.ends_with(" " + file.string())) return true;
  }
  return false;
}

int answer_of(const LoadedModule& module) {
  using Answer = int();
  return reinterpret_cast<Answer*>(module.symbol("brimvale_probe_module_answer"))();
}

// Files the tests put beside the program, under names of this process, removed at the end.
class LoadTrustedModule : public ::testing::Test {
 public:
  ~LoadTrustedModule() override {
    std::error_code ec;
    for (const auto& p : placed_) fs::remove(p, ec);
  }
  // A copy of the probe module beside the program, with `mode`.
  std::string place_copy(const std::string& tag, mode_t mode) {
    const auto name = placed_name(tag);
    fs::copy_file(program_folder() / BRIMVALE_PROBE_MODULE, program_folder() / name);
    ::chmod((program_folder() / name).c_str(), mode);
    return name;
  }
  std::string placed_name(const std::string& tag) {
    const auto name = "libprobe-" + tag + "-" + std::to_string(::getpid()) + ".so";
    placed_.push_back(program_folder() / name);
    return name;
  }
  std::vector<fs::path> placed_;
};

TEST_F(LoadTrustedModule, LoadsTheModuleBesideTheProgramAndUnloadsItWithTheLastHandle) {
  const auto name = place_copy("good", 0755);
  const fs::path file = program_folder() / name;
  ASSERT_FALSE(mapped(file));
  std::optional<LoadedModule> first = load_trusted_module(name);
  EXPECT_EQ(first->path(), file);
  EXPECT_EQ(answer_of(*first), 42);
  EXPECT_TRUE(mapped(file));

  // A second load and a copy share the loaded module; it stays until the last of them goes.
  std::optional<LoadedModule> second = load_trusted_module(name);
  std::optional<LoadedModule> copy = *first;
  first.reset();
  second.reset();
  EXPECT_TRUE(mapped(file));
  EXPECT_EQ(answer_of(*copy), 42);
  copy.reset();
  EXPECT_FALSE(mapped(file));

  // Loaded again after that, it is the file as it is now.
  EXPECT_EQ(answer_of(load_trusted_module(name)), 42);
  EXPECT_FALSE(mapped(file));
}

TEST_F(LoadTrustedModule, AFileLessTrustworthyThanTheProgramIsRefusedUnmapped) {
  struct Case {
    std::string what;
    std::function<std::string(LoadTrustedModule&)> place;  // returns the name to load
    std::string refusal;                                     // after "module <path> "
    bool needs_other_account = false;
  };
  const std::vector<Case> cases{
      {"writable by others", [](auto& t) { return t.place_copy("others", 0757); },
       "is writable by other accounts (mode 0757); refusing to load it"},
      {"writable by its group", [](auto& t) { return t.place_copy("group", 0775); },
       "is writable by other accounts (mode 0775); refusing to load it"},
      {"a symbolic link to a good module",
       [](auto& t) {
         const auto good = t.place_copy("target", 0755);
         const auto link = t.placed_name("link");
         fs::create_symlink(program_folder() / good, program_folder() / link);
         return link;
       },
       "is a symbolic link; refusing to load it"},
      {"a folder",
       [](auto& t) {
         const auto name = t.placed_name("folder");
         fs::create_directory(program_folder() / name);
         return name;
       },
       "is not a regular file; refusing to load it"},
      {"another account's",
       [](auto& t) {
         const auto name = t.place_copy("owner", 0755);
         EXPECT_EQ(::chown((program_folder() / name).c_str(), ::brimvale::testing::kOtherAccountUid, ::brimvale::testing::kOtherAccountGid), 0);
         return name;
       },
       "belongs to another account (uid 65534); refusing to load it", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_other_account && !::brimvale::testing::can_act_as_other_account()) continue;
    const auto name = c.place(*this);
    const fs::path file = program_folder() / name;
    try {
      (void)load_trusted_module(name);
      ADD_FAILURE() << "loaded";
    } catch (const ModuleRefused& e) {
      EXPECT_EQ(describe(e), "module " + file.string() + " " + c.refusal);
    }
    EXPECT_FALSE(mapped(fs::canonical(file)));
  }
}

TEST_F(LoadTrustedModule, AMissingModuleOrAnUnloadableFileIsAClearError) {
  const auto missing = placed_name("missing");
  try {
    (void)load_trusted_module(missing);
    ADD_FAILURE() << "loaded";
  } catch (const ModuleRefused&) {
    ADD_FAILURE() << "a missing file is no refusal";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "loading the module " + (program_folder() / missing).string() +
                               ": No such file or directory (os error 2)");
  }

  // A trusted file that is no shared library: the loader's complaint, and nothing loaded.
  const auto text = placed_name("text");
  std::ofstream(program_folder() / text) << std::string(4096, 'x');
  ::chmod((program_folder() / text).c_str(), 0644);
  try {
    (void)load_trusted_module(text);
    ADD_FAILURE() << "loaded";
  } catch (const Error& e) {
    const auto chain = error_chain(e);
    ASSERT_EQ(chain.size(), 2u) << describe(e);
    EXPECT_EQ(chain[0], "loading the module " + (program_folder() / text).string());
    EXPECT_EQ(chain[1], "invalid ELF header");
  }

  // A symbol the module does not export.
  const auto good = load_trusted_module(place_copy("symbols", 0755));
  try {
    (void)good.symbol("brimvale_probe_module_question");
    ADD_FAILURE() << "found";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "symbol brimvale_probe_module_question not found in " + good.path().string());
  }
}

TEST(LoadTrustedModuleName, OnlyABareFileNameOfTheProgramsFolderIsTaken) {
  for (const std::string name : {"", ".", "..", "../" BRIMVALE_PROBE_MODULE, "sub/" BRIMVALE_PROBE_MODULE,
                                 "/usr/lib/" BRIMVALE_PROBE_MODULE}) {
    try {
      (void)load_trusted_module(name);
      ADD_FAILURE() << "loaded " << name;
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), "\"" + name + "\" is not a file name of the program's folder");
    }
  }
}

}  // namespace
}  // namespace brimvale::platform
