#pragma once
// Installing one update package: the digest and signature proved again on the bytes that are
// installed, the installation's settings passed on as installer properties, msiexec run under
// the install lock with the progress window shown, the outcome recorded and the cache pruned.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "updater_context.hpp"

namespace brimvale::updater {

inline constexpr std::string_view kInstallerLogTarget = "brimvale_updater::installer";
inline constexpr std::string_view kUnknownVersion = "unknown";
inline constexpr std::string_view kMsiexecProgram = "msiexec";

using InstallerProperties = std::vector<std::pair<std::string, std::string>>;

// The Install values passed on, in order: GF_INSTALL_TOKEN, GF_CONDUCTOR_URL, GF_ORG_ID,
// GF_UPDATER_INSECURE, each when its registry value is a string with a non-blank character
// (passed exactly as stored).
InstallerProperties preserved_install_values(const platform::Registry& registry);

// The msiexec argument list (without the program): every property but the secret ones
// (GF_INSTALL_TOKEN), which go in msiexec_secret_input.
std::vector<std::string> msiexec_arguments(const std::filesystem::path& package, const std::filesystem::path& log,
                                           const InstallerProperties& properties);

// msiexec's standard input: each secret property as NAME=value followed by a NUL byte, in
// order; empty when there is none.
std::string msiexec_secret_input(const InstallerProperties& properties);

// The installer, msiexec in the system folder: found there alone, whatever PATH holds.
std::filesystem::path msiexec_program(const platform::Folders& folders);

struct SpawnFailure {
  std::string reason;
};
// msiexec's exit code, or why it could not be started.
using MsiexecOutcome = std::variant<std::int32_t, SpawnFailure>;

// Runs `program` (msiexec_program) through `runner` under the install lock, the secret
// properties on its standard input, and waits for it; a program that cannot be started is a
// SpawnFailure naming it ("{program}: No such file or directory"), and so is one that another
// account could replace (its folder or itself writable by others or another account's). A lock that cannot be had within `lock_wait` is logged ("couldn't
// acquire install lock; proceeding with install anyway") and the install proceeds. Blocks:
// run it on the blocking pool.
MsiexecOutcome run_msiexec_locked(platform::CommandRunner& runner, const std::filesystem::path& run_dir,
                                  const std::filesystem::path& program, std::chrono::milliseconds lock_wait,
                                  const std::filesystem::path& package, const std::filesystem::path& log,
                                  const InstallerProperties& properties);

// Records a successful install of `version` (the versions before it as previous), then prunes
// the cache. `declared_version` is what the signed package declares: used when `version` is
// "unknown" (else current_version is left as it is). Throws save_state's error.
void record_install(const UpdaterContext& context, std::string_view version, bool reboot_pending,
                    const std::optional<std::string>& declared_version);

// Installs the package. `version` is the announced one ("unknown" from the command line):
// the signed package.json must declare exactly it, and the signed value names the cache copy
// and is recorded. Throws Error "verify {path}" (caused by "read {}", the digest re-check, the
// signature check, "the signed package declares no version" or "the signed package is
// version {}, not the announced {}"), the updater folder's error, "run msiexec" (caused by
// "spawn msiexec"), "join msiexec task", "msiexec exited with code {} (see {})", or
// record_install's error.
boost::asio::awaitable<void> run_installer(const UpdaterContext& context, std::filesystem::path package,
                                           std::string version, std::string expected_sha256);

}  // namespace brimvale::updater
