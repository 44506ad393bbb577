#include "brimvale/conductor_client/records.hpp"

#include <cstdio>

#include "brimvale/base/error.hpp"
#include "brimvale/base/json/error.hpp"

namespace brimvale::conductor_client {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  [[noreturn]] void fail(std::string_view what) const { throw Error("timestamp: " + std::string(what)); }

  // `count` decimal digits naming `part`.
  unsigned digits(std::size_t count, std::string_view part) {
    unsigned v = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (i_ >= s_.size()) fail("unexpected end before the " + std::string(part));
      const char c = s_[i_++];
      if (c < '0' || c > '9') fail("invalid " + std::string(part));
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
  }
  // The literal `c` that opens `part`.
  void literal(char c, std::string_view part) {
    if (i_ >= s_.size()) fail("unexpected end before the " + std::string(part));
    if (s_[i_++] != c) fail("invalid " + std::string(part));
  }
  // Any one character, for the date-time separator.
  void any(std::string_view part) {
    if (i_ >= s_.size()) fail("unexpected end before the " + std::string(part));
    ++i_;
  }
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void skip() { ++i_; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Timestamp Timestamp::parse(std::string_view text) {
  Parser p(text);
  const std::int64_t year = p.digits(4, "year");
  p.literal('-', "month");
  const unsigned month = p.digits(2, "month");
  if (month < 1 || month > 12) p.fail("month out of range");
  p.literal('-', "day");
  const unsigned day = p.digits(2, "day");
  if (day < 1 || day > days_in_month(year, month)) p.fail("day out of range");
  p.any("separator");
  const unsigned hour = p.digits(2, "hour");
  if (hour > 23) p.fail("hour out of range");
  p.literal(':', "minute");
  const unsigned minute = p.digits(2, "minute");
  if (minute > 59) p.fail("minute out of range");
  p.literal(':', "second");
  const unsigned second = p.digits(2, "second");
  if (second > 59) p.fail("second out of range");

  std::uint32_t nanos = 0;
  if (!p.at_end() && p.peek() == '.') {
    p.skip();
    std::size_t count = 0;
    while (!p.at_end() && p.peek() >= '0' && p.peek() <= '9') {
      // Digits past nanoseconds are read and dropped.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(p.peek() - '0');
      ++count;
      p.skip();
    }
    if (count == 0) p.fail(p.at_end() ? "unexpected end before the fraction" : "invalid fraction");
    for (; count < 9; ++count) nanos *= 10;
  }

  std::int32_t offset = 0;
  if (p.at_end()) p.fail("unexpected end before the offset");
  const char sign = p.peek();
  if (sign == 'Z' || sign == 'z') {
    p.skip();
  } else if (sign == '+' || sign == '-') {
    p.skip();
    const unsigned oh = p.digits(2, "offset hour");
    if (oh > 23) p.fail("offset hour out of range");
    p.literal(':', "offset minute");
    const unsigned om = p.digits(2, "offset minute");
    if (om > 59) p.fail("offset minute out of range");
    offset = static_cast<std::int32_t>(oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  } else {
    p.fail("invalid offset");
  }
  if (!p.at_end()) p.fail("trailing characters");

  Timestamp t;
  const std::int64_t local = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  t.unix_seconds = local - offset;
  t.nanoseconds = nanos;
  t.offset_seconds = offset;
  return t;
}

std::string Timestamp::to_string() const {
  const std::int64_t local = unix_seconds + offset_seconds;
  std::int64_t days = local / 86400;
  std::int64_t secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                        static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                        static_cast<long long>(secs % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanoseconds != 0) {
    std::snprintf(buf, sizeof buf, ".%09u", nanoseconds);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    const std::int32_t abs = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
    out += buf;
  }
  return out;
}

std::string error_message_of(std::string_view body) {
  try {
    return json::from_json<ErrEnvelope>(body).error;
  } catch (const json::JsonError&) {
    return std::string(body);
  }
}

}  // namespace brimvale::conductor_client
