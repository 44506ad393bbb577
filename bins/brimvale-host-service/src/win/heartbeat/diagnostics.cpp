#include "win/heartbeat/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <system_error>

#include "brimvale/base/error.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/base/json.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/base/utf8.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/folders.hpp"
#include "brimvale/runtime/blocking_pool.hpp"
#include "win/heartbeat/updater_files.hpp"
#include "win/state/state_file.hpp"

namespace asio = boost::asio;

namespace brimvale::host_service::heartbeat {
namespace {

constexpr std::string_view kDiagnosticsLogTarget = "brimvale_host_service::win::heartbeat";
// Deflate at the usual balance of size and speed.
constexpr zip_uint32_t kBundleDeflateLevel = 6;
// The zip format's earliest time, 1980-01-01 00:00:00, as MS-DOS date and time.
constexpr zip_uint16_t kBundleDosDate = 0x0021;
constexpr zip_uint16_t kBundleDosTime = 0;
constexpr std::size_t kBundleInitialBytes = 256 * 1024;

json::Content sorted_keys(json::Content content) {
  if (auto* map = std::get_if<json::Content::Map>(&content.value)) {
    for (auto& member : *map) member.second = sorted_keys(std::move(member.second));
    std::stable_sort(map->begin(), map->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  } else if (auto* seq = std::get_if<json::Content::Seq>(&content.value)) {
    for (auto& element : *seq) element = sorted_keys(std::move(element));
  }
  return content;
}

std::string pretty(const json::Content& content) {
  std::string out;
  json::Writer writer(out, true);
  writer.content(content);
  return out;
}

Error zip_failure(std::string_view step, zip_error_t* error) {
  return Error(fmt::format("zip {}: {}", step, zip_error_strerror(error)));
}

// A zip archive built in memory. Entries keep their bytes here until the archive is closed.
class MemoryZip {
 public:
  MemoryZip() {
    zip_error_init(&error_);
    source_ = zip_source_buffer_create(nullptr, 0, 0, &error_);
    if (source_ == nullptr) throw zip_failure("create buffer", &error_);
    zip_source_keep(source_);  // read back after the archive is closed
    archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error_);
    if (archive_ == nullptr) {
      zip_source_free(source_);
      throw zip_failure("open", &error_);
    }
  }
  MemoryZip(const MemoryZip&) = delete;
  MemoryZip& operator=(const MemoryZip&) = delete;
  ~MemoryZip() {
    if (archive_ != nullptr) zip_discard(archive_);
    zip_source_free(source_);
    zip_error_fini(&error_);
  }

  void add(const std::string& name, std::string bytes) {
    const std::string& kept = contents_.emplace_back(std::move(bytes));
    zip_source_t* data = zip_source_buffer(archive_, kept.data(), kept.size(), 0);
    if (data == nullptr) throw zip_failure("add " + name, zip_get_error(archive_));
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(data);
      throw zip_failure("add " + name, zip_get_error(archive_));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive_, at, ZIP_CM_DEFLATE, kBundleDeflateLevel) != 0 ||
        zip_file_set_dostime(archive_, at, kBundleDosTime, kBundleDosDate, 0) != 0) {
      throw zip_failure("add " + name, zip_get_error(archive_));
    }
  }

  // Writes the central directory and returns the archive's bytes.
  std::string finish() {
    if (zip_close(archive_) != 0) throw zip_failure("finish", zip_get_error(archive_));
    archive_ = nullptr;
    std::string bytes;
    bytes.reserve(kBundleInitialBytes);
    if (zip_source_open(source_) != 0) throw zip_failure("read back", zip_source_error(source_));
    char chunk[64 * 1024];
    for (;;) {
      const zip_int64_t n = zip_source_read(source_, chunk, sizeof chunk);
      if (n < 0) {
        zip_source_close(source_);
        throw zip_failure("read back", zip_source_error(source_));
      }
      if (n == 0) break;
      bytes.append(chunk, static_cast<std::size_t>(n));
    }
    zip_source_close(source_);
    return bytes;
  }

 private:
  zip_error_t error_{};
  zip_source_t* source_ = nullptr;
  zip_t* archive_ = nullptr;
  std::deque<std::string> contents_;
};

