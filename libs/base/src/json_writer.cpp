#include <array>
#include <charconv>
#include <cmath>

#include "brimvale/base/json/content.hpp"
#include "brimvale/base/json/writer.hpp"
#include "brimvale/base/text_forms.hpp"

namespace brimvale::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: unchanged; otherwise the letter of a short escape, or 'u' for \u00XX.
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

void append_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char esc = kEscape[static_cast<unsigned char>(text[i])];
    if (esc == 0) continue;
    out.append(text.data() + run, i - run);
    out += '\\';
    out += esc;
    if (esc == 'u') {
      const auto b = static_cast<unsigned char>(text[i]);
      out += "00";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  if (is_valid_utf8(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, to_valid_utf8(text));
  }
  out += '"';
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (stack_.back()) out_ += ',';
  stack_.back() = 1;
  if (pretty_) newline_indent();
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::u64(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::f32(float v) {
  before_value();
  if (!std::isfinite(v)) {
    out_ += "null";
  } else {
    append_float_wire(out_, v);
  }
}

void Writer::f64(double v) {
  before_value();
  if (!std::isfinite(v)) {
    out_ += "null";
  } else {
    append_float_wire(out_, v);
  }
}

void Writer::string(std::string_view v) {
  before_value();
  append_json_string(out_, v);
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  stack_ += '\0';
}

void Writer::key(std::string_view k) {
  if (stack_.back()) out_ += ',';
  stack_.back() = 1;
  if (pretty_) newline_indent();
  append_json_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  const bool had_members = stack_.back();
  stack_.pop_back();
  if (pretty_ && had_members) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_ += '\0';
}

void Writer::end_array() {
  const bool had_elements = stack_.back();
  stack_.pop_back();
  if (pretty_ && had_elements) newline_indent();
  out_ += ']';
}

void Writer::content(const Content& v) {
  struct Visit {
    Writer& w;
    void operator()(std::monostate) const { w.null(); }
    void operator()(bool b) const { w.boolean(b); }
    void operator()(std::uint64_t u) const { w.u64(u); }
    void operator()(std::int64_t i) const { w.i64(i); }
    void operator()(double d) const { w.f64(d); }
    void operator()(const std::string& s) const { w.string(s); }
    void operator()(const Content::Seq& seq) const {
      w.begin_array();
      for (const auto& e : seq) w.content(e);
      w.end_array();
    }
    void operator()(const Content::Map& map) const {
      w.begin_object();
      for (const auto& [k, e] : map) {
        w.key(k);
        w.content(e);
      }
      w.end_object();
    }
  };
  std::visit(Visit{*this}, v.value);
}

}  // namespace brimvale::json
