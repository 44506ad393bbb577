#include "brimvale/proto/debug_form.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/base/uuid.hpp"
#include "brimvale/proto/tables/debug_form.hpp"
#include "brimvale/proto/tables/input_event.hpp"
#include "brimvale/proto/tables/session_code.hpp"

namespace brimvale::proto {
namespace {

constexpr std::array<std::string_view, 0> kNone{};
// What a viewer types or copies never reaches a log line: key codes and modifier states
// (a key sequence spells the typed text) are hidden, texts, images and file lists show
// their size only.
constexpr std::array<std::string_view, 2> kKeyHidden{"key", "mods"};
constexpr std::array<std::string_view, 1> kTextSize{"text"};
constexpr std::array<std::string_view, 1> kPathsSize{"paths"};
constexpr std::array<std::string_view, 1> kPngSize{"png"};

template <class Alt>
constexpr const auto& size_only_fields() {
  if constexpr (std::is_same_v<Alt, input_event::ClipboardText> || std::is_same_v<Alt, input_event::TypeChar>) {
    return kTextSize;
  } else if constexpr (std::is_same_v<Alt, input_event::SetClipboardFiles>) {
    return kPathsSize;
  } else if constexpr (std::is_same_v<Alt, input_event::ClipboardImage>) {
    return kPngSize;
  } else {
    return kNone;
  }
}

template <class Alt>
constexpr const auto& hidden_fields() {
  if constexpr (std::is_same_v<Alt, input_event::Key>) {
    return kKeyHidden;
  } else {
    return kNone;
  }
}

}  // namespace

void DebugForm<InputEvent>::append(std::string& out, const InputEvent& value) {
  const std::string& name = json::detail::declared_name<json::Enum<InputEvent>>(value.index());
  std::visit(
      [&](const auto& alt) {
        using Alt = std::remove_cvref_t<decltype(alt)>;
        if constexpr (json::HasRecord<Alt>) {
          detail::append_fields(out, name, alt, json::Record<Alt>::fields, size_only_fields<Alt>(),
                                hidden_fields<Alt>());
        } else {
          out += name;
        }
      },
      static_cast<const json::detail::VariantOf<InputEvent>&>(value));
}

void DebugForm<SessionCode>::append(std::string& out, const SessionCode& value) {
  out += "SessionCode(";
  detail::append_list(out, value.chars);
  out += ')';
}

// The plain values, for log lines that show one field.
template void append_debug_form(std::string&, const bool&);
template void append_debug_form(std::string&, const std::uint8_t&);
template void append_debug_form(std::string&, const std::uint16_t&);
template void append_debug_form(std::string&, const std::uint32_t&);
template void append_debug_form(std::string&, const std::uint64_t&);
template void append_debug_form(std::string&, const std::int32_t&);
template void append_debug_form(std::string&, const std::int64_t&);
template void append_debug_form(std::string&, const float&);
template void append_debug_form(std::string&, const double&);
template void append_debug_form(std::string&, const std::string&);
template void append_debug_form(std::string&, const Uuid&);
template void append_debug_form(std::string&, const std::optional<bool>&);
template void append_debug_form(std::string&, const std::optional<std::uint32_t>&);
template void append_debug_form(std::string&, const std::optional<std::uint64_t>&);
template void append_debug_form(std::string&, const std::optional<std::string>&);
template void append_debug_form(std::string&, const std::optional<Uuid>&);
template void append_debug_form(std::string&, const std::vector<std::string>&);

}  // namespace brimvale::proto
