#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <iostream>

namespace brimvale::update_progress {

ParseOutcome parse_cli(const std::vector<std::string>& args) {
  CLI::App app("Brimvale update dialog helpers (spawned by brimvale-updater)", kProgramName);
  Cli cli;
  std::string body;
  std::string title;
  app.add_option("--version", cli.version,
                 "Version the update is installing. Shown in the dialog body so the user knows what's happening")
      ->option_text("VERSION");
  auto* body_opt = app.add_option(
      "--body", body,
      "Override the default body text. Provided so the dialog can be localised by the caller without rebuilding "
      "this binary")->option_text("BODY");
  auto* title_opt = app.add_option("--title", title, "Override the default title text")->option_text("TITLE");
  app.add_flag("--prompt-yes-no", cli.prompt_yes_no,
               "Switch to consent-prompt mode (B3 part 2): show a Yes/No dialog instead of the informational OK "
               "dialog. Exit code 1 if the user clicked Yes, 0 otherwise (No, X, or process killed). "
               "brimvale-updater wakes on the exit code and flips its `pending_install_approved` flag accordingly");
  // CLI11 wants the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return {std::nullopt, kExitUsage};
  }
  if (body_opt->count() > 0) cli.body = body;
  if (title_opt->count() > 0) cli.title = title;
  return {std::move(cli), 0};
}

std::string title_of(const Cli& cli) { return cli.title ? *cli.title : std::string(kDefaultTitle); }

std::string body_of(const Cli& cli) {
  if (cli.body) return *cli.body;
  if (cli.prompt_yes_no) {
    if (cli.version.empty()) return "A Brimvale update is ready to install.\nInstall now?";
    return fmt::format("Brimvale version {} is ready to install.\nInstall now?", cli.version);
  }
  constexpr const char* kRest =
      "DO NOT reboot or shut down this computer until the update completes.\n"
      "This window will close automatically when the install finishes.";
  if (cli.version.empty()) return fmt::format("Brimvale is installing an update.\n{}", kRest);
  return fmt::format("Brimvale is installing version {}.\n{}", cli.version, kRest);
}

Placement window_placement(int monitor_x, int monitor_y, int monitor_width, int monitor_height) {
  return {monitor_x + (monitor_width - kWindowWidth) / 2, monitor_y + (monitor_height - kWindowHeight) / 3};
}

}  // namespace brimvale::update_progress
