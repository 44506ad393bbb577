#pragma once
// The clipboard tests' world: a private Xvfb, xclip as the local user, the agent's Clipboard
// on that display, its event queue and cells, and helpers to make files and read events.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "brimvale/clipboard_files/clipboard_files.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/clipboard.hpp"
#include "brimvale/proto/agent_event.hpp"
#include "brimvale/runtime/mpsc.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/xclip_user.hpp"
#include "brimvale/testing/xvfb.hpp"
#include "main/shared_state.hpp"

namespace brimvale::capture_agent::testing {

namespace fs = std::filesystem;

class ClipboardWorld : public ::testing::Test {
 protected:
  ClipboardWorld() {
    auto [tx, rx] = runtime::mpsc_channel<proto::AgentEvent>(kAgentEventQueueCapacity);
    events_.emplace(std::move(tx));
    events_rx_.emplace(std::move(rx));
  }

  // Every event queued so far, in order.
  std::vector<proto::AgentEvent> take_events() {
    std::vector<proto::AgentEvent> out;
    for (;;) {
      auto item = events_rx_->try_recv();
      if (auto* event = std::get_if<proto::AgentEvent>(&item)) {
        out.push_back(std::move(*event));
      } else {
        return out;
      }
    }
  }

  fs::path make_file(const std::string& name, const std::string& content) {
    const auto path = dir_.path() / name;
    std::ofstream(path) << content;
    return path;
  }

  void copy_files(const std::vector<fs::path>& paths) {
    std::vector<std::string> texts;
    for (const auto& p : paths) texts.push_back(p.string());
    const auto list = clipboard_files::encode_uri_list(texts);
    user_.copy("text/uri-list", Bytes(list.begin(), list.end()));
  }

  std::size_t count_lines(const log::CaptureLogs& logs, const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  brimvale::testing::TempDir dir_{"bv-agent-clipboard"};
  brimvale::testing::Xvfb server_;
  brimvale::testing::XclipUser user_{server_.name()};
  platform::Clipboard clipboard_{server_.name()};
  std::shared_ptr<AgentCells> cells_ = std::make_shared<AgentCells>();
  std::optional<EventSender> events_;
  std::optional<EventReceiver> events_rx_;
};

inline proto::AgentEvent text_event(std::string text) { return proto::agent_event::ClipboardChanged{std::move(text)}; }

}  // namespace brimvale::capture_agent::testing