// Names in `dir` that start with `prefix` and end with `suffix`, in listing order; none when
// the folder cannot be listed.
std::vector<std::string> matching_names(const std::filesystem::path& dir, std::string_view prefix,
                                        std::string_view suffix) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix)) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

void add_log_tail(MemoryZip& zip, const std::string& entry, const std::filesystem::path& file) {
  if (auto tail = read_log_tail(file)) zip.add(entry, std::move(*tail));
}

// The agents that ran as a session's user keep their log in that account's folder, which the
// account controls: only a real folder, and in it only a file of that account, is taken.
void add_account_agent_logs(MemoryZip& zip, const std::filesystem::path& data_dir) {
  const auto folder = data_dir / platform::kAccountLogsFolderName;
  std::vector<std::string> accounts = matching_names(folder, "", "");
  std::sort(accounts.begin(), accounts.end());
  for (const std::string& account : accounts) {
    struct stat st {};
    if (::lstat((folder / account).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (auto tail = read_log_tail(folder / account / platform::kAgentLogFileName, st.st_uid)) {
      zip.add(std::string(platform::kAccountLogsFolderName) + "/" + account + "/" +
                  std::string(platform::kAgentLogFileName),
              std::move(*tail));
    }
  }
}

// The dispatcher's tail without a line per key pressed: such lines (an older version named
// the key in them) spell out what was typed. A line cut at the start of the tail or left
// unfinished at its end that shows a key is dropped too.
std::string without_key_lines(std::string_view tail) {
  std::string out;
  out.reserve(tail.size());
  while (!tail.empty()) {
    const auto end = tail.find('\n');
    const std::string_view line = tail.substr(0, end == std::string_view::npos ? tail.size() : end + 1);
    tail.remove_prefix(line.size());
    const bool per_key = line.find("key-down") != std::string_view::npos ||
                         line.find("key-up") != std::string_view::npos || line.find("vk=") != std::string_view::npos;
    if (!per_key) out += line;
  }
  return out;
}

void add_dispatcher_log_tail(MemoryZip& zip, const std::string& entry, const std::filesystem::path& file) {
  if (auto tail = read_log_tail(file)) zip.add(entry, without_key_lines(*tail));
}

std::string diagnostics_document(const DiagnosticsSources& sources, const std::string& request_id,
                                 const std::string& source) {
  json::Content::Map doc;
  doc.emplace_back("arch", std::string("x86_64"));
  doc.emplace_back("collected_unix", unix_seconds(sources.clock->system_now()));
  std::optional<std::string> name = sources.read_computer_name ? sources.read_computer_name() : std::nullopt;
  doc.emplace_back("computer_name", name ? json::Content(*name) : json::Content());
  doc.emplace_back("host_version", sources.host_version);
  doc.emplace_back("os", std::string("windows"));
  doc.emplace_back("request_id", request_id);
  doc.emplace_back("source", source);
  return pretty(json::Content(std::move(doc)));
}

// The top-level message of a failure, without its causes.
std::string own_message(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e)) return error->message();
  return e.what();
}

}  // namespace

std::optional<std::string> read_log_tail(const std::filesystem::path& path, std::optional<uid_t> owner) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (owner && st.st_uid != *owner) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t keep = std::min<std::uint64_t>(size, kLogTailBytes);
  std::string bytes;
  bytes.reserve(keep);
  // Read from the cut to the end as it is now: a log that grows meanwhile gives a little more.
  off_t at = static_cast<off_t>(size - keep);
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::pread(fd.get(), chunk, sizeof chunk, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
    at += n;
  }
  return bytes;
}

