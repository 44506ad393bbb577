#!/usr/bin/env bash
# The house rules that reviews kept finding broken, checked over the product's sources. Each
# broken rule is printed as "<file>:<line>: <rule>" and the script fails; CTest runs it as the
# test "house_rules". Usage: scripts/check-house-rules.sh [source folder] (default: this clone).
#
# The product's sources: every .c, .cc, .cpp, .h and .hpp file under libs/*/src, libs/*/include,
# libs/*/tools and bins/*/src. Tests (libs/*/tests, bins/*/tests, tests/), the test peers
# (testing/) and the benchmarks (bench/) play the other side of the product (a second X client,
# a raw descriptor, a changed environment) and are not checked. Text after "//" on a line is a
# comment and is not checked.
#
# The rules:
# 1. The process environment is read only by a program's main and the platform layer: no
#    getenv / secure_getenv call and no Environment::of_process() elsewhere. "A program's main"
#    is the file bins/<program>/src/main.cpp, and only that file; "the platform layer" is
#    everything under libs/platform. Everything else is handed what it needs by its caller,
#    from platform::Host or from main.
# 2. Only the code that owns X includes Xlib's headers (<X11/...>): the libraries libs/xlib,
#    libs/platform, libs/capture, libs/input and libs/input-dispatcher, and the capture agent's
#    blackout overlay (bins/brimvale-capture-agent/src/blackout), the one part of a program that
#    draws on the display itself (through cairo's X surface, which needs Xlib's types).
# 3. A descriptor is closed only by base's descriptor owner (libs/base/src/unique_fd.cpp): no
#    raw ::close( anywhere else; hold the descriptor in a UniqueFd.
# 4. One table of Unicode space characters, base's is_unicode_space (libs/base/src/utf8.cpp):
#    no other file names U+1680 (Ogham space mark) or U+205F (medium mathematical space), the
#    two members that only a table of white space has reason to list.
# 5. An X display is opened only by xlib's open_display (libs/xlib/src/x_errors.cpp): no
#    XOpenDisplay( call anywhere else. open_display opens the display it is handed and never
#    the process's DISPLAY (Xlib's fall-back for an empty name), so capture, input, the
#    clipboard and display settings open only the display their factory took from the
#    program's platform::Host.
# 6. A program builds its platform::Host in its main, and only there: no Host::from_environment,
#    Folders::from_environment or Registry::from_environment call outside a program's main and
#    the platform layer. Everything below main takes its folders, registry and display from
#    the Host it is handed.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

mapfile -d '' files < <(find libs/*/src libs/*/include libs/*/tools bins/*/src -type f \
  \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print0 2>/dev/null | sort -z)
if ((${#files[@]} == 0)); then
  echo "house rules: no product sources found under $root" >&2
  exit 2
fi

LC_ALL=C awk '
  function allowed_env(f) { return f ~ /^libs\/platform\// || f ~ /^bins\/[^\/]+\/src\/main\.cpp$/ }
  function owns_x(f) {
    return f ~ /^libs\/(xlib|platform|capture|input|input-dispatcher)\// || f ~ /^bins\/brimvale-capture-agent\/src\/blackout\//
  }
  function report(rule) { printf "%s:%d: %s\n", FILENAME, FNR, rule; broken++ }
  {
    line = $0
    cut = index(line, "//")
    if (cut > 0) line = substr(line, 1, cut - 1)
    if (!allowed_env(FILENAME) &&
        (line ~ /(^|[^A-Za-z0-9_])(secure_)?getenv[ \t]*\(/ || line ~ /Environment::of_process[ \t]*\(/)) {
      report("reads the process environment outside a program'"'"'s main and the platform layer (take the value from main or platform::Host)")
    }
    if (!owns_x(FILENAME) && line ~ /#[ \t]*include[ \t]*<X11\//) {
      report("includes an X11 header outside the code that owns X (libs/xlib, platform, capture, input, input-dispatcher; the agent'"'"'s blackout overlay)")
    }
    if (FILENAME != "libs/base/src/unique_fd.cpp" && line ~ /(^|[^A-Za-z0-9_.>])::close[ \t]*\(/) {
      report("closes a raw descriptor (::close) outside base'"'"'s descriptor owner (hold it in a UniqueFd)")
    }
    if (FILENAME != "libs/xlib/src/x_errors.cpp" && line ~ /(^|[^A-Za-z0-9_])XOpenDisplay[ \t]*\(/) {
      report("opens an X display (XOpenDisplay) outside xlib'"'"'s open_display (open the display taken from platform::Host through it)")
    }
    if (!allowed_env(FILENAME) && line ~ /(^|[^A-Za-z0-9_])(Host|Folders|Registry)::from_environment[ \t]*\(/) {
      report("builds a Host, its folders or registry from the environment outside a program'"'"'s main and the platform layer (take them from the Host main built)")
    }
    if (FILENAME != "libs/base/src/utf8.cpp" &&
        line ~ /(0[xX]|\\u|\\U0000|U\+)(1680|205[fF])([^0-9A-Fa-f]|$)/) {
      report("a second table of Unicode space characters (use is_unicode_space / trim_unicode_space of base)")
    }
  }
  END {
    if (broken > 0) { printf "house rules: %d place(s) break the rules above\n", broken; exit 1 }
    printf "house rules: %d product sources checked, nothing found\n", (ARGC - 1)
  }
' "${files[@]}"
