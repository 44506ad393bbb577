// The monitor thread and the apply step against the real clipboard of an Xvfb, with xclip as
// the local user, behind a back-end that refuses every set (so a remembered list stays).

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "bridge_test_support.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/clipboard_files/clipboard_files.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/xclip_user.hpp"
#include "brimvale/testing/xvfb.hpp"
#include "clipboard_monitor.hpp"

namespace brimvale::clip_bridge {
namespace {

using bridge_testing::kHangGuard;
namespace ev = proto::clip_bridge_event;

// The real clipboard whose sets always fail; every read's result is kept so that a test can
// wait until the monitor has looked at a change, and the first sequence read is noted so that
// a test can wait until the monitor has taken its starting point (a change before that is,
// rightly, never sent).
class RefusingSets final : public ClipboardAccess {
 public:
  explicit RefusingSets(std::shared_ptr<ClipboardAccess> real) : real_(std::move(real)) {}
  std::uint64_t sequence() override {
    const auto seq = real_->sequence();
    std::lock_guard lock(mutex_);
    ++sequence_reads_;
    changed_.notify_all();
    return seq;
  }
  std::vector<std::string> read_paths() override {
    auto paths = real_->read_paths();
    std::lock_guard lock(mutex_);
    reads_.push_back(paths);
    changed_.notify_all();
    return paths;
  }
  void set_paths(const std::vector<std::string>&) override { throw Error("the clipboard refused the list"); }

  // Waits for a read, after the `after`th, that gave `paths`; a failure at the hang guard.
  ::testing::AssertionResult wait_read(std::size_t after, const std::vector<std::string>& paths) {
    std::unique_lock lock(mutex_);
    const bool seen = changed_.wait_for(lock, kHangGuard, [&] {
      for (std::size_t i = after; i < reads_.size(); ++i) {
        if (reads_[i] == paths) return true;
      }
      return false;
    });
    if (seen) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "the monitor never read " << ::testing::PrintToString(paths)
                                                 << "; its reads after the copy:";
    for (std::size_t i = after; i < reads_.size(); ++i) failure << " " << ::testing::PrintToString(reads_[i]);
    return failure;
  }
  // Waits until the monitor has read the sequence number once: its starting point is taken.
  ::testing::AssertionResult wait_started() {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, kHangGuard, [&] { return sequence_reads_ > 0; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the monitor never read the clipboard's sequence number";
  }
  std::size_t reads() {
    std::lock_guard lock(mutex_);
    return reads_.size();
  }

 private:
  std::shared_ptr<ClipboardAccess> real_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::string>> reads_;
  std::size_t sequence_reads_ = 0;
};

// The monitor's outbound channel as the test reads it.
struct Sink {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<proto::ClipboardBridgeEvent> events;

