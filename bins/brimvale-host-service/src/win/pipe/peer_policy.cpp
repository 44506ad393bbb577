#include "win/pipe/peer_policy.hpp"

#include <charconv>
#include <fstream>
#include <string>
#include <string_view>

#include "brimvale/platform/process_launcher.hpp"
#include "brimvale/platform/sessions.hpp"

namespace brimvale::host_service::win::pipe {
namespace {

constexpr std::uint32_t kRootUid = 0;

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

StartedProcesses::StartedProcesses(StartTimeOf start_time_of) : start_time_of_(std::move(start_time_of)) {}

std::optional<std::uint64_t> StartedProcesses::proc_start_time(std::int32_t pid) {
  return platform::process_start_time(static_cast<pid_t>(pid));
}

void StartedProcesses::add(std::map<std::int32_t, Record>& records, std::int32_t pid, std::uint32_t session,
                           bool marks_supervisor) {
  const auto started = start_time_of_(pid);
  std::lock_guard lock(mutex_);
  Record& record = records[pid];
  record = Record{session, started, record.count + 1};
  if (marks_supervisor) supervisor_present_ = true;
}

void StartedProcesses::remove(std::map<std::int32_t, Record>& records, std::int32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = records.find(pid);
  if (it != records.end() && --it->second.count <= 0) records.erase(it);
}

std::optional<std::uint32_t> StartedProcesses::session_of(const std::map<std::int32_t, Record>& records,
                                                          std::int32_t pid) const {
  // Read before the lock: /proc is not read while other callers wait.
  const auto started = start_time_of_(pid);
  std::lock_guard lock(mutex_);
  const auto it = records.find(pid);
  if (it == records.end() || !it->second.started) return std::nullopt;
  // Another process that got the id of a recorded one started at another moment.
  if (started != it->second.started) return std::nullopt;
  return it->second.session;
}

void StartedProcesses::add_desk_app(std::int32_t pid, std::uint32_t session) { add(desk_apps_, pid, session, false); }

void StartedProcesses::remove_desk_app(std::int32_t pid) { remove(desk_apps_, pid); }

bool StartedProcesses::is_desk_app(std::int32_t pid) const { return desk_app_session(pid).has_value(); }

std::optional<std::uint32_t> StartedProcesses::desk_app_session(std::int32_t pid) const {
  return session_of(desk_apps_, pid);
}

void StartedProcesses::add_agent(std::int32_t pid, std::uint32_t session_id) { add(agents_, pid, session_id, true); }

void StartedProcesses::remove_agent(std::int32_t pid) { remove(agents_, pid); }

std::optional<std::uint32_t> StartedProcesses::agent_session(std::int32_t pid) const {
  return session_of(agents_, pid);
}

bool StartedProcesses::supervisor_present() const {
  std::lock_guard lock(mutex_);
  return supervisor_present_;
}

void StartedProcesses::set_supervisor_present() {
  std::lock_guard lock(mutex_);
  supervisor_present_ = true;
}

HostPeerPolicy::HostPeerPolicy(std::shared_ptr<StartedProcesses> started, ConsoleUser console_user,
                               SessionOfPeer session_of, SessionUser session_user)
    : started_(std::move(started)),
      console_user_(std::move(console_user)),
      session_of_(std::move(session_of)),
      session_user_(std::move(session_user)) {}

HostPeerPolicy::HostPeerPolicy(std::shared_ptr<StartedProcesses> started)
    : HostPeerPolicy(
          std::move(started), [] { return logind_console_user(); }, logind_session_of_peer,
          [](std::uint32_t session) { return logind_session_user(session); }) {}

bool HostPeerPolicy::root_or_user_of(const PeerCredentials& peer, std::uint32_t session) const {
  if (peer.uid == kRootUid) return true;
  const auto user = session_user_(session);
  return user && *user == peer.uid;
}

bool HostPeerPolicy::ui_peer_allowed(const PeerCredentials& peer) {
  if (peer.uid == kRootUid || started_->is_desk_app(peer.pid)) return true;
  const auto console = console_user_();
  return console && *console == peer.uid;
}

void HostPeerPolicy::admit_installed_desk(std::optional<std::filesystem::path> desk, ProgramOfPeer program_of) {
  if (desk) {
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(*desk, ec);
    if (!ec) desk = std::move(resolved);
  }
  installed_desk_ = std::move(desk);
  program_of_ = std::move(program_of);
}

bool HostPeerPolicy::ui_peer_privileged(const PeerCredentials& peer) {
  if (peer.uid == kRootUid || started_->is_desk_app(peer.pid)) return true;
  if (!installed_desk_ || !program_of_) return false;
  const auto console = console_user_();
  if (!console || *console != peer.uid) return false;
  const auto program = program_of_(peer);
  return program && *program == *installed_desk_;
}

bool HostPeerPolicy::agent_peer_allowed(const PeerCredentials& peer) {
  if (started_->agent_session(peer.pid)) return true;
  if (started_->supervisor_present()) return false;
  if (peer.uid == kRootUid) return true;
  const auto session = session_of_(peer);
  return session && root_or_user_of(peer, *session);
}

std::optional<PipePeerPolicy::AgentAdmission> HostPeerPolicy::admit_agent(const PeerCredentials& peer,
                                                                          std::uint32_t claimed_session) {
  std::optional<std::uint32_t> session = started_->agent_session(peer.pid);
  if (!session) {
    if (started_->supervisor_present()) return std::nullopt;
    session = session_of_(peer);
    if (!session) {
      // Root is trusted with the session it names; nobody else without a session.
      if (peer.uid != kRootUid) return std::nullopt;
      session = claimed_session;
    }
    if (*session != claimed_session || !root_or_user_of(peer, *session)) return std::nullopt;
  }
  {
    std::lock_guard lock(admitted_->mutex);
    ++admitted_->open[peer.pid];
  }
  std::shared_ptr<void> token(nullptr, [admitted = admitted_, pid = peer.pid](void*) {
    std::lock_guard lock(admitted->mutex);
    auto it = admitted->open.find(pid);
    if (it != admitted->open.end() && --it->second <= 0) admitted->open.erase(it);
  });
  return AgentAdmission{*session, std::move(token)};
}

bool HostPeerPolicy::audio_peer_allowed(const PeerCredentials& peer) {
  if (started_->agent_session(peer.pid)) return true;
  std::lock_guard lock(admitted_->mutex);
  return admitted_->open.contains(peer.pid);
}

std::optional<std::filesystem::path> proc_program_of(const PeerCredentials& peer) {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/" + std::to_string(peer.pid) + "/exe", ec);
  if (ec || program.empty()) return std::nullopt;
  return program;
}

std::optional<std::uint32_t> logind_console_user(const std::filesystem::path& state) {
  std::ifstream in(state / "seats" / "seat0");
  std::string line;
  constexpr std::string_view kKey = "ACTIVE_UID=";
  while (std::getline(in, line)) {
    if (line.starts_with(kKey)) return parse_u32(std::string_view(line).substr(kKey.size()));
  }
  return std::nullopt;
}

std::optional<std::uint32_t> logind_session_user(std::uint32_t session, const std::filesystem::path& state) {
  std::ifstream in(state / "sessions" / platform::logind_session_name(session));
  std::string line;
  constexpr std::string_view kKey = "UID=";
  while (std::getline(in, line)) {
    if (line.starts_with(kKey)) return parse_u32(std::string_view(line).substr(kKey.size()));
  }
  return std::nullopt;
}

std::optional<std::uint32_t> logind_session_of_peer(const PeerCredentials& peer) {
  return platform::session_of_process(static_cast<pid_t>(peer.pid));
}

}  // namespace brimvale::host_service::win::pipe
