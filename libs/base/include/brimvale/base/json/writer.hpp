#pragma once
// JSON writer: compact by default (the wire form: no whitespace anywhere), or indented
// with two spaces for files people read. Keys are written in the order the caller gives.
// Writing never fails: text that is not valid UTF-8 has each bad byte replaced by U+FFFD,
// and a non-finite float is written as null.

#include <cstdint>
#include <string>
#include <string_view>

namespace brimvale::json {

struct Content;

class Writer {
 public:
  // Appends to `out`, which the caller owns and keeps alive while writing.
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void null();
  void boolean(bool v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f32(float v);
  void f64(double v);
  void string(std::string_view v);
  void content(const Content& v);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  // One entry per open container: 0 when it holds nothing yet, 1 after its first element.
  std::string stack_;
};

// Appends `text` as a JSON string with the wire escapes (\" \\ \b \t \n \f \r, other
// control bytes as \u00XX, everything else unchanged).
void append_json_string(std::string& out, std::string_view text);

}  // namespace brimvale::json
