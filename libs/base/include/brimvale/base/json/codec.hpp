#pragma once
// Codecs: how each C++ type is read from and written to JSON. A message type's JSON form
// comes from one table (field names, kinds, optionality) that drives both directions:
//
//   struct KeyModifiers { bool shift, ctrl, alt, meta; };
//   template <> struct json::Record<KeyModifiers> {
//     static constexpr std::string_view name = "KeyModifiers";
//     static constexpr auto fields = std::tuple{
//         json::field("shift", &KeyModifiers::shift), json::field("ctrl", &KeyModifiers::ctrl), ...};
//   };
//
// Tagged enums derive from std::variant and describe their variants in json::Enum<E>;
// string enums (C++ enums valued 0..N-1) in json::StringEnum<E>. Readers work over JSON
// text (TextReader) and buffered content (ContentReader) with one set of rules: unknown keys
// are skipped, a repeated key fails at its second occurrence, the first missing required
// field in declaration order is reported, records are accepted as objects or arrays.
// An internally tagged value is read from text in two passes over its text, storing
// nothing between them: its tag is found first, then its body is read with the rules of
// buffered content, so the tag may stand anywhere and unknown keys cost no memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "brimvale/base/json/content.hpp"
#include "brimvale/base/json/content_reader.hpp"
#include "brimvale/base/json/error.hpp"
#include "brimvale/base/json/text_reader.hpp"
#include "brimvale/base/json/writer.hpp"

namespace brimvale::json {

// Primary templates; specialise for your types.
template <class T, class Enable = void>
struct Codec;
template <class T>
struct Record;
template <class E>
struct Enum;
template <class E>
struct StringEnum;

template <class T>
concept HasRecord = requires { Record<T>::fields; };
template <class T>
concept HasEnum = requires { Enum<T>::names; };
template <class T>
concept HasStringEnum = requires { StringEnum<T>::names; };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Lists are never reserved beyond about one mebibyte before their elements are read.
inline constexpr std::size_t kMaxPreallocBytes = 1 << 20;

// ---------------------------------------------------------------- primitives

template <>
struct Codec<bool> {
  template <class R>
  static bool read(R& r) { return r.read_bool(); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

namespace detail {
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}
}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  template <class R>
  static T read(R& r) {
    constexpr auto name = detail::integer_name<T>();
    if constexpr (std::is_unsigned_v<T>) {
      return static_cast<T>(r.read_unsigned(std::numeric_limits<T>::max(), name));
    } else {
      return static_cast<T>(r.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name));
    }
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_unsigned_v<T>) {
      w.u64(v);
    } else {
      w.i64(v);
    }
  }
};

template <>
struct Codec<float> {
  template <class R>
  static float read(R& r) { return r.read_f32(); }
  static void write(Writer& w, float v) { w.f32(v); }
};

template <>
struct Codec<double> {
  template <class R>
  static double read(R& r) { return r.read_f64(); }
  static void write(Writer& w, double v) { w.f64(v); }
};

