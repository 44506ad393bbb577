#pragma once
// The local user of a test's X display, through the real xclip program: it copies bytes under
// a target (an xclip process that holds the CLIPBOARD selection until replaced or dropped)
// and pastes what the selection's owner gives. Not thread-safe; one per test.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "brimvale/base/bytes.hpp"

namespace brimvale::testing {

class XclipUser {
 public:
  explicit XclipUser(std::string display);
  ~XclipUser();
  XclipUser(const XclipUser&) = delete;
  XclipUser& operator=(const XclipUser&) = delete;

  // Copies `bytes` as `target` ("UTF8_STRING", "image/png", "text/uri-list"): returns once
  // the server names the new xclip as the owner (throws std::runtime_error after 10 s).
  void copy(const std::string& target, const Bytes& bytes);
  void copy_text(const std::string& text) { copy("UTF8_STRING", Bytes(text.begin(), text.end())); }
  // Ends the xclip that holds the selection and returns once the server has seen it go: the
  // clipboard has no owner afterwards.
  void drop();
  // What `xclip -o -t target` prints; none when it fails (no owner, target not offered).
  std::optional<Bytes> paste(const std::string& target) const;
  std::optional<std::string> paste_text() const;

 private:
  // Until the server reports the selection taken (or, `taken` false, its owner gone).
  void wait_owner_change(bool taken);

  std::string display_;
  pid_t holder_ = -1;
  unsigned long holder_window_ = 0;
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

// An owner of the CLIPBOARD selection that offers text and a file list but answers only text
// requests (and TARGETS): a file-list request is never answered. Runs its own connection on a
// thread until destroyed.
class UnansweringOwner {
 public:
  UnansweringOwner(const std::string& display, std::string text);
  ~UnansweringOwner();
  UnansweringOwner(const UnansweringOwner&) = delete;
  UnansweringOwner& operator=(const UnansweringOwner&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace brimvale::testing