std::optional<std::string> scrub_state_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!is_valid_utf8(text)) return std::nullopt;
  json::Content state;
  try {
    state = json::from_json<json::Content>(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  state = sorted_keys(std::move(state));
  if (auto* map = std::get_if<json::Content::Map>(&state.value)) {
    for (auto& [key, value] : *map) {
      if (key == "device_credential" || key == "machine_credential" || key == "pairing_password") {
        value = json::Content(std::string(kRedacted));
      }
    }
  }
  return pretty(state);
}

std::string build_diagnostics_bundle(const DiagnosticsSources& sources, const std::string& request_id,
                                     const std::string& source) {
  const std::filesystem::path state_path = StateFile(sources.folders).path();
  const std::filesystem::path data_dir = state_path.parent_path();
  const std::filesystem::path updater_logs = data_dir / "Updater" / "logs";

  MemoryZip zip;
  add_log_tail(zip, "service.log", data_dir / "service.log");
  add_log_tail(zip, "updater/updater.log", updater_logs / "updater.log");
  for (const std::string& name : matching_names(updater_logs, "msi-", ".log")) {
    add_log_tail(zip, "updater/" + name, updater_logs / name);
  }
  for (const std::string& name : matching_names(data_dir, "dispatcher-", ".log")) {
    add_dispatcher_log_tail(zip, name, data_dir / name);
  }
  add_log_tail(zip, std::string(platform::kAgentLogFileName), data_dir / platform::kAgentLogFileName);
  add_account_agent_logs(zip, data_dir);
  zip.add("diagnostics.json", diagnostics_document(sources, request_id, source));
  std::optional<std::string> encoder_report;
  try {
    if (sources.collect_encoder_diagnostics) {
      encoder_report = serialize_encoder_diagnostics(sources.collect_encoder_diagnostics());
    }
  } catch (const std::exception& e) {
    // The bundle goes without it.
    BV_LOG_WARN(kDiagnosticsLogTarget, "diagnostics: encoder diagnostics compute failed", log::error_field("error", e));
  }
  if (encoder_report) zip.add("encoder-diagnostics.json", std::move(*encoder_report));
  std::optional<std::string> state_text;
  try {
    state_text = read_file(state_path);
  } catch (const std::exception&) {
  }
  if (state_text) {
    if (auto scrubbed = scrub_state_json(*state_text)) zip.add("state.scrubbed.json", std::move(*scrubbed));
  }
  return zip.finish();
}

asio::awaitable<void> upload_diagnostics(DiagnosticsUploadArgs args, DiagnosticsSources sources,
                                         runtime::BlockingPool& pool,
                                         conductor_client::ClientOptions client_options) {
  const std::string request_id = args.request_id;
  BV_LOG_INFO(kDiagnosticsLogTarget, "collecting diagnostics bundle for conductor request",
              log::field("request_id", request_id), log::field("source", args.source));
  std::optional<conductor_client::ConductorClient> client;
  try {
    client.emplace(conductor_client::ConductorClient::create(args.conductor_url, pool, client_options));
  } catch (const std::exception& e) {
    BV_LOG_WARN(kDiagnosticsLogTarget, "diagnostics: conductor client build failed",
                log::field("request_id", request_id), log::error_field("error", e));
    co_return;
  }

  std::optional<std::string> bundle;
  std::optional<std::string> report;
  try {
    bundle = co_await pool.run([sources, request_id, source = args.source] {
      return build_diagnostics_bundle(sources, request_id, source);
    });
  } catch (const Error& e) {
    BV_LOG_WARN(kDiagnosticsLogTarget, "diagnostics collection failed; reporting to conductor",
                log::field("request_id", request_id), log::error_field("error", e));
    report = "collection failed: " + own_message(e);
  } catch (const std::exception& e) {
    BV_LOG_WARN(kDiagnosticsLogTarget, "diagnostics collection task panicked", log::field("request_id", request_id),
                log::error_field("error", e));
    report = "collection task panicked";
  }

  if (report) {
    try {
      co_await client->report_diagnostics_error(args.credential, request_id, *report);
    } catch (const conductor_client::ConductorError&) {
      // The conductor asks again if it still wants the bundle.
    }
    co_return;
  }
  const std::size_t size = bundle->size();
  try {
    co_await client->upload_diagnostics_bundle(args.credential, request_id, std::move(*bundle));
    BV_LOG_INFO(kDiagnosticsLogTarget, "diagnostics bundle uploaded", log::field("request_id", request_id),
                log::field("size_bytes", size));
  } catch (const conductor_client::ConductorError& e) {
    BV_LOG_WARN(kDiagnosticsLogTarget, "diagnostics bundle upload failed", log::field("request_id", request_id),
                log::error_field("error", e));
  }
}

}  // namespace brimvale::host_service::heartbeat