  BlockingEventSender sender() {
    return [this](proto::ClipboardBridgeEvent event) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
      changed.notify_all();
      return true;
    };
  }
  // The paths of the next event sent; "(nothing sent)" at the hang guard.
  std::vector<std::string> next_paths() {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, kHangGuard, [&] { return !events.empty(); })) return {"(nothing sent)"};
    auto event = std::move(events.front());
    events.pop_front();
    std::vector<std::string> paths;
    for (const auto& f : std::get<ev::ClipboardFileList>(event).files) paths.push_back(f.path);
    return paths;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
};

class EchoGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = file("a.txt");
    b_ = file("b.txt");
    monitor_ = std::thread(clipboard_monitor_thread, sink_.sender(), clipboard_, last_, shutdown_);
    // The monitor sends only changes after its start: the tests' copies must come after it.
    ASSERT_TRUE(clipboard_->wait_started());
  }
  void TearDown() override {
    shutdown_->store(true);
    monitor_.join();
  }
  std::string file(const std::string& name) {
    const auto p = dir_.path() / name;
    std::ofstream(p) << name;
    return p.string();
  }
  // The local user copies `paths`, and the monitor has read them (a failure, at the hang
  // guard, when it does not).
  ::testing::AssertionResult copy(const std::vector<std::string>& paths) {
    const auto before = clipboard_->reads();
    const std::string list = clipboard_files::encode_uri_list(paths);
    user_.copy("text/uri-list", Bytes(list.begin(), list.end()));
    return clipboard_->wait_read(before, paths);
  }
  ::testing::AssertionResult copy_text() {
    const auto before = clipboard_->reads();
    user_.copy_text("not files");
    return clipboard_->wait_read(before, {});
  }
  // Waits until a captured line holds `text`; false at the hang guard.
  bool wait_log(const std::string& text) {
    const auto limit = std::chrono::steady_clock::now() + kHangGuard;
    while (logs_.text().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  void refused_set(const std::vector<std::string>& paths) {
    apply_set_clipboard_files(*clipboard_, paths, paths, *last_);
  }

  testing::TempDir dir_;
  testing::Xvfb xvfb_;
  testing::XclipUser user_{xvfb_.name()};
  log::CaptureLogs logs_;
  std::shared_ptr<RefusingSets> clipboard_ = std::make_shared<RefusingSets>(x11_clipboard_access(xvfb_.name()));
  std::shared_ptr<LastClipFiles> last_ = std::make_shared<LastClipFiles>();
  std::shared_ptr<std::atomic<bool>> shutdown_ = std::make_shared<std::atomic<bool>>(false);
  Sink sink_;
  std::thread monitor_;
  std::string a_;
  std::string b_;
};

TEST_F(EchoGuard, AFailedSetIsRememberedUntilExactlyItsListIsCopied) {
  refused_set({a_, b_});
  EXPECT_NE(logs_.text().find("WARN brimvale_clip_bridge: set_clipboard_file_paths failed (clipboard not updated) "
                              "error=the clipboard refused the list"),
            std::string::npos)
      << logs_.text();
  // Another list (the same files in the other order) is sent and leaves the list remembered.
  ASSERT_TRUE(copy({b_, a_}));
  ASSERT_EQ(sink_.next_paths(), (std::vector{b_, a_}));
  // The remembered list is suppressed once (the next event is the copy after it), then a
  // later copy of it is sent.
  ASSERT_TRUE(copy({a_, b_}));
  ASSERT_TRUE(wait_log("echo, skipping")) << logs_.text();
  ASSERT_TRUE(copy({b_}));
  ASSERT_EQ(sink_.next_paths(), (std::vector{b_}));
  ASSERT_TRUE(copy({a_, b_}));
  EXPECT_EQ(sink_.next_paths(), (std::vector{a_, b_}));
}

TEST_F(EchoGuard, CopyingTextForgetsARememberedList) {
  refused_set({a_, b_});
  ASSERT_TRUE(copy_text());
  ASSERT_TRUE(copy({a_, b_}));
  EXPECT_EQ(sink_.next_paths(), (std::vector{a_, b_}));
  EXPECT_EQ(logs_.text().find("echo, skipping"), std::string::npos) << logs_.text();
}

TEST_F(EchoGuard, AnEmptyListIsAppliedWithoutTouchingTheClipboardAndMatchesNothing) {
  ASSERT_TRUE(copy({a_}));
  ASSERT_EQ(sink_.next_paths(), (std::vector{a_}));
  auto real = x11_clipboard_access(xvfb_.name());
  apply_set_clipboard_files(*real, {}, {}, *last_);
  EXPECT_NE(logs_.text().find("SetClipboardFiles applied (CF_HDROP set)"), std::string::npos) << logs_.text();
  EXPECT_EQ(real->read_paths(), (std::vector{a_}));
  ASSERT_TRUE(copy({b_}));
  EXPECT_EQ(sink_.next_paths(), (std::vector{b_}));
}

}  // namespace
}  // namespace brimvale::clip_bridge
