#!/usr/bin/env bash
# The house rules that reviews kept finding broken, checked over the product's sources. Each
# broken rule is printed as "<file>:<line>: <rule>" and the script fails; CTest runs it as the
# test "house_rules", and tests/house_rules/self_test.sh runs it over a small tree that breaks
# each rule once beside look-alikes that do not. Usage: scripts/check-house-rules.sh [source
# folder] (default: this clone).
#
# The product's sources: every .c, .cc, .cpp, .h and .hpp file under libs/*/src, libs/*/include,
# libs/*/tools and bins/*/src. Tests (libs/*/tests, bins/*/tests, tests/), the test peers
# (testing/) and the benchmarks (bench/) play the other side of the product (a second X client,
# a raw descriptor, a changed environment) and are not checked. Text inside comments ("//" to the
# end of the line, "/* ... */" across lines) never counts; text inside string literals counts
# only for rule 4.
#
# The rules:
# 1. The process environment is read only by a program's main and the platform layer: no
#    getenv / secure_getenv call and no Environment::of_process() elsewhere. "A program's main"
#    is the file bins/<program>/src/main.cpp, and only that file; "the platform layer" is
#    everything under libs/platform. Everything else is handed what it needs by its caller,
#    from platform::Host or from main.
# 2. Only the code that owns X includes Xlib's headers (<X11/...> or "X11/..."): the libraries
#    libs/xlib, libs/platform, libs/capture, libs/input and libs/input-dispatcher, and the
#    capture agent's blackout overlay (bins/brimvale-capture-agent/src/blackout), the one part of
#    a program that draws on the display itself (through cairo's X surface, which needs Xlib's
#    types).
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
# 7. No random coin: no random engine or distribution of <random> (mt19937, random_device,
#    uniform_int_distribution, rand() ...) outside base's random bytes (libs/base/src/random.cpp).
#    A wait that must not starve one event selects fairly (runtime's until / until_shutdown,
#    or a rotation), never by a draw.
# 8. No `||` select with a watch in it: a co_await of awaitable operators that waits on a watch
#    receiver (wait_shutdown, changed(), wait_for(...)) drops what the other side took when the
#    watch wins; use runtime's until_shutdown / until, which keep it.
# 9. Threads are owned: no .detach() outside base's owned thread (libs/base/src/owned_thread.cpp),
#    which lets go only of a thread that overran its owner's bound.
# 10. No asio::detached except where a comment says why, starting "Detached:", on the line or
#    just above the statement (a task that nobody joins must say what ends it).
# 11. A library includes only what its CMake target links: a header "brimvale/<name>/..." only in
#    a library whose target is brimvale_<name> or links it (DEPS, PRIVATE_DEPS or
#    target_link_libraries, and what those link publicly), as per-folder include rules keep the
#    layering in the build rather than in review.
# 12. No unqualified close( call with an argument (the C library's close of a descriptor, or
#    whatever is in scope under that name): hold a descriptor in a UniqueFd, and call a member
#    through its object (this->close(x), s.close()).
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

mapfile -d '' files < <(find libs/*/src libs/*/include libs/*/tools bins/*/src -type f \
  \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print0 2>/dev/null | sort -z)
