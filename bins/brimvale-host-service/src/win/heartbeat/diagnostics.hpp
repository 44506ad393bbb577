#pragma once
// The diagnostics bundle the conductor asks for: a zip archive, built in memory on the
// blocking pool, of the service's and the updater's log tails, an information document, the
// encoder report and state.json with its secrets replaced, uploaded under the request's id;
// when it cannot be built, the failure is reported to the conductor instead. Nothing is
// written to disk and nothing is retried.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "brimvale/base/json/content.hpp"
#include "brimvale/conductor_client/client.hpp"
#include "brimvale/platform/clock.hpp"
#include "brimvale/platform/folders.hpp"
#include "win/heartbeat/encoder_report.hpp"

namespace brimvale::runtime {
class BlockingPool;
}

namespace brimvale::host_service::heartbeat {

// The most of one log file the bundle carries: its last bytes.
inline constexpr std::size_t kLogTailBytes = 2 * 1024 * 1024;
inline constexpr std::string_view kRedacted = "<redacted>";

// One conductor request for a bundle, as the heartbeat hands it over.
struct DiagnosticsUploadArgs {
  std::string conductor_url;
  std::string credential;  // a secret
  std::string request_id;  // 36-character lower-case UUID text
  std::string source;
};

// What building and uploading a bundle reads.
struct DiagnosticsSources {
  platform::Folders folders;
  const platform::Clock* clock = nullptr;
  std::string host_version;
  std::function<std::optional<std::string>()> read_computer_name;
  // The encoder report; a throw leaves the entry out (logged WARN "diagnostics: encoder
  // diagnostics compute failed").
  std::function<EncoderDiagnostics()> collect_encoder_diagnostics;
};

// The last kLogTailBytes of `path` (the whole file when smaller), raw bytes; nullopt when it
// cannot be opened or read, or is not a regular file (a symbolic link is not followed: the
// bundle leaves the machine, so nothing planted beside the logs may pull other files in), or,
// with `owner`, belongs to another account.
std::optional<std::string> read_log_tail(const std::filesystem::path& path, std::optional<uid_t> owner = std::nullopt);

// state.json's text re-written indented by two spaces, keys in alphabetical order at every
// level, the values of the top-level "device_credential", "machine_credential" and
// "pairing_password" replaced by "<redacted>". A leading byte-order mark is skipped. nullopt
// when the text is not UTF-8 JSON.
std::optional<std::string> scrub_state_json(std::string_view text);

// The archive's bytes. Blocking. Throws Error when the data folder is unknown or the archive
// cannot be built. The dispatchers' log tails go without any line about a key pressed.
std::string build_diagnostics_bundle(const DiagnosticsSources& sources, const std::string& request_id,
                                     const std::string& source);

// Builds the bundle on `pool` and uploads it, or reports why it could not be built. Logs its
// outcome; never throws. `pool` must outlive the call.
boost::asio::awaitable<void> upload_diagnostics(DiagnosticsUploadArgs args, DiagnosticsSources sources,
                                                runtime::BlockingPool& pool,
                                                conductor_client::ClientOptions client_options);

}  // namespace brimvale::host_service::heartbeat
