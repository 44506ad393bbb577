#include "brimvale/logging/logging.hpp"

#include "brimvale/base/error.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/testing/temp_dir.hpp"


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brimvale::log {
namespace {

using brimvale::testing::TempDir;

namespace fs = std::filesystem;
using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// 2026-01-31T08:15:02.123456789Z
const system_clock::time_point kLineTime =
    system_clock::time_point{std::chrono::seconds(1'769'847'302)} + std::chrono::nanoseconds(123'456'789);

Clock fixed_clock() {
  return [] { return kLineTime; };
}

// ---- filter ----

// The logging variables with only BRIMVALE_LOG, or only NO_COLOR, set.
LogVariables filter_variable(std::optional<std::string> value) { return {.filter = std::move(value), .no_colour = {}}; }
LogVariables no_colour_variable(std::optional<std::string> value) { return {.filter = {}, .no_colour = std::move(value)}; }

TEST(LogFilter, DirectivesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> env;
    Level level;
    std::string target;
    bool passes;
  };
  const Case cases[] = {
      // unset: info
      {std::nullopt, Level::Info, "x", true},
      {std::nullopt, Level::Debug, "x", false},
      {std::nullopt, Level::Error, "a::b", true},
      // one level
      {"debug", Level::Debug, "x", true},
      {"debug", Level::Trace, "x", false},
      {"WARN", Level::Warn, "x", true},
      {"Warn", Level::Info, "x", false},
      {"off", Level::Error, "x", false},
      // a level and a target
      {"warn,a::b=trace", Level::Warn, "x", true},
      {"warn,a::b=trace", Level::Info, "x", false},
      {"warn,a::b=trace", Level::Trace, "a::b", true},
      {"warn,a::b=trace", Level::Trace, "a::b::c", true},
      {"warn,a::b=trace", Level::Info, "a", false},
      {"warn,a::b=trace", Level::Trace, "a::bc", false},
      // the most specific target wins, in whatever order the directives come
      {"a::b=error,a=debug", Level::Debug, "a::x", true},
      {"a::b=error,a=debug", Level::Warn, "a::b::c", false},
      {"a::b=error,a=debug", Level::Error, "a::b::c", true},
      {"a=trace,a=warn", Level::Info, "a", false},
      // without a bare level other targets log nothing
      {"a=debug", Level::Debug, "a", true},
      {"a=debug", Level::Error, "b", false},
      {" info , a = trace ,", Level::Trace, "a::z", true},
      {" info , a = trace ,", Level::Debug, "b", false},
      // unparsable or empty: info
      {"", Level::Info, "x", true},
      {"", Level::Debug, "x", false},
      {"garbage", Level::Info, "x", true},
      {"garbage", Level::Debug, "garbage", false},
      {"debug,a=loud", Level::Debug, "x", false},
      {"debug,a=loud", Level::Info, "x", true},
      {"a::b[span]=debug", Level::Debug, "a::b", false},
      {"=debug", Level::Debug, "x", false},
      {",", Level::Info, "x", true},
  };
  for (const auto& c : cases) {
    const auto filter = Filter::from_variables(filter_variable(c.env));
    EXPECT_EQ(filter.enabled(c.level, c.target), c.passes)
        << "BRIMVALE_LOG=" << c.env.value_or("<unset>") << " level=" << static_cast<int>(c.level)
        << " target=" << c.target;
  }
}

TEST(LogFilter, ParseRefusesWhatDoesNotParseAndKnowsItsMostVerboseLevel) {
  EXPECT_THROW(Filter::parse("loud"), Error);
  EXPECT_FALSE(Filter::try_parse("").has_value());
  EXPECT_EQ(Filter::parse("warn,a::b=trace").most_verbose(), Level::Trace);
  EXPECT_EQ(Filter::parse("error").most_verbose(), Level::Error);
  EXPECT_EQ(Filter::parse("a=off").most_verbose(), Level::Off);
  EXPECT_FALSE(Filter(Level::Trace).enabled(Level::Off, "x"));

  EXPECT_TRUE(Filter::from_variables(filter_variable("nonsense"), "info,gf_capture_agent=debug")
                  .enabled(Level::Debug, "gf_capture_agent"));
}

// ---- line layout ----

TEST(LogLine, LayoutOfEachLevel) {
  CaptureLogs capture(Filter(Level::Trace), fixed_clock());
  BV_LOG_TRACE("t", "m");
  BV_LOG_DEBUG("t", "m");
  BV_LOG_INFO("t", "m");
  BV_LOG_WARN("t", "m");
  BV_LOG_ERROR("t", "m");
  EXPECT_THAT(capture.lines(), ElementsAre("2026-01-31T08:15:02.123456Z TRACE t: m",
                                           "2026-01-31T08:15:02.123456Z DEBUG t: m",
                                           "2026-01-31T08:15:02.123456Z  INFO t: m",
                                           "2026-01-31T08:15:02.123456Z  WARN t: m",
                                           "2026-01-31T08:15:02.123456Z ERROR t: m"));
  EXPECT_EQ(capture.text().back(), '\n');
}

TEST(LogLine, FieldsFollowTheMessageInOrder) {
  CaptureLogs capture(Filter(Level::Info), fixed_clock());
  const int n = 1;
  BV_LOG_INFO("brimvale_host_service::win", "service_main entered", field("headless", true),
              field("args_count", n));
  BV_LOG_INFO("brimvale_host_service::win", "main loop exited", display("result", "Ok(())"));
  BV_LOG_INFO("brimvale_capture_agent", "brimvale-capture-agent starting",
              display("pipe", R"(\\.\pipe\brimvale-host-agent)"));
  BV_LOG_INFO("x", "texts", field("name", "a \"b\"\n"), quoted("s", std::string("ok")),
              field("neg", -42), field("big", std::uint64_t{18446744073709551615u}),
              field("ratio", 0.5), field("off", false));
  BV_LOG_INFO("x", "", field("only", 1));
  BV_LOG_INFO("x", "nothing more");

  const Error err("reading state.json", std::make_exception_ptr(Error("file not found")));
  BV_LOG_WARN("x", "failed", error_field("error", err), display("outer", err.what()));

  EXPECT_THAT(
      capture.lines(),
      ElementsAre(
          "2026-01-31T08:15:02.123456Z  INFO brimvale_host_service::win: service_main entered "
          "headless=true args_count=1",
          "2026-01-31T08:15:02.123456Z  INFO brimvale_host_service::win: main loop exited "
          "result=Ok(())",
          "2026-01-31T08:15:02.123456Z  INFO brimvale_capture_agent: brimvale-capture-agent "
          R"(starting pipe=\\.\pipe\brimvale-host-agent)",
          "2026-01-31T08:15:02.123456Z  INFO x: texts name=\"a \\\"b\\\"\\n\" s=\"ok\" neg=-42 "
          "big=18446744073709551615 ratio=0.5 off=false",
          "2026-01-31T08:15:02.123456Z  INFO x: only=1",
          "2026-01-31T08:15:02.123456Z  INFO x: nothing more",
          "2026-01-31T08:15:02.123456Z  WARN x: failed error=reading state.json: file not found "
          "outer=reading state.json"));
}

TEST(LogLine, TimeIsUtcWithMicrosecondsTruncated) {
  const struct {
    system_clock::time_point time;
    std::string text;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {system_clock::time_point{std::chrono::seconds(951'868'799)} + std::chrono::nanoseconds(999'999'999),
       "2000-02-29T23:59:59.999999Z"},
      {kLineTime, "2026-01-31T08:15:02.123456Z"},
  };
  for (const auto& c : cases) {
    const auto line = format_line({c.time, Level::Info, "t", "m", {}}, false);
    EXPECT_EQ(line, c.text + "  INFO t: m\n");
  }
}

TEST(LogLine, ColouredLayout) {
  const Field fields[] = {field("k", 1)};
  EXPECT_EQ(format_line({kLineTime, Level::Warn, "a::b", "msg", fields}, true),
            "\x1b[2m2026-01-31T08:15:02.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[2ma::b\x1b[0m\x1b[2m:\x1b[0m msg \x1b[3mk\x1b[0m\x1b[2m=\x1b[0m1\n");
}

TEST(LogLine, WithoutTheTarget) {
  const Field fields[] = {field("k", 1)};
  EXPECT_EQ(format_line({kLineTime, Level::Info, "a::b", "msg", fields}, false, false),
            "2026-01-31T08:15:02.123456Z  INFO msg k=1\n");
  EXPECT_EQ(format_line({kLineTime, Level::Warn, "a::b", "msg", fields}, true, false),
            "\x1b[2m2026-01-31T08:15:02.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "msg \x1b[3mk\x1b[0m\x1b[2m=\x1b[0m1\n");
  EXPECT_EQ(format_line({kLineTime, Level::Error, "a::b", "", fields}, false, false),
            "2026-01-31T08:15:02.123456Z ERROR k=1\n");
}

TEST(LogLine, NoColorDecidesTheConsoleColours) {
  const struct {
    std::optional<std::string> no_color;
    bool colour;
  } cases[] = {{std::nullopt, true}, {"", true}, {"1", false}, {"0", false}};
  for (const auto& c : cases) {
    const LogVariables vars = no_colour_variable(c.no_color);
    EXPECT_EQ(use_colour(console_colour(vars)), c.colour) << c.no_color.value_or("<unset>");
    EXPECT_TRUE(use_colour(Colour::Always));
    EXPECT_FALSE(use_colour(Colour::Never));

    CaptureLogs capture(Filter(Level::Info), fixed_clock(), use_colour(console_colour(vars)));
    BV_LOG_INFO("t", "m");
    EXPECT_EQ(capture.text().find('\x1b') != std::string::npos, c.colour);
  }
}

// Outside text (a peer's reply, an error's description) must not start a line of its own or
// steer the terminal that shows the log: every control character of the message and of every
// field value is escaped, whatever kind of field carries it; the error keeps its own text.
TEST(LogLine, ControlCharactersNeverReachTheLineRaw) {
  CaptureLogs capture(Filter(Level::Info), fixed_clock());
  const std::string forged = "400 Bad Request\r\n2026-01-31T08:15:02.123456Z  INFO t: forged";
  BV_LOG_WARN("t", "reply: " + forged, display("body", forged));
  const Error err(std::string("conductor said \x1b[2J\x1b]0;title\x07") + "ok",
                  std::make_exception_ptr(Error(std::string("nul\0tab\tdel\x7f", 12))));
  BV_LOG_WARN("t", "failed", error_field("error", err));
  BV_LOG_WARN("t", "c1 \xc2\x9b" "31m and \xc2\x85 next", display("raw", "bad \x9b byte"),
              field("quoted", "a\nb"));
  EXPECT_THAT(
      capture.lines(),
      ElementsAre(
          "2026-01-31T08:15:02.123456Z  WARN t: reply: 400 Bad Request\\r\\n2026-01-31T08:15:02.123456Z  INFO t: "
          "forged body=400 Bad Request\\r\\n2026-01-31T08:15:02.123456Z  INFO t: forged",
          "2026-01-31T08:15:02.123456Z  WARN t: failed error=conductor said \\u{1b}[2J\\u{1b}]0;title\\u{7}ok: "
          "nul\\0tab\\tdel\\u{7f}",
          "2026-01-31T08:15:02.123456Z  WARN t: c1 \\u{9b}31m and \\u{85} next raw=bad \\x9b byte quoted=\"a\\nb\""));
  // What the caller is given keeps its exact text.
  EXPECT_EQ(describe(err), std::string("conductor said \x1b[2J\x1b]0;title\x07ok: ") + std::string("nul\0tab\tdel\x7f", 12));
}

TEST(LogFields, DebugQuotedText) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {std::string("\n\r\t\0x", 5), R"("\n\r\t\0x")"},
      {"\x1b[31mred", R"("\u{1b}[31mred")"},
      {"\x7f\x01", R"("\u{7f}\u{1}")"},
      {"\xc2\x9b", R"("\u{9b}")"},                   // C1 control
      {"line\xe2\x80\xa8sep", R"("line\u{2028}sep")"},  // line separator
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},              // not UTF-8
      {"cut\xe2\x82", "\"cut\xef\xbf\xbd\xef\xbf\xbd\""},  // truncated sequence
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // encoded surrogate
  };
  for (const auto& [text, quoted_text] : cases) EXPECT_EQ(quote_debug(text), quoted_text) << text;
}

TEST(LogFields, FloatsAsDebugValues) {
  const std::pair<double, std::string> doubles[] = {
      {1.0, "1.0"},       {0.1, "0.1"},          {-1.5, "-1.5"},      {123456.0, "123456.0"},
      {0.0001, "0.0001"}, {0.00001, "1e-5"},     {1e16, "1e16"},      {1.5e300, "1.5e300"},
      {0.0, "0.0"},       {-0.0, "-0.0"},        {1e15, "1000000000000000.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [value, text] : doubles) EXPECT_EQ(field("f", value).value, text) << text;
  EXPECT_EQ(field("f", 0.1f).value, "0.1");
  EXPECT_EQ(field("f", 16777216.0f).value, "16777216.0");
}

// ---- filtering at the call ----

TEST(LogCall, FilteredLinesDoNotEvaluateTheirFields) {
  CaptureLogs capture(Filter::parse("info,chatty=trace"), fixed_clock());
  int evaluated = 0;
  auto counted = [&] { return field("n", ++evaluated); };
  BV_LOG_DEBUG("quiet", "skipped", counted());
  BV_LOG_TRACE("quiet::inner", "skipped", counted());
  EXPECT_EQ(evaluated, 0);
  BV_LOG_TRACE("chatty::inner", "kept", counted());
  EXPECT_EQ(evaluated, 1);
  EXPECT_TRUE(enabled(Level::Trace, "chatty"));
  EXPECT_FALSE(enabled(Level::Debug, "quiet"));
  EXPECT_THAT(capture.lines(), ElementsAre("2026-01-31T08:15:02.123456Z TRACE chatty::inner: kept n=1"));
}

TEST(LogCall, CapturesNestAndLeaveNothingBehind) {
  {
    CaptureLogs outer(Filter(Level::Info), fixed_clock());
    {
      CaptureLogs inner(Filter(Level::Error), fixed_clock());
      BV_LOG_INFO("t", "to nobody");
      BV_LOG_ERROR("t", "to inner");
      EXPECT_THAT(inner.lines(), ElementsAre("2026-01-31T08:15:02.123456Z ERROR t: to inner"));
    }
    BV_LOG_INFO("t", "to outer");
    EXPECT_THAT(outer.lines(), ElementsAre("2026-01-31T08:15:02.123456Z  INFO t: to outer"));
  }
  // Nothing is installed in this test process: with no capture every line is off.
  EXPECT_FALSE(enabled(Level::Error, "t"));
}

TEST(LogCall, TwoThreadsNeverInterleaveALine) {
  CaptureLogs capture{Filter(Level::Info)};
  constexpr int kLines = 2000;
  auto run = [](std::string tag) {
    for (int i = 0; i < kLines; ++i) {
      BV_LOG_INFO("t", tag, field("i", i), display("pad", std::string(50, tag[0])));
    }
  };
  std::thread a(run, "a");
  std::thread b(run, "b");
  a.join();
  b.join();
  std::map<std::string, int> counts;
  for (const auto& line : capture.lines()) {
    const auto msg = line.find(" INFO t: ");
    ASSERT_NE(msg, std::string::npos) << line;
    const std::string tag = line.substr(msg + 9, 1);
    EXPECT_THAT(line, HasSubstr(" pad=" + std::string(50, tag[0]))) << line;
    ++counts[tag];
  }
  EXPECT_EQ(counts["a"], kLines);
  EXPECT_EQ(counts["b"], kLines);
}

// ---- a module's copy relayed to its program ----

// Stands for the program's logging that a module's copy is handed: a filter of its own (Info
// and above of "module") and the lines it was given.
struct ProgramLogging {
  static inline std::vector<std::string> lines;
  static bool enabled(Level level, std::string_view target) noexcept {
    return target == "module" && level >= Level::Info;
  }
  static void emit(Level level, std::string_view target, std::string_view message,
                   std::span<const Field> fields) noexcept {
    std::string line = fmt::format("{} {}: {}", static_cast<int>(level), target, message);
    for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
    lines.push_back(line);
  }
};

TEST(LogRelay, ARelayedCopyHandsItsLinesToTheProgramUntilTheRelayEnds) {
  CaptureLogs own(Filter(Level::Error), fixed_clock());
  relay_to(Relay{&ProgramLogging::enabled, &ProgramLogging::emit});
  {
    // A capture of this copy's own made meanwhile neither takes lines nor narrows the relay.
    CaptureLogs inner(Filter(Level::Error), fixed_clock());
    int evaluated = 0;
    BV_LOG_DEBUG("module", "below the program's filter", field("n", ++evaluated));
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(enabled(Level::Info, "module"));
    EXPECT_FALSE(enabled(Level::Error, "other"));
    BV_LOG_WARN("module", "encoder init failed", field("backend", "h264_nvenc"), field("n", ++evaluated));
    BV_LOG_ERROR("other", "not for the program");
    EXPECT_TRUE(inner.lines().empty());
  }
  relay_to(Relay{});
  BV_LOG_ERROR("other", "own again");
  BV_LOG_WARN("module", "below the own filter");
  EXPECT_THAT(ProgramLogging::lines, ElementsAre("3 module: encoder init failed backend=\"h264_nvenc\" n=1"));
  EXPECT_THAT(own.lines(), ElementsAre("2026-01-31T08:15:02.123456Z ERROR other: own again"));
  EXPECT_FALSE(enabled(Level::Warn, "module"));
}

TEST(LogRelay, ThisCopysOwnLoggingIsWhatAModuleIsHanded) {
  CaptureLogs capture(Filter::parse("off,module=info"), fixed_clock());
  const Relay mine = relay_of_this_copy();
  EXPECT_TRUE(mine.enabled(Level::Info, "module::codec"));
  EXPECT_FALSE(mine.enabled(Level::Debug, "module::codec"));
  EXPECT_FALSE(mine.enabled(Level::Error, "other"));
  const Field fields[] = {field("backend", "libx264")};
  mine.emit(Level::Info, "module::codec", "encoder opened", fields);
  mine.emit(Level::Error, "other", "filtered out", {});
  EXPECT_THAT(capture.lines(),
              ElementsAre("2026-01-31T08:15:02.123456Z  INFO module::codec: encoder opened backend=\"libx264\""));
}

// ---- secrets ----

TEST(LogSecrets, HiddenInTheMessageAndEveryFieldValue) {
  CaptureLogs capture(Filter(Level::Info), fixed_clock());
  const SecretMask token("tok-Secret-42");
  const SecretMask quoted_form("pw\"with\nescapes");
  BV_LOG_WARN("t", "install exchange returned 400: {\"install_token\":\"tok-Secret-42\"}",
              field("error", "echo tok-Secret-42 and tok-Secret-42"), display("shown", "[tok-Secret-42]"),
              field("password", "pw\"with\nescapes"), field("names_kept", "tok-Secret"));
  EXPECT_THAT(capture.lines(),
              ElementsAre("2026-01-31T08:15:02.123456Z  WARN t: install exchange returned 400: "
                          "{\"install_token\":\"<hidden>\"} error=\"echo <hidden> and <hidden>\" "
                          "shown=[<hidden>] password=\"<hidden>\" names_kept=\"tok-Secret\""));
  EXPECT_EQ(hide_secrets("a tok-Secret-42 b"), "a <hidden> b");
}

TEST(LogSecrets, CountedShortValuesIgnoredAndNothingLeftBehind) {
  CaptureLogs capture(Filter(Level::Info), fixed_clock());
  {
    // Too short to register: ordinary text stays whole.
    const SecretMask short_value("abc");
    const SecretMask blanks("  a   ");
    const SecretMask outer("hunter22");
    {
      const SecretMask same("hunter22");
      SecretMask first("hunter22");
      const SecretMask moved(std::move(first));  // a moved-from handle releases nothing
    }
    BV_LOG_INFO("t", "after one of two released: hunter22 abc  a   ");
  }
  BV_LOG_INFO("t", "after both released: hunter22 abc");
  EXPECT_THAT(capture.lines(),
              ElementsAre("2026-01-31T08:15:02.123456Z  INFO t: after one of two released: <hidden> abc  a   ",
                          "2026-01-31T08:15:02.123456Z  INFO t: after both released: hunter22 abc"));
}

TEST(LogSecrets, UrlsLoseTheirUserinfo) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://user:pw@conductor.example/api?x=1", "https://conductor.example/api?x=1"},
      {"https://user@conductor.example", "https://conductor.example"},
      {"https://a@b:p@ss@host:8443/x@y", "https://host:8443/x@y"},
      {"//user:pw@host/x", "//host/x"},
      {"https://conductor.example/path@not-userinfo", "https://conductor.example/path@not-userinfo"},
      {"https://conductor.example?q=a@b", "https://conductor.example?q=a@b"},
      {"not a url user:pw@host", "not a url user:pw@host"},
      {"install exchange POST https://u:p@h/api: refused; retry http://x@127.0.0.1:1 \"ftp://a@b\"",
       "install exchange POST https://h/api: refused; retry http://127.0.0.1:1 \"ftp://b\""},
      {"", ""},
      // A URL that starts inside another's authority loses its credentials too, and so does
      // a password that holds "://" itself.
      {"https://proxy@relay://user:secret@host/x", "https://host/x"},
      {"https://user:pa://ss@host/", "https://host/"},
      {"x https://a@b://c@d/p?q=https://e@f", "x https://d/p?q=https://f"},
      {"//p@q://u:s@h", "//h"},
      // Well-formed URLs with "://" or "@" past their authority stay as they are.
      {"https://h/redirect?u=http://x", "https://h/redirect?u=http://x"},
      {"file:///etc/x", "file:///etc/x"},
      {"https://host:8443/a://b", "https://host:8443/a://b"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(url_for_log(url), shown) << url;
}

// ---- set-up: the process-wide install runs in a child process ----

// A forked child: its temporary paths are the parent's.
class LogSetup : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(LogSetup, FileLoggingCreatesTheFolderAppendsAndKeepsLinesWhole) {
  TempDir tmp;
  const auto folder = tmp.path() / "Brimvale" / "deeper";
  const auto live = folder / "service.log";
  const rolling_log::Limits limits{1'000'000, 30, std::chrono::hours(24)};

  // First run: the missing folder is created.
  EXPECT_EXIT(
      {
        init_file_logging(live, "service", limits, Filter::from_variables({}));
        BV_LOG_INFO("brimvale_host_service::win", "first run");
        BV_LOG_DEBUG("brimvale_host_service::win", "filtered out");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  // Second run appends, with two threads logging at once.
  constexpr int kLines = 1500;
  EXPECT_EXIT(
      {
        const LogVariables vars = filter_variable("warn,brimvale_host_service=debug");
        init_file_logging(live, "service", limits, Filter::from_variables(vars));
        init_console_logging(vars);  // a second install changes nothing
        auto run = [](char tag) {
          for (int i = 0; i < kLines; ++i) {
            BV_LOG_DEBUG("brimvale_host_service::win", "line", display("tag", tag), field("i", i),
                         field("text", std::string(40, tag)));
          }
        };
        std::thread a(run, 'a');
        std::thread b(run, 'b');
        a.join();
        b.join();
        BV_LOG_TRACE("brimvale_host_service::win", "filtered out");
        BV_LOG_INFO("other", "filtered out");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  EXPECT_EQ(fs::directory_iterator(folder)->path().filename(), "service.log");
  std::istringstream in(read_file(live));
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_THAT(line, ::testing::MatchesRegex(
                        "[0-9-]{10}T[0-9:]{8}\\.[0-9]{6}Z  INFO brimvale_host_service::win: first run"));
  std::map<char, std::set<int>> seen;
  while (std::getline(in, line)) {
    ASSERT_THAT(line, HasSubstr("Z DEBUG brimvale_host_service::win: line tag=")) << line;
    const char tag = line[line.find("tag=") + 4];
    ASSERT_THAT(line, ::testing::EndsWith(" text=\"" + std::string(40, tag) + "\"")) << line;
    const auto i_at = line.find(" i=") + 3;
    EXPECT_TRUE(seen[tag].insert(std::stoi(line.substr(i_at))).second) << line;
  }
  EXPECT_EQ(seen['a'].size(), static_cast<std::size_t>(kLines));
  EXPECT_EQ(seen['b'].size(), static_cast<std::size_t>(kLines));
}

TEST_F(LogSetup, SecretsAreHiddenInTheFile) {
  TempDir tmp;
  const auto live = tmp.path() / "service.log";
  EXPECT_EXIT(
      {
        init_file_logging(live, "service", rolling_log::kProgramLogLimits, Filter::from_variables({}));
        add_secret("cred-0123456789");
        BV_LOG_WARN("brimvale_host_service::win", "reply cred-0123456789", field("body", "cred-0123456789"));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string text = read_file(live);
  EXPECT_THAT(text, Not(HasSubstr("cred-0123456789")));
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        "[0-9-]{10}T[0-9:]{8}\\.[0-9]{6}Z  WARN brimvale_host_service::win: reply <hidden> "
                        "body=\"<hidden>\"\n"));
}

TEST_F(LogSetup, FileLoggingFailsWhenTheFolderOrFileCannotBeHad) {
  TempDir tmp;
  std::ofstream(tmp.path() / "plain-file") << "x";
  try {
    init_file_logging(tmp.path() / "plain-file" / "sub" / "service.log", "service",
                      rolling_log::kProgramLogLimits, Filter(Level::Info));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(describe(e), HasSubstr("creating the log folder"));
  }
  fs::create_directory(tmp.path() / "service.log");
  EXPECT_THROW(open_rolling_log(tmp.path() / "service.log", "service", rolling_log::kProgramLogLimits),
               Error);
  // Nothing was installed.
  EXPECT_FALSE(enabled(Level::Error, "t"));
}

// Installs a subscriber without targets on a file and standard error (redirected to `err`),
// logs one line and exits.
[[noreturn]] void log_without_target(const fs::path& live, const fs::path& err) {
  if (std::freopen(err.c_str(), "w", stderr) == nullptr) std::exit(3);
  const rolling_log::Limits limits{1'000'000, 30, std::chrono::hours(24)};
  Outputs outputs;
  outputs.console = true;
  outputs.console_colour = Colour::Never;
  outputs.console_to_stderr = true;
  outputs.file = open_rolling_log(live, "updater", limits);
  outputs.show_target = false;
  if (!install(Filter(Level::Info), std::move(outputs))) std::exit(4);
  BV_LOG_INFO("brimvale_updater::service_main", "brimvale-updater starting", field("version", "0.7.7"));
  std::fflush(stderr);
  std::exit(0);
}

// An installed subscriber that leaves out the target does so in its file and on its console.
TEST_F(LogSetup, TargetLeftOutOfEveryOutputWhenAsked) {
  TempDir tmp;
  const auto live = tmp.path() / "logs" / "updater.log";
  const auto err = tmp.path() / "stderr.txt";
  EXPECT_EXIT(log_without_target(live, err), ::testing::ExitedWithCode(0), "");
  for (const auto& text : {read_file(live), read_file(err)}) {
    EXPECT_THAT(text, ::testing::MatchesRegex("[0-9-]{10}T[0-9:]{8}\\.[0-9]{6}Z  INFO brimvale-updater starting "
                                              "version=\"0\\.7\\.7\"\n"));
  }
}

// Runs init_console_logging in a child whose standard output goes to `out`.
void log_to_console_file(const fs::path& out, const LogVariables& vars) {
  if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::exit(3);
  init_console_logging(vars);
  if (install_console_logging(Filter(Level::Trace), Colour::Never)) std::exit(4);
  BV_LOG_INFO("brimvale_host_service::win", "running in foreground (debug mode); Ctrl-C to stop",
              display("spawn_mode", "Disabled"), field("headless", false));
  BV_LOG_DEBUG("brimvale_host_service::win", "filtered out");
  std::fflush(stdout);
  std::exit(0);
}

TEST_F(LogSetup, ConsoleLoggingHonoursNoColor) {
  TempDir tmp;
  const struct {
    std::optional<std::string> no_color;
    bool colour;
  } cases[] = {{"1", false}, {"", true}, {std::nullopt, true}};
  for (const auto& c : cases) {
    const auto out = tmp.path() / "stdout.txt";
    EXPECT_EXIT(
        {
          log_to_console_file(out, no_colour_variable(c.no_color));
        },
        ::testing::ExitedWithCode(0), "");
    const std::string text = read_file(out);
    EXPECT_EQ(text.find('\x1b') != std::string::npos, c.colour) << text;
    EXPECT_THAT(text, HasSubstr("running in foreground (debug mode); Ctrl-C to stop"));
    EXPECT_THAT(text, Not(HasSubstr("filtered out")));
    if (!c.colour) {
      EXPECT_THAT(text, ::testing::MatchesRegex(
                            "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z  INFO "
                            "brimvale_host_service::win: running in foreground \\(debug mode\\); "
                            "Ctrl-C to stop spawn_mode=Disabled headless=false\n"));
    }
  }
}

}  // namespace
}  // namespace brimvale::log
