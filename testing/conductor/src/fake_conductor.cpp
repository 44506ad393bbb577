#include "brimvale/testing/fake_conductor.hpp"

#include <httplib.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "brimvale/base/error.hpp"
#include "brimvale/testing/test_pki.hpp"

namespace brimvale::testing {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

struct FakeConductor::Impl {
  Scheme scheme;
  std::filesystem::path dir;
  std::filesystem::path ca_path;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::vector<RecordedRequest> requests;
  std::map<std::string, std::deque<ScriptedReply>> scripts;
  std::uint64_t streamed = 0;
  int streams_running = 0;

  ScriptedReply record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.version = req.version;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    for (const auto& [name, part] : req.files) {
      r.parts.push_back(RecordedPart{part.name, part.filename, part.content_type, part.content});
    }
    std::lock_guard lock(mutex);
    requests.push_back(std::move(r));
    auto it = scripts.find(req.path);
    if (it == scripts.end() || it->second.empty()) {
      ScriptedReply not_found;
      not_found.status = 404;
      not_found.content_type = "text/plain";
      return not_found;
    }
    ScriptedReply reply = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return reply;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    ScriptedReply reply = record(req);
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mutex);
      stop_cv.wait_for(lock, reply.delay, [this] { return stopping; });
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.stream_bytes) {
      {
        std::lock_guard lock(mutex);
        ++streams_running;
      }
      const std::uint64_t total = *reply.stream_bytes;
      auto filler = std::make_shared<std::string>(64 * 1024, 'x');
      res.set_chunked_content_provider(
          reply.content_type,
          [this, filler, total](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= total) {
              sink.done();
              return true;
            }
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(filler->size(), total - offset));
            if (!sink.write(filler->data(), n)) return false;  // the client went away
            std::lock_guard lock(mutex);
            streamed += n;
            return !stopping;
          },
          [this](bool) {
            {
              std::lock_guard lock(mutex);
              --streams_running;
            }
            stop_cv.notify_all();
          });
    } else if (reply.cut_body_after) {
      const std::size_t keep = std::min(*reply.cut_body_after, reply.body.size());
      auto body = std::make_shared<std::string>(std::move(reply.body));
      res.set_content_provider(body->size(), reply.content_type,
                               [body, keep](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (offset >= keep) return false;  // drop the connection mid-body
                                 sink.write(body->data() + offset, std::min(keep - offset, length));
                                 return true;
                               });
    } else {
      res.set_content(reply.body, reply.content_type);
    }
  }
};

FakeConductor::FakeConductor(Scheme scheme) : impl_(std::make_unique<Impl>()) {
  impl_->scheme = scheme;
  if (scheme == Scheme::Https) {
    detail::TestPki pki = detail::make_test_pki();
    std::random_device rd;
    impl_->dir = std::filesystem::temp_directory_path() /
                 fmt::format("bv-fake-conductor-{:08x}{:08x}", rd(), rd());
    std::filesystem::create_directories(impl_->dir);
    impl_->ca_path = impl_->dir / "ca.pem";
    std::ofstream(impl_->ca_path, std::ios::binary) << pki.ca_pem;
    impl_->server = std::make_unique<httplib::SSLServer>(pki.server_cert.get(), pki.server_key.get());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  if (!impl_->server->is_valid()) throw Error("fake conductor: server set-up failed");

  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  impl_->server->Get(".*", handler);
  impl_->server->Post(".*", handler);
  impl_->server->Put(".*", handler);
  impl_->server->Patch(".*", handler);
  impl_->server->Delete(".*", handler);

  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw Error("fake conductor: cannot bind to 127.0.0.1");
  impl_->thread = std::thread([server = impl_->server.get()] { server->listen_after_bind(); });
  for (int i = 0; i < 500 && !impl_->server->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

FakeConductor::~FakeConductor() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (!impl_->dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->dir, ec);
  }
}

std::string FakeConductor::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->scheme == Scheme::Https ? "https" : "http", impl_->port);
}

std::string FakeConductor::base_url_by_name() const {
  return fmt::format("{}://localhost:{}", impl_->scheme == Scheme::Https ? "https" : "http", impl_->port);
}

std::uint16_t FakeConductor::port() const { return static_cast<std::uint16_t>(impl_->port); }

std::filesystem::path FakeConductor::ca_file() const { return impl_->ca_path; }

void FakeConductor::script(std::string path, ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[std::move(path)] = std::deque<ScriptedReply>{std::move(reply)};
}

void FakeConductor::script_sequence(std::string path, std::vector<ScriptedReply> replies) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[std::move(path)] = std::deque<ScriptedReply>(replies.begin(), replies.end());
}

std::vector<RecordedRequest> FakeConductor::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::uint64_t FakeConductor::streamed_bytes() const {
  std::unique_lock lock(impl_->mutex);
  impl_->stop_cv.wait_for(lock, std::chrono::seconds(5), [this] { return impl_->streams_running == 0; });
  return impl_->streamed;
}

std::size_t FakeConductor::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

}  // namespace brimvale::testing
