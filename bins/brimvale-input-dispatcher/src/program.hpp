#pragma once
// The dispatcher program's entry: `detect-desktop` and `daemon <pipe-name>`, its log set-up and
// exit codes. The program reads its two arguments itself (no parser: there are no options).

#include <iosfwd>
#include <string>
#include <vector>

namespace brimvale::platform {
class Host;
}

namespace brimvale::input_dispatcher {

// 0 on a normal end, 1 after an error (reported on `err`), 2 for a missing or unknown command.
int dispatcher_main(const platform::Host& host, const std::vector<std::string>& args, std::ostream& out,
                    std::ostream& err);

}  // namespace brimvale::input_dispatcher
