#pragma once
// A fake conductor for tests: a real HTTP server on 127.0.0.1 (plain HTTP, or HTTPS with
// a certificate for "localhost" and 127.0.0.1 issued by a CA generated when the server is
// built). It records every request and answers with what the test scripted for the path.
// Thread-safe: script and read the records from any thread while requests are served.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimvale::testing {

struct RecordedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;     // the request target's path, as sent
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                  // empty for multipart requests (see parts)
  std::vector<RecordedPart> parts;   // multipart/form-data parts, as the server parsed them

  // The first header of that name (ASCII case ignored), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Waits this long before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // Announces the whole body's length, sends only this many bytes of it and drops the
  // connection: a reply whose body cannot be read.
  std::optional<std::size_t> cut_body_after;
  // Instead of `body`: streams this many filler bytes in chunks, without announcing a
  // length, and stops early when the client goes away.
  std::optional<std::uint64_t> stream_bytes;
};

class FakeConductor {
 public:
  enum class Scheme { Http, Https };

  // Starts serving at once on an ephemeral port. Throws brimvale::Error when it cannot.
  explicit FakeConductor(Scheme scheme = Scheme::Http);
  // Stops serving and waits for the handlers in progress.
  ~FakeConductor();
  FakeConductor(const FakeConductor&) = delete;
  FakeConductor& operator=(const FakeConductor&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string base_url() const;
  // "https://localhost:<port>" (or http): the name form of the same server.
  std::string base_url_by_name() const;
  std::uint16_t port() const;
  // The PEM file of the CA that issued the server's certificate (Https only; empty otherwise).
  std::filesystem::path ca_file() const;

  // Every request to `path` (any method) is answered with `reply` from now on.
  void script(std::string path, ScriptedReply reply);
  // Requests to `path` take the queued replies in order; the last one then stays.
  void script_sequence(std::string path, std::vector<ScriptedReply> replies);
  // Paths without a script get 404 with an empty body.

  // The requests so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // The filler bytes of streamed replies written to the connection so far, once no stream
  // is still running (waits for running ones to end, at most a few seconds).
  std::uint64_t streamed_bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimvale::testing
