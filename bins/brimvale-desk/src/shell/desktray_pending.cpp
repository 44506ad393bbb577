// TODO(desktray): stand-ins until the tray, single-instance, autostart and runtime-guard
// sources are merged; this file is deleted at that merge. They behave as "not available".

#include "brimvale/base/error.hpp"
#include "shell/autostart.hpp"
#include "shell/single_instance.hpp"
#include "shell/tray.hpp"

namespace brimvale::desk::shell {

RgbaImage tint_connected(const RgbaImage& icon) { return icon; }

struct Tray::Impl {};
std::unique_ptr<Tray> Tray::create(std::string, const RgbaImage&, std::string, TrayHandlers, std::filesystem::path) {
  throw Error("tray not built yet");
}
Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;
void Tray::set_icon(const RgbaImage&) {}
void Tray::set_tooltip(std::string_view) {}

struct SingleInstance::Impl {};
std::unique_ptr<SingleInstance> SingleInstance::acquire(std::string_view, const std::vector<std::string>&,
                                                        const std::string&, OnSecond) {
  throw Error("single instance not built yet");
}
SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

AutostartPaths AutostartPaths::from_environment() { return {}; }
std::optional<std::string> register_autostart(const AutostartPaths&) { return std::string("current_exe: not built yet"); }

}  // namespace brimvale::desk::shell
