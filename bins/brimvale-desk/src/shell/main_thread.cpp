#include "shell/main_thread.hpp"

#include <glib.h>

#include <thread>

namespace brimvale::desk {

struct MainThread::Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  bool wake_pending = false;
  bool closed = false;
  std::thread::id owner = std::this_thread::get_id();

  static gboolean drain(gpointer data) {
    auto* self = static_cast<std::shared_ptr<Queue>*>(data);
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock((*self)->mutex);
        if ((*self)->jobs.empty()) {
          (*self)->wake_pending = false;
          break;
        }
        job = std::move((*self)->jobs.front());
        (*self)->jobs.pop_front();
      }
      job();
    }
    return G_SOURCE_REMOVE;
  }
  static void release(gpointer data) { delete static_cast<std::shared_ptr<Queue>*>(data); }
};

MainThread::MainThread() : queue_(std::make_shared<Queue>()) {}

MainThread::~MainThread() { close(); }

bool MainThread::is_current() const { return std::this_thread::get_id() == queue_->owner; }

void MainThread::post(std::function<void()> job) {
  bool wake = false;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->closed) return;
    queue_->jobs.push_back(std::move(job));
    wake = !std::exchange(queue_->wake_pending, true);
  }
  if (wake) {
    // An idle source, never an immediate call: a job posted from the main thread runs after
    // the current one, in order.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &Queue::drain, new std::shared_ptr<Queue>(queue_), &Queue::release);
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }
}

bool MainThread::run_and_wait(std::function<void()> job) {
  if (is_current()) {
    job();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  post([job = std::move(job), done] {
    job();
    done->set_value();
  });
  try {
    finished.get();
    return true;
  } catch (const std::future_error&) {
    return false;  // dropped unrun: the promise was broken
  }
}

void MainThread::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    dropped.swap(queue_->jobs);
  }
}

}  // namespace brimvale::desk
