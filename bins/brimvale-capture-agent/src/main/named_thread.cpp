#include "main/named_thread.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include "brimvale/base/error.hpp"
#include "brimvale/base/os_error.hpp"

namespace brimvale::capture_agent {
namespace {

// The system's limit on a thread name, without its terminator.
constexpr std::size_t kSystemThreadNameBytes = 15;

// Counted from before the thread is created until its body and captures are gone.
std::atomic<std::size_t> live_named_threads{0};

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_entry(void* arg) {
  {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    ::pthread_setname_np(::pthread_self(), start->name.substr(0, kSystemThreadNameBytes).c_str());
    try {
      start->body();
    } catch (...) {
      // A failing body ends its own thread only; the daemon learns of it through its queues.
    }
  }
  live_named_threads.fetch_sub(1);
  return nullptr;
}

}  // namespace

NamedThread::NamedThread(NamedThread&& other) noexcept
    : thread_(other.thread_), started_(std::exchange(other.started_, false)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    if (started_) ::pthread_detach(thread_);
    thread_ = other.thread_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (started_) ::pthread_detach(thread_);
}

NamedThread NamedThread::spawn(std::string name, std::function<void()> body, const std::string& context) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, kAgentThreadStackBytes);
  NamedThread thread;
  live_named_threads.fetch_add(1);
  const int rc = ::pthread_create(&thread.thread_, &attr, thread_entry, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    live_named_threads.fetch_sub(1);
    throw Error(context, std::make_exception_ptr(Error(os_error_text(rc))));
  }
  start.release();
  thread.started_ = true;
  return thread;
}

std::size_t NamedThread::live_count() noexcept { return live_named_threads.load(); }

void NamedThread::join() noexcept {
  if (!started_) return;
  ::pthread_join(thread_, nullptr);
  started_ = false;
}

}  // namespace brimvale::capture_agent
