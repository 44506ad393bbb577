#include "brimvale/platform/input_blocking.hpp"

#include <mutex>

#include "brimvale/base/error.hpp"

namespace brimvale::platform {

struct RecordingInputBlocker::State {
  mutable std::mutex mutex;
  bool blocked = false;
  bool fail_next = false;
  int block_calls = 0;
};

std::shared_ptr<RecordingInputBlocker::State> RecordingInputBlocker::make_state() { return std::make_shared<State>(); }

void RecordingInputBlocker::block() {
  std::lock_guard lock(state_->mutex);
  ++state_->block_calls;
  if (state_->fail_next) {
    state_->fail_next = false;
    throw Error("disable input device 6", std::make_exception_ptr(Error("BadAccess (10)")));
  }
  state_->blocked = true;
}

void RecordingInputBlocker::unblock() {
  std::lock_guard lock(state_->mutex);
  state_->blocked = false;
}

bool RecordingInputBlocker::blocked() const {
  std::lock_guard lock(state_->mutex);
  return state_->blocked;
}

int RecordingInputBlocker::block_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->block_calls;
}

void RecordingInputBlocker::fail_next_block() {
  std::lock_guard lock(state_->mutex);
  state_->fail_next = true;
}

}  // namespace brimvale::platform
