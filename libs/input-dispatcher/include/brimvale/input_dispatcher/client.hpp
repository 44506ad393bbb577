#pragma once
// The client side of the dispatcher's pipe: connecting to a daemon just started, and the
// write-then-acknowledge exchange of one command. Blocking calls on the caller's thread; one
// pipe is used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "brimvale/base/unique_fd.hpp"
#include "brimvale/input_dispatcher/command.hpp"
#include "brimvale/platform/named_pipe.hpp"

namespace brimvale::input_dispatcher {

// The most bytes one reply read takes.
inline constexpr std::size_t kReplyReadBytes = 32;
// The longest wait for a reply: a daemon that does not answer by then counts as failed.
inline constexpr std::chrono::seconds kReplyTimeout{30};
// Between two connection attempts.
inline constexpr std::chrono::milliseconds kConnectRetryInterval{50};
// Between two attempts on a daemon launched moments ago: it listens within tens of
// milliseconds, and each attempt costs one failed socket connect.
inline constexpr std::chrono::milliseconds kStartRetryInterval{2};

// Opens `\\.\pipe\<pipe_name>` of `pipes`, retrying every `retry_interval` until
// `limit` has passed; a pipe whose server is not process `expected_pid` is closed and counts
// as a failed attempt. Throws brimvale::Error "could not connect to pipe \\.\pipe\{} within
// {}ms".
UniqueFd connect_dispatcher_pipe(const platform::NamedPipes& pipes, std::string_view pipe_name,
                                 std::chrono::milliseconds limit, std::uint32_t expected_pid,
                                 std::chrono::milliseconds retry_interval = kConnectRetryInterval);

// Connects to the daemon `expected_pid` just launched on `pipe_name`: attempts every
// kStartRetryInterval from the call on for up to `start_limit`, so the first command need
// not wait longer than the daemon takes to listen; a daemon not listening by then is given
// connect_dispatcher_pipe with `limit`, whose error is the result.
UniqueFd connect_started_dispatcher(const platform::NamedPipes& pipes, std::string_view pipe_name,
                                    std::chrono::milliseconds start_limit, std::chrono::milliseconds limit,
                                    std::uint32_t expected_pid);

// Writes the command's line in one write, then reads one reply of at most kReplyReadBytes,
// waiting at most `reply_timeout`. Returns the reply without trailing line feeds, then
// trailing carriage returns. Throws brimvale::Error "WriteFile to dispatcher pipe" (over the
// reason), "WriteFile partial: wrote {}/{}", "ReadFile ack from dispatcher" (over the reason:
// the daemon gone, or no reply in time), "ack not UTF-8: {}".
std::string dispatcher_send(int pipe, const DaemonCommand& command,
                            std::chrono::milliseconds reply_timeout = kReplyTimeout);

}  // namespace brimvale::input_dispatcher
