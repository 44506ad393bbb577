#pragma once
// How diagnostic forms are built from the JSON tables (see debug_form.hpp for the forms).
// Proto sources include this to compile the forms of their messages once; a library with
// its own tables includes it in the source that forms its records.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "brimvale/base/json/codec.hpp"
#include "brimvale/base/text_forms.hpp"
#include "brimvale/base/uuid.hpp"
#include "brimvale/proto/debug_form.hpp"

namespace brimvale::proto {

namespace detail {

template <class T>
concept HasCustomDebug = requires(std::string& out, const T& v) { DebugForm<T>::append(out, v); };

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <class>
inline constexpr bool kAlwaysFalse = false;

template <class M>
void append_size_only(std::string& out, const M& v) {
  if constexpr (json::IsOptional<M>::value) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      append_size_only(out, *v);
      out += ')';
    }
  } else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::vector<std::uint8_t>>) {
    out += '<';
    out += std::to_string(v.size());
    out += " bytes>";
  } else if constexpr (IsVector<M>::value) {
    out += '<';
    out += std::to_string(v.size());
    out += " items>";
  } else {
    out += "<hidden>";
  }
}

template <class M>
void append_hidden(std::string& out, const M& v) {
  if constexpr (json::IsOptional<M>::value) {
    out += v ? "Some(<hidden>)" : "None";
  } else {
    out += "<hidden>";
  }
}

template <std::size_t N>
bool is_masked(std::string_view name, const std::array<std::string_view, N>& masked) {
  for (auto m : masked) {
    if (m == name) return true;
  }
  return false;
}

// "Name { a: 1, b: 2 }", or "Name" when there are no fields.
template <class T, class Fields, std::size_t N, std::size_t S>
void append_fields(std::string& out, std::string_view name, const T& v, const Fields& fields,
                   const std::array<std::string_view, N>& size_only, const std::array<std::string_view, S>& secret) {
  out += name;
  if constexpr (std::tuple_size_v<Fields> != 0) {
    out += " { ";
    json::detail::for_each_indexed(fields, [&](const auto& f, auto index) {
      if constexpr (decltype(index)::value != 0) out += ", ";
      out += f.name;
      out += ": ";
      if (is_masked(f.name, secret)) {
        append_hidden(out, v.*(f.member));
      } else if (is_masked(f.name, size_only)) {
        append_size_only(out, v.*(f.member));
      } else {
        append_debug_form(out, v.*(f.member));
      }
    });
    out += " }";
  }
}

template <class T>
void append_record(std::string& out, std::string_view name, const T& v) {
  append_fields(out, name, v, json::Record<T>::fields, DebugSizeOnly<T>::fields, DebugSecret<T>::fields);
}

template <class E>
void append_variant(std::string& out, const E& v) {
  const std::string& name = json::detail::declared_name<json::Enum<E>>(v.index());
  std::visit(
      [&](const auto& alt) {
        using Alt = std::remove_cvref_t<decltype(alt)>;
        static_assert(!kNoDebugForm<Alt>, "this variant carries secrets and has no diagnostic form");
        if constexpr (json::HasRecord<Alt>) {
          append_record(out, name, alt);
        } else if constexpr (json::VariantBody<Alt>::unit) {
          out += name;
        } else {
          // A variant with one unnamed value: Name(value).
          out += name;
          out += '(';
          append_debug_form(out, alt);
          out += ')';
        }
      },
      static_cast<const json::detail::VariantOf<E>&>(v));
}

template <class Seq>
void append_list(std::string& out, const Seq& seq) {
  out += '[';
  bool first = true;
  for (const auto& e : seq) {
    if (!first) out += ", ";
    first = false;
    append_debug_form(out, e);
  }
  out += ']';
}

}  // namespace detail

// The definition of the template declared in debug_form.hpp.
template <class T>
void append_debug_form(std::string& out, const T& value) {
  static_assert(!kNoDebugForm<T>, "this type carries secrets and has no diagnostic form");
  if constexpr (detail::HasCustomDebug<T>) {
    DebugForm<T>::append(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      out += std::to_string(static_cast<long long>(value));
    } else {
      out += std::to_string(static_cast<unsigned long long>(value));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    out += format_float_debug(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_debug_quoted(out, value);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    out += value.to_string();
  } else if constexpr (json::IsOptional<T>::value) {
    if (!value) {
      out += "None";
    } else {
      out += "Some(";
      append_debug_form(out, *value);
      out += ')';
    }
  } else if constexpr (detail::IsVector<T>::value || detail::IsStdArray<T>::value) {
    detail::append_list(out, value);
  } else if constexpr (detail::IsStringMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) out += ", ";
      first = false;
      append_debug_quoted(out, k);
      out += ": ";
      append_debug_form(out, v);
    }
    out += '}';
  } else if constexpr (std::is_same_v<T, json::Content>) {
    out += json::to_json(value);
  } else if constexpr (json::HasRecord<T>) {
    detail::append_record(out, json::Record<T>::name, value);
  } else if constexpr (json::HasEnum<T>) {
    detail::append_variant(out, value);
  } else if constexpr (json::HasStringEnum<T>) {
    out += json::detail::declared_name<json::StringEnum<T>>(static_cast<std::size_t>(value));
  } else {
    static_assert(detail::kAlwaysFalse<T>, "no diagnostic form for this type");
  }
}

}  // namespace brimvale::proto
