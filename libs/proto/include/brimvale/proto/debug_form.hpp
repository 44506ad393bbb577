#pragma once
// Diagnostic text forms: how messages and values appear in log lines and error texts.
// Built mechanically from the same Record / Enum / StringEnum tables as the JSON form:
//
//   record              Name { a: 1, b: "x" }        (a record without fields: Name)
//   enum variant        VariantName { a: 1 }         (without fields: VariantName)
//   string enum value   its declared name            (SetQuality, High, Waiting)
//   optional            None / Some(value)
//   text                "quoted" with backslash escapes
//   float               shortest round-trip form: 1.0, 0.25, 1e16, 1e-5, NaN, inf
//   list, bytes, array  [1, 2, 3]
//   UUID                00112233-4455-6677-8899-aabbccddeeff
//
// Declared variant names are the JSON tags with each snake_case word capitalised.
//
// Safety: messages made to carry passwords or credentials have no form at all (kNoDebugForm:
// a call does not compile); a secret field of another record shows as <hidden> (DebugSecret);
// payloads typed or copied by the user (typed text, key codes, clipboard text, images and
// file lists) show only their size (DebugSizeOnly).
//
// Every function here is pure; any thread may call it. Formatting cannot fail.

#include <array>
#include <string>
#include <string_view>

namespace brimvale::proto {

struct InputEvent;
struct SessionCode;
struct RelayRequest;
struct UiBound;

// A type whose form is not the mechanical one specialises this with
//   static void append(std::string& out, const T& value);
template <class T>
struct DebugForm;

// Types that carry secrets: no log line or error text may show them.
template <class T>
inline constexpr bool kNoDebugForm = false;
// The relay registration carries the pairing password.
template <>
inline constexpr bool kNoDebugForm<RelayRequest> = true;
// The desk app's requests carry pairing passwords, device credentials and install tokens.
template <>
inline constexpr bool kNoDebugForm<UiBound> = true;

// Fields of record (or variant body) T that are shown only by their size: a text or byte
// field as "<N bytes>", a list as "<N items>", anything else as "<hidden>".
template <class T>
struct DebugSizeOnly {
  static constexpr std::array<std::string_view, 0> fields{};
};

// Secret fields of record (or variant body) T (passwords, credentials, tickets): shown as
// "<hidden>" ("Some(<hidden>)" when an optional holds one).
template <class T>
struct DebugSecret {
  static constexpr std::array<std::string_view, 0> fields{};
};

// InputEvent: the variant and sizes only, never typed text, key codes or clipboard content.
template <>
struct DebugForm<InputEvent> {
  static void append(std::string& out, const InputEvent& value);
};

// SessionCode: a record with one unnamed field, "SessionCode([49, 50, ...])".
template <>
struct DebugForm<SessionCode> {
  static void append(std::string& out, const SessionCode& value);
};

// Appends the diagnostic form of `value` to `out`. Compiled once in proto sources for the
// messages and value types of the proto headers and for plain values (bool, integers,
// floats, texts, UUIDs, their optionals, lists of texts); a form of any other type is
// missing at link time. Another library whose records have JSON tables includes
// brimvale/proto/tables/debug_form.hpp where it forms them.
template <class T>
void append_debug_form(std::string& out, const T& value);

template <class T>
std::string debug_form(const T& value) {
  static_assert(!kNoDebugForm<T>, "this type carries secrets and has no diagnostic form");
  std::string out;
  append_debug_form(out, value);
  return out;
}

}  // namespace brimvale::proto