if ((${#files[@]} == 0)); then
  echo "house rules: no product sources found under $root" >&2
  exit 2
fi

# Rule 11's table: each library folder's targets and what they link, from its CMakeLists.txt, as
# lines "target <dir> <name>", "public <name> <dep>" and "private <name> <dep>".
links="$(LC_ALL=C awk '
  { line = $0; sub(/#.*/, "", line); text[FILENAME] = text[FILENAME] " " line }
  END {
    for (f in text) {
      dir = f; sub(/^libs\//, "", dir); sub(/\/CMakeLists\.txt$/, "", dir)
      rest = text[f]
      while (match(rest, /(brimvale_library|target_link_libraries)[ \t]*\([^)]*\)/)) {
        call = substr(rest, RSTART, RLENGTH)
        rest = substr(rest, RSTART + RLENGTH)
        library = (call ~ /^brimvale_library/)
        sub(/^[a-z_]+[ \t]*\(/, "", call); sub(/\)$/, "", call)
        n = split(call, words, /[ \t]+/)
        name = ""
        mode = library ? "none" : "private"
        for (i = 1; i <= n; i++) {
          tok = words[i]
          if (tok == "") continue
          if (name == "") { name = tok; if (library) print "target", dir, name; continue }
          if (tok == "DEPS" || tok == "PUBLIC" || tok == "INTERFACE") { mode = "public"; continue }
          if (tok == "PRIVATE_DEPS" || tok == "PRIVATE") { mode = "private"; continue }
          if (tok == "SOURCES" || tok == "ASIO") { mode = "none"; continue }
          if (mode != "none" && tok ~ /^brimvale_[a-z0-9_]+$/) print mode, name, tok
        }
      }
    }
  }
' libs/*/CMakeLists.txt 2>/dev/null || true)"

printf '%s\n' "$links" | LC_ALL=C awk '
  BEGIN { blocked = 0 }
  NR == FNR {
    if ($1 == "target") { owner[$3] = $2; targets[$2] = targets[$2] " " $3 }
    else if ($1 == "public") { pub[$2] = pub[$2] " " $3; direct[$2] = direct[$2] " " $3 }
    else if ($1 == "private") { direct[$2] = direct[$2] " " $3 }
    next
  }
  function allowed_list(dir,   seen, queue, n, i, t, k, parts, m, j) {
    if (dir in allowed_cache) return allowed_cache[dir]
    n = split(targets[dir], queue, " ")
    for (i = 1; i <= n; i++) {
      t = queue[i]
      m = split(direct[t], parts, " ")
      for (j = 1; j <= m; j++) queue[++n] = "~" parts[j]
    }
    # Breadth first: a target of the folder brings its direct links; a link brings its public ones.
    for (i = 1; i <= n; i++) {
      t = queue[i]; sub(/^~/, "", t)
      if (t in seen) continue
      seen[t] = 1
      m = split(pub[t], parts, " ")
      for (j = 1; j <= m; j++) queue[++n] = parts[j]
    }
    k = " "
    for (t in seen) k = k t " "
    allowed_cache[dir] = k
    return k
  }
  function in_comment_free(line,   out, i, c, n, d, end) {
    out = ""
    n = length(line)
    i = 1
    while (i <= n) {
      if (in_block) {
        end = index(substr(line, i), "*/")
        if (end == 0) return out
        i += end + 1
        in_block = 0
        continue
      }
      c = substr(line, i, 1)
      if (c == "/" && substr(line, i + 1, 1) == "/") return out
      if (c == "/" && substr(line, i + 1, 1) == "*") { in_block = 1; i += 2; continue }
      if (c == "R" && substr(line, i + 1, 1) == "\"" && substr(line, i - 1, 1) !~ /[A-Za-z0-9_]/) {
        d = substr(line, i + 2); sub(/\(.*/, "", d)
        end = index(substr(line, i + 2), ")" d "\"")
        if (end == 0) return out substr(line, i)
        out = out substr(line, i, end + length(d) + 3)
        i += end + length(d) + 3
        continue
      }
      if (c == "\"" || c == "\047") {
        out = out c
        i++
        while (i <= n && substr(line, i, 1) != c) {
          if (substr(line, i, 1) == "\\") { out = out substr(line, i, 2); i += 2; continue }
          out = out substr(line, i, 1)
          i++
        }
        out = out substr(line, i, 1)
        i++
        continue
      }
      out = out c
      i++
    }
    return out
  }
  function without_strings(line) {
    gsub(/"([^"\\]|\\.)*"/, "\"\"", line)
    return line
  }
  function allowed_env(f) { return f ~ /^libs\/platform\// || f ~ /^bins\/[^\/]+\/src\/main\.cpp$/ }
  function owns_x(f) {
    return f ~ /^libs\/(xlib|platform|capture|input|input-dispatcher)\// || f ~ /^bins\/brimvale-capture-agent\/src\/blackout\//
  }
  function report(at, rule) { printf "%s:%d: %s\n", FILENAME, at, rule; broken++ }
  FNR == 1 { in_block = 0; select_text = ""; said_detached = 0 }
  {
    raw = $0
    with_strings = in_comment_free(raw)
    line = without_strings(with_strings)
    comment_says_detached = (raw ~ /\/\/[ \t]*Detached:/ || raw ~ /\/\*[ \t]*Detached:/)
    if (!allowed_env(FILENAME) &&
        (line ~ /(^|[^A-Za-z0-9_])(secure_)?getenv[ \t]*\(/ || line ~ /Environment::of_process[ \t]*\(/)) {
      report(FNR, "reads the process environment outside a program'"'"'s main and the platform layer (take the value from main or platform::Host)")
    }
    if (!owns_x(FILENAME) && with_strings ~ /#[ \t]*include[ \t]*[<"]X11\//) {
      report(FNR, "includes an X11 header outside the code that owns X (libs/xlib, platform, capture, input, input-dispatcher; the agent'"'"'s blackout overlay)")
    }
    if (FILENAME != "libs/base/src/unique_fd.cpp" && line ~ /(^|[^A-Za-z0-9_.>])::close[ \t]*\(/) {
      report(FNR, "closes a raw descriptor (::close) outside base'"'"'s descriptor owner (hold it in a UniqueFd)")
    }
    if (FILENAME != "libs/xlib/src/x_errors.cpp" && line ~ /(^|[^A-Za-z0-9_])XOpenDisplay[ \t]*\(/) {
      report(FNR, "opens an X display (XOpenDisplay) outside xlib'"'"'s open_display (open the display taken from platform::Host through it)")
    }
    if (!allowed_env(FILENAME) && line ~ /(^|[^A-Za-z0-9_])(Host|Folders|Registry)::from_environment[ \t]*\(/) {
      report(FNR, "builds a Host, its folders or registry from the environment outside a program'"'"'s main and the platform layer (take them from the Host main built)")
    }
    if (FILENAME != "libs/base/src/utf8.cpp" &&
        with_strings ~ /(0[xX]|\\u|\\U0000|U\+)(1680|205[fF])([^0-9A-Fa-f]|$)/) {
      report(FNR, "a second table of Unicode space characters (use is_unicode_space / trim_unicode_space of base)")
    }
    if (FILENAME != "libs/base/src/random.cpp" &&
        line ~ /(^|[^A-Za-z0-9_])(mt19937(_64)?|random_device|default_random_engine|minstd_rand0?|ranlux(24|48)(_base)?|knuth_b|[a-z_]+_distribution|s?rand)[ \t]*[({<]/) {
      report(FNR, "draws a random coin (<random>, rand) outside base'"'"'s random bytes (select fairly: runtime'"'"'s until / until_shutdown, or a rotation)")
    }
    # Rule 8 looks at a whole co_await ( ... ) expression, which may span lines.
    if (select_text == "" && line ~ /co_await[ \t]*\(/) { select_text = substr(line, index(line, "co_await")); select_line = FNR }
    else if (select_text != "") select_text = select_text " " line
    if (select_text != "") {
      depth = gsub(/\(/, "(", select_text) - gsub(/\)/, ")", select_text)
      if (depth <= 0 || select_text ~ /;/) {
        if (select_text ~ /\|\|/ && select_text ~ /(wait_shutdown|\.changed|->changed|\.wait_for|->wait_for|shutdown_changed)[ \t]*\(/) {
          report(select_line, "selects with || on a watch (the other side'"'"'s result is lost when the watch wins: use runtime'"'"'s until_shutdown / until)")
        }
        select_text = ""
      }
    }
    if (FILENAME != "libs/base/src/owned_thread.cpp" && line ~ /(\.|->)detach[ \t]*\([ \t]*\)/) {
      report(FNR, "detaches a thread outside base'"'"'s owned thread (hold it in an OwnedThread)")
    }
    if (line ~ /(^|[^A-Za-z0-9_])asio::detached([^A-Za-z0-9_]|$)/ && !comment_says_detached && !said_detached) {
      report(FNR, "starts a detached task without a comment saying why (\"Detached: ...\" on the line or the one above)")
    }
    # A "Detached:" comment holds until its statement ends.
    said_detached = comment_says_detached || (said_detached && line !~ /;/)
    if (FILENAME ~ /^libs\//) {
      dir = FILENAME; sub(/^libs\//, "", dir); sub(/\/.*/, "", dir)
      if (with_strings ~ /#[ \t]*include[ \t]*[<"]brimvale\/[a-z0-9_]+\//) {
        inc = with_strings; sub(/.*#[ \t]*include[ \t]*[<"]brimvale\//, "", inc); sub(/\/.*/, "", inc)
        if (index(allowed_list(dir), " brimvale_" inc " ") == 0 && !(inc == "transport" && index(allowed_list(dir), " brimvale_quic ") > 0)) {
          report(FNR, "includes brimvale/" inc "/ headers but its library does not link brimvale_" inc " (add it to the library'"'"'s DEPS in CMake, or drop the include)")
        }
      }
    }
    plain = line; gsub(/::close/, "::_", plain)
    if (FILENAME != "libs/base/src/unique_fd.cpp" &&
        plain ~ /(^|[;{}(,=!&|?:)]|return)[ \t]*close[ \t]*\([ \t]*[^) \t]/) {
      report(FNR, "calls an unqualified close( with an argument (hold a descriptor in a UniqueFd; call a member through its object)")
    }
  }
  END {
    if (broken > 0) { printf "house rules: %d place(s) break the rules above\n", broken; exit 1 }
    printf "house rules: %d product sources checked, nothing found\n", (ARGC - 2)
  }
' - "${files[@]}"