template <>
struct Codec<std::string> {
  template <class R>
  static std::string read(R& r) { return r.read_string(); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<Content> {
  template <class R>
  static Content read(R& r) { return r.read_content(); }
  static void write(Writer& w, const Content& v) { w.content(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class R>
  static std::optional<T> read(R& r) {
    if (r.read_null()) return std::nullopt;
    return Codec<T>::read(r);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

namespace detail {
template <class T>
struct VecVisitor {
  template <class S>
  std::vector<T> visit_seq(S& seq) const {
    std::vector<T> out;
    out.reserve(std::min(seq.size_hint(), kMaxPreallocBytes / sizeof(T)));
    while (seq.next_element([&](auto& er) { out.push_back(Codec<T>::read(er)); })) {
    }
    return out;
  }
};
}  // namespace detail

template <class T>
struct Codec<std::vector<T>> {
  template <class R>
  static std::vector<T> read(R& r) {
    return r.read_seq(Expect{"a sequence"}, detail::VecVisitor<T>{});
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

namespace detail {
template <std::size_t N>
struct ArrayExpect {
  static inline const std::string text = "an array of length " + std::to_string(N);
};
template <class T, std::size_t N>
struct ArrayVisitor {
  template <class S>
  std::array<T, N> visit_seq(S& seq) const {
    std::array<T, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
      if (!seq.next_element([&](auto& er) { out[i] = Codec<T>::read(er); })) {
        throw JsonError::invalid_length(i, ArrayExpect<N>::text);
      }
    }
    return out;
  }
};
template <class T>
struct MapVisitor {
  template <class M>
  std::map<std::string, T> visit_map(M& m) const {
    std::map<std::string, T> out;
    std::string_view key;
    while (m.next_key(key)) {
      std::string k(key);
      out.insert_or_assign(std::move(k), m.next_value([](auto& vr) { return Codec<T>::read(vr); }));
    }
    return out;
  }
};
}  // namespace detail

// Fixed-length arrays: exactly N elements (keys, access codes).
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  template <class R>
  static std::array<T, N> read(R& r) {
    return r.read_seq(Expect{detail::ArrayExpect<N>::text}, detail::ArrayVisitor<T, N>{});
  }
  static void write(Writer& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  template <class R>
  static std::map<std::string, T> read(R& r) {
    return r.read_map(Expect{"a map"}, detail::MapVisitor<T>{});
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
};

// ---------------------------------------------------------------- record fields

enum FieldFlags : unsigned {
  kDefaulted = 1,    // absent: the member type's default (or the given default function)
  kSkipIfNone = 2,   // written only when the optional holds a value
  kSkipIfFalse = 4,  // written only when true
  kSkipIfEmpty = 8,  // written only when the container is not empty
  kPresent = 16,     // an optional member whose key must be there (null reads as none)
};

// Applies a value adapter to the value inside an optional member.
template <class A>
struct OptionalOf {
  template <class R>
  static auto read(R& r) -> std::optional<typename A::value_type> {
    if (r.read_null()) return std::nullopt;
    return A::read(r);
  }
  static void write(Writer& w, const std::optional<typename A::value_type>& v) {
    if (v) {
      A::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class Owner, class M, class Adapter = Codec<M>>
struct Field {
  using owner_type = Owner;
  using member_type = M;
  using adapter = Adapter;

  std::string_view name;
  M Owner::*member;
  std::string_view alias{};
  unsigned flags = 0;
  M (*default_fn)() = nullptr;

  // Also read from `other` (never written).
  constexpr Field alias_of(std::string_view other) const {
    Field f = *this;
    f.alias = other;
    return f;
  }
  constexpr Field defaulted(M (*fn)() = nullptr) const {
    Field f = *this;
    f.flags |= kDefaulted;
    f.default_fn = fn;
    return f;
  }
  constexpr Field skip_if_none() const { return with_flags(kSkipIfNone); }
  constexpr Field must_be_present() const { return with_flags(kPresent); }
  constexpr Field skip_if_false() const { return with_flags(kSkipIfFalse); }
  constexpr Field skip_if_empty() const { return with_flags(kSkipIfEmpty); }
  // Reads and writes the value through adapter A (for an optional member, A handles the
  // value inside it).
  template <class A>
  constexpr auto with() const {
    if constexpr (IsOptional<M>::value && !std::is_same_v<typename A::value_type, M>) {
      return Field<Owner, M, OptionalOf<A>>{name, member, alias, flags, default_fn};
    } else {
      return Field<Owner, M, A>{name, member, alias, flags, default_fn};
    }
  }

  constexpr bool required() const {
    return !(flags & kDefaulted) && (!IsOptional<M>::value || (flags & kPresent) != 0);
  }
  constexpr bool matches(std::string_view key) const { return key == name || (!alias.empty() && key == alias); }
  bool skipped(const Owner& o) const {
    const M& v = o.*member;
    if constexpr (IsOptional<M>::value) {
      if ((flags & kSkipIfNone) && !v.has_value()) return true;
    }
    if constexpr (std::is_same_v<M, bool>) {
      if ((flags & kSkipIfFalse) && !v) return true;
    }
    if constexpr (requires { v.empty(); }) {
      if ((flags & kSkipIfEmpty) && v.empty()) return true;
    }
    return false;
  }
  void set_default(Owner& o) const { o.*member = default_fn ? default_fn() : M{}; }

 private:
  constexpr Field with_flags(unsigned extra) const {
    Field f = *this;
    f.flags |= extra;
    return f;
  }
};

template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view name, M Owner::*member) {
  return Field<Owner, M>{name, member};
}

namespace detail {

template <class Tuple, class F, std::size_t... I>
constexpr void for_each_indexed(const Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(std::get<I>(t), std::integral_constant<std::size_t, I>{}), ...);
}
template <class Tuple, class F>
constexpr void for_each_indexed(const Tuple& t, F&& f) {
  for_each_indexed(t, std::forward<F>(f), std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Reads one record from a map or sequence access, driven by a fields tuple.
template <class T, class Fields>
struct RecordVisitor {
  const Fields& fields;
  Expect expect;
  static constexpr std::size_t kCount = std::tuple_size_v<Fields>;

  template <class M>
  T visit_map(M& m) const {
    T out{};
    std::array<bool, kCount == 0 ? 1 : kCount> seen{};
    std::string_view key;
    while (m.next_key(key)) {
      bool matched = false;
      for_each_indexed(fields, [&](const auto& f, auto index) {
        if (matched || !f.matches(key)) return;
        matched = true;
        if (seen[index]) throw JsonError::duplicate_field(f.name);
        seen[index] = true;
        m.next_value([&](auto& vr) {
          using A = typename std::remove_cvref_t<decltype(f)>::adapter;
          out.*(f.member) = A::read(vr);
        });
      });
      if (!matched) m.skip_value();
    }
    for_each_indexed(fields, [&](const auto& f, auto index) {
      if (seen[index]) return;
      if (f.required()) throw JsonError::missing_field(f.name);
      f.set_default(out);
    });
    return out;
  }

  template <class S>
  T visit_seq(S& s) const {
    T out{};
    for_each_indexed(fields, [&](const auto& f, auto index) {
      const bool got = s.next_element([&](auto& vr) {
        using A = typename std::remove_cvref_t<decltype(f)>::adapter;
        out.*(f.member) = A::read(vr);
      });
      if (got) return;
      if (f.required()) {
        throw JsonError::invalid_length(index, expect.text() + " with " + std::to_string(kCount) +
                                                   (kCount == 1 ? " element" : " elements"));
      }
      f.set_default(out);
    });
    return out;
  }
};

template <class T, class Fields>
void write_fields(Writer& w, const T& v, const Fields& fields) {
  for_each_indexed(fields, [&](const auto& f, auto) {
    if (f.skipped(v)) return;
    using A = typename std::remove_cvref_t<decltype(f)>::adapter;
    w.key(f.name);
    A::write(w, v.*(f.member));
  });
}

}  // namespace detail

// Reads a record whose fields are given by `fields`, with `expect` naming it in errors.
template <class T, class R, class Fields>
T read_record(R& r, const Fields& fields, const Expect& expect) {
  return r.read_struct(expect, detail::RecordVisitor<T, Fields>{fields, expect});
}

template <class T>
  requires HasRecord<T>
struct Codec<T> {
  template <class R>
  static T read(R& r) {
    return read_record<T>(r, Record<T>::fields, Expect{"struct ", Record<T>::name});
  }
  static void write(Writer& w, const T& v) {
    w.begin_object();
    detail::write_fields(w, v, Record<T>::fields);
    w.end_object();
  }
};

// ---------------------------------------------------------------- string enums

// StringEnum<E>: `static constexpr std::array<std::string_view, N> names` in declaration
// order (E's values are 0..N-1) and `static constexpr int catch_all` (-1 when none).
template <class E>
  requires HasStringEnum<E>
struct Codec<E> {
  template <class R>
  static E read(R& r) {
    constexpr auto& names = StringEnum<E>::names;
    return r.read_external(names.data(), names.size(), StringEnum<E>::catch_all, [](std::size_t index, auto* value) {
      if (value) value->read_unit();
      return static_cast<E>(index);
    });
  }
  static void write(Writer& w, E v) { w.string(StringEnum<E>::names[static_cast<std::size_t>(v)]); }
};

template <class E>
  requires HasStringEnum<E>
constexpr std::string_view enum_name(E v) {
  return StringEnum<E>::names[static_cast<std::size_t>(v)];
}

// ---------------------------------------------------------------- tagged enums

enum class TagStyle {
  Internal,  // {"kind":"tag", fields...}; the tag key is Enum<E>::tag_key
  External,  // "Name" for a variant without fields, {"Name":{fields...}} otherwise
};

namespace detail {
// The body of a variant without fields: in the object form every other key is dropped; in
// the array form nothing may follow the tag (the sequence reader refuses leftovers).
template <class Alt>
struct UnitBodyVisitor {
  template <class M>
  Alt visit_map(M& m) const {
    std::string_view key;
    while (m.next_key(key)) m.skip_value();
    return Alt{};
  }
  template <class S>
  Alt visit_seq(S&) const {
    return Alt{};
  }
};
}  // namespace detail

// How one variant's body is read and written. The default covers struct variants (a
// Record) and variants without fields; specialise it for anything else.
template <class Alt>
struct VariantBody {
  static constexpr bool unit = !HasRecord<Alt>;

  template <class R>
  static Alt read(R& r, const Expect& expect) {
    if constexpr (unit) {
      return r.read_struct(expect, detail::UnitBodyVisitor<Alt>{});
    } else {
      return read_record<Alt>(r, Record<Alt>::fields, expect);
    }
  }
  // The fields, into an object the caller has opened.
  static void write_fields(Writer& w, const Alt& v) {
    if constexpr (!unit) detail::write_fields(w, v, Record<Alt>::fields);
  }
};

// The declared name of a variant or string-enum value whose tag is written in snake_case or
// lower case: each word capitalised, underscores removed ("set_quality" -> "SetQuality").
// CamelCase tags come back unchanged. Error expectations and diagnostic forms use it.
inline std::string declared_variant_name(std::string_view tag) {
  std::string out;
  out.reserve(tag.size());
  bool word_start = true;
  for (char c : tag) {
    if (c == '_') {
      word_start = true;
      continue;
    }
    out += (word_start && c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    word_start = false;
  }
  return out;
}

namespace detail {

// Declared names of an enum's variants, built once per enum; Traits is Enum<E> or StringEnum<E>.
template <class Traits>
const std::string& declared_name(std::size_t index) {
  static const auto declared = [] {
    std::array<std::string, Traits::names.size()> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = declared_variant_name(Traits::names[i]);
    return out;
  }();
  return declared[index];
}

template <class... A>
std::variant<A...> variant_base(const std::variant<A...>&);
template <class E>
using VariantOf = decltype(variant_base(std::declval<const E&>()));

template <class E, std::size_t I>
using Alternative = std::variant_alternative_t<I, VariantOf<E>>;

template <class E>
constexpr std::size_t kVariantCount = std::variant_size_v<VariantOf<E>>;

template <class E>
int catch_all_of() {
  if constexpr (requires { Enum<E>::catch_all; }) {
    return Enum<E>::catch_all;
  } else {
    return -1;
  }
}

// `Body` is a ContentReader over the buffered other keys, or a TaggedTextBody.
template <class E, class Body, std::size_t I>
E read_variant_body(Body& body) {
  using Alt = Alternative<E, I>;
  return E{std::in_place_index<I>,
           VariantBody<Alt>::read(body, Expect{"struct variant ", Enum<E>::name, "::", declared_name<Enum<E>>(I)})};
}

template <class E, class Body, std::size_t... I>
E read_variant_by_index(std::size_t index, Body& body, std::index_sequence<I...>) {
  using Fn = E (*)(Body&);
  static constexpr Fn table[] = {&read_variant_body<E, Body, I>...};
  return table[index](body);
}

template <class E, class R, std::size_t I>
E read_external_variant(R* value) {
  using Alt = Alternative<E, I>;
  if constexpr (VariantBody<Alt>::unit) {
    if (value) value->read_unit();
    return E{std::in_place_index<I>};
  } else {
    if (!value) throw JsonError::invalid_type(Unexpected::unit_variant(), "struct variant");
    return E{std::in_place_index<I>,
             VariantBody<Alt>::read(*value, Expect{"struct variant ", Enum<E>::name, "::",
                                                     declared_name<Enum<E>>(I)})};
  }
}

template <class E, class R, std::size_t... I>
E read_external_by_index(std::size_t index, R* value, std::index_sequence<I...>) {
  using Fn = E (*)(R*);
  static constexpr Fn table[] = {&read_external_variant<E, R, I>...};
  return table[index](value);
}

// The tag and the other keys of an internally tagged value.
struct Tagged {
  std::size_t index;
  Content rest;
};

template <class E>
struct TagVisitor {
  template <class M>
  Tagged visit_map(M& m) const {
    constexpr auto& names = Enum<E>::names;
    std::optional<std::size_t> tag;
    Content::Map rest;
    std::string_view key;
    while (m.next_key(key)) {
      if (key == Enum<E>::tag_key) {
        if (tag) throw JsonError::duplicate_field(Enum<E>::tag_key);
        tag = m.next_value(
            [](auto& vr) { return vr.read_identifier(names.data(), names.size(), catch_all_of<E>()); });
      } else {
        std::string k(key);
        rest.emplace_back(std::move(k), m.next_value([](auto& vr) { return vr.read_content(); }));
      }
    }
    if (!tag) throw JsonError::missing_field(Enum<E>::tag_key);
    return Tagged{*tag, Content{std::move(rest)}};
  }

  template <class S>
  Tagged visit_seq(S& s) const {
    constexpr auto& names = Enum<E>::names;
    std::size_t index = 0;
    if (!s.next_element(
            [&](auto& vr) { index = vr.read_identifier(names.data(), names.size(), catch_all_of<E>()); })) {
      throw JsonError::missing_field(Enum<E>::tag_key);
    }
    Content::Seq rest;
    while (s.next_element([&](auto& vr) { rest.push_back(vr.read_content()); })) {
    }
    return Tagged{index, Content{std::move(rest)}};
  }
};

// The first step of reading an internally tagged value from text: checks every key and
// value and finds the tag, storing nothing else.
template <class E>
struct TagScanVisitor {
  template <class M>
  std::size_t visit_map(M& m) const {
    constexpr auto& names = Enum<E>::names;
    std::optional<std::size_t> tag;
    std::string_view key;
    while (m.next_key(key)) {
      if (key == Enum<E>::tag_key) {
        if (tag) throw JsonError::duplicate_field(Enum<E>::tag_key);
        tag = m.next_value(
            [](auto& vr) { return vr.read_identifier(names.data(), names.size(), catch_all_of<E>()); });
      } else {
        m.skip_value();
      }
    }
    if (!tag) throw JsonError::missing_field(Enum<E>::tag_key);
    return *tag;
  }

  template <class S>
  std::size_t visit_seq(S& s) const {
    constexpr auto& names = Enum<E>::names;
    std::size_t index = 0;
    if (!s.next_element(
            [&](auto& vr) { index = vr.read_identifier(names.data(), names.size(), catch_all_of<E>()); })) {
      throw JsonError::missing_field(Enum<E>::tag_key);
    }
    while (s.next_element([](auto& vr) { vr.skip_value(); })) {
    }
    return index;
  }
};

// The second step: the value without its tag, handed to a variant's body reader as
// buffered content would be.
struct TaggedTextBody {
  TextReader& r;
  std::string_view tag_key;

  template <class V>
  auto read_struct(const Expect&, V&& visitor) {
    return r.read_tagged_rest(tag_key, visitor);
  }
};

}  // namespace detail

// Enum<E> (E derives from std::variant<A...>): `name`, `style`, `tag_key` (internal style),
// `names` (one tag per alternative, in order) and optionally `catch_all` (the index of the
// variant that takes every unknown tag).
template <class E>
  requires HasEnum<E>
struct Codec<E> {
  static constexpr auto kIndices = std::make_index_sequence<detail::kVariantCount<E>>{};
  static_assert(Enum<E>::names.size() == detail::kVariantCount<E>, "one tag per alternative");

  template <class R>
  static E read(R& r) {
    if constexpr (Enum<E>::style == TagStyle::Internal && std::is_same_v<R, TextReader>) {
      return r.read_tagged(Expect{"internally tagged enum ", Enum<E>::name}, detail::TagScanVisitor<E>{},
                           [](std::size_t index, TextReader& tr) {
                             detail::TaggedTextBody body{tr, Enum<E>::tag_key};
                             return detail::read_variant_by_index<E>(index, body, kIndices);
                           });
    } else if constexpr (Enum<E>::style == TagStyle::Internal) {
      detail::Tagged tagged =
          r.read_any_tagged(Expect{"internally tagged enum ", Enum<E>::name}, detail::TagVisitor<E>{});
      ContentReader body(tagged.rest);
      return detail::read_variant_by_index<E>(tagged.index, body, kIndices);
    } else {
      constexpr auto& names = Enum<E>::names;
      return r.read_external(names.data(), names.size(), detail::catch_all_of<E>(),
                             [](std::size_t index, auto* value) {
                               using R2 = std::remove_pointer_t<decltype(value)>;
                               return detail::read_external_by_index<E, R2>(index, value, kIndices);
                             });
    }
  }

  static void write(Writer& w, const E& v) {
    const std::string_view tag = Enum<E>::names[v.index()];
    std::visit(
        [&](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          if constexpr (Enum<E>::style == TagStyle::Internal) {
            w.begin_object();
            w.key(Enum<E>::tag_key);
            w.string(tag);
            VariantBody<Alt>::write_fields(w, alt);
            w.end_object();
          } else if constexpr (VariantBody<Alt>::unit) {
            w.string(tag);
          } else {
            w.begin_object();
            w.key(tag);
            w.begin_object();
            VariantBody<Alt>::write_fields(w, alt);
            w.end_object();
            w.end_object();
          }
        },
        static_cast<const detail::VariantOf<E>&>(v));
  }
};

// ---------------------------------------------------------------- entry points

// Decodes one JSON document; blanks may follow it, anything else fails.
template <class T>
T from_json(std::string_view text) {
  TextReader r(text);
  T value = Codec<T>::read(r);
  r.end();
  return value;
}

template <class T>
T from_content(const Content& content) {
  ContentReader r(content);
  return Codec<T>::read(r);
}

// Compact JSON, keys in declaration order.
template <class T>
void append_json(std::string& out, const T& value) {
  Writer w(out);
  Codec<T>::write(w, value);
}

template <class T>
std::string to_json(const T& value) {
  std::string out;
  append_json(out, value);
  return out;
}

// Indented with two spaces, for files people read.
template <class T>
std::string to_json_pretty(const T& value) {
  std::string out;
  Writer w(out, true);
  Codec<T>::write(w, value);
  return out;
}

}  // namespace brimvale::json
