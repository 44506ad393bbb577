#pragma once
// One poll iteration of the updater: from "is there a newer version?" to an installed new
// version on probation, or a recorded reason why not. Every outcome is written to state.json,
// where the host service reads the updater's status.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http_client.hpp"
#include "updater_context.hpp"

namespace brimvale::updater {

inline constexpr std::string_view kServiceMainLogTarget = "brimvale_updater::service_main";
// The version assumed installed when state.json records none: the updater's own.
inline constexpr std::string_view kUpdaterVersion = "0.7.7";
inline constexpr std::uint32_t kSupportedManifestSchema = 1;

// Asks the logged-on user whether to install `version` now: true for yes, false for no,
// nullopt when the question could not be asked. Blocks until answered (run on the pool).
using ConsentPrompt = std::function<std::optional<bool>(std::string_view version)>;

struct PipelineEnv {
  const UpdaterContext* context = nullptr;
  const HttpClient* client = nullptr;
  // nullptr-like (empty): the question cannot be asked.
  ConsentPrompt consent;
};

// The manifest URL of an iteration: a non-blank override as stored, else the registry's
// ConductorUrl (trimmed, the built-in default when unusable) without trailing "/" followed
// by the manifest path.
std::string pipeline_manifest_url(const std::optional<std::string>& url_override, const platform::Registry& registry);

// The iteration; throws the first error that stopped it (a download's, an installer's, a
// save's).
boost::asio::awaitable<void> run_update_pipeline(const PipelineEnv& env);

// The iteration as the poll loop runs it: never throws; an error is logged ("poll iteration
// failed") and recorded as "failed: {}".
boost::asio::awaitable<void> poll_iteration(const PipelineEnv& env);

}  // namespace brimvale::updater
