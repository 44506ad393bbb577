#include "brimvale/platform/clipboard.hpp"

#include <poll.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brimvale/base/unique_fd.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/base/os_error.hpp"
#include "brimvale/xlib/x_errors.hpp"

// X last: its macros (None, Bool, Status, Always) clash with names in our headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace brimvale::platform {
namespace {

using ClipClock = std::chrono::steady_clock;

// Pieces of an INCR transfer; a smaller offer goes in one property.
constexpr std::size_t kClipIncrChunkBytes = 256 * 1024;
// A requestor that takes no piece for this long is dropped (its transfer only holds memory;
// other requestors are served meanwhile). Lenient: a busy paste target is no fault.
constexpr std::chrono::seconds kClipServeStallTimeout{10};

void clip_mark_dead(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

std::string clip_display_label(const std::optional<std::string>& display) { return display.value_or(""); }

// One connection with the process's Xlib handlers and a hidden window of its own.
struct ClipConnection {
  Display* display = nullptr;
  Window window = 0;
  std::unique_ptr<std::atomic<bool>> dead = std::make_unique<std::atomic<bool>>(false);
  Atom clipboard = 0;
  Atom targets = 0;
  Atom incr = 0;
  Atom transfer_property = 0;
  std::array<Atom, 3> format_atoms{};

  explicit ClipConnection(const std::optional<std::string>& name) {
    if (!name) throw Error("clipboard: the session has no X display");
    display = xlib::open_display(*name);
    if (display == nullptr) throw Error(fmt::format("clipboard: cannot open X display {}", *name));
    XSetIOErrorExitHandler(display, clip_mark_dead, dead.get());
    clipboard = XInternAtom(display, "CLIPBOARD", False);
    targets = XInternAtom(display, "TARGETS", False);
    incr = XInternAtom(display, "INCR", False);
    transfer_property = XInternAtom(display, "BRIMVALE_CLIPBOARD", False);
    for (std::size_t i = 0; i < format_atoms.size(); ++i) {
      format_atoms[i] = XInternAtom(display, clipboard_target_name(static_cast<ClipboardFormat>(i)), False);
    }
    // An unmapped window: it owns or receives the selection and holds transfer properties.
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, window, PropertyChangeMask);
  }
  ~ClipConnection() {
    if (display != nullptr) XCloseDisplay(display);
  }
  ClipConnection(const ClipConnection&) = delete;
  ClipConnection& operator=(const ClipConnection&) = delete;

  Atom atom_of(ClipboardFormat format) const { return format_atoms[static_cast<std::size_t>(format)]; }
  void check_alive(const char* what) const {
    if (dead->load()) throw Error(fmt::format("clipboard: {}: X connection lost", what));
  }
  // Waits for the connection to have data, at most until `deadline`: false on time-out.
  bool wait_readable(ClipClock::time_point deadline) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ClipClock::now()).count();
    if (left <= 0) return false;
    pollfd pfd{ConnectionNumber(display), POLLIN, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n < 0 && errno != EINTR) throw Error("clipboard: poll: " + os_error_text(errno));
    return true;
  }
};

}  // namespace

const char* clipboard_target_name(ClipboardFormat format) noexcept {
  switch (format) {
    case ClipboardFormat::Text:
      return "UTF8_STRING";
    case ClipboardFormat::Png:
      return "image/png";
    case ClipboardFormat::UriList:
      break;
  }
  return "text/uri-list";
}

// ---- reading ----

struct Clipboard::Reader {
  explicit Reader(ClipboardFreshness f) : freshness(f) {}
  const ClipboardFreshness freshness;
  std::mutex mutex;
  std::unique_ptr<ClipConnection> conn;
  int fixes_event_base = 0;
  std::uint64_t changes = 0;
  // Sets made through this Clipboard; with `changes` they date the cached reads.
  std::uint64_t own_sets = 0;
  std::uint64_t epoch() const { return changes + own_sets; }
  // The last successful read of each format, with the counter it was taken under.
  struct Cached {
    std::uint64_t at = 0;
    std::optional<Bytes> bytes;
  };
  std::array<std::optional<Cached>, 3> cache;
  struct CachedImage {
    std::uint64_t at = 0;
    std::optional<RgbaImage> image;
  };
  std::optional<CachedImage> image_cache;

  void open(const std::optional<std::string>& display) {
    if (conn && !conn->dead->load()) return;
    conn.reset();
    cache = {};
    image_cache.reset();
    auto c = std::make_unique<ClipConnection>(display);
    int error_base = 0;
    if (!XFixesQueryExtension(c->display, &fixes_event_base, &error_base)) {
      throw Error(fmt::format("clipboard: X display {} has no XFIXES extension", clip_display_label(display)));
    }
    int major = 0;
    int minor = 0;
    XFixesQueryVersion(c->display, &major, &minor);
    XFixesSelectSelectionInput(c->display, c->window, c->clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(c->display, False);
    c->check_alive("open");
    conn = std::move(c);
  }

  // Counts an owner change; true when the event was one.
  bool count(const XEvent& event) {
    if (event.type == fixes_event_base + XFixesSelectionNotify) {
      ++changes;
      return true;
    }
    return false;
  }

  // Brings the counter up to every change the server made before this call, or (AsReceived)
  // to the changes whose events have already come in: no round trip, so a poll of an
  // unchanged clipboard never waits for the server.
  void refresh() {
    if (freshness == ClipboardFreshness::AsOfTheCall) {
      XSync(conn->display, False);
      conn->check_alive("sync");
    }
    // XPending reads what the socket holds without blocking.
    while (XPending(conn->display) > 0) {
      XEvent event;
      XNextEvent(conn->display, &event);
      count(event);
    }
  }

  // The next event that `pred` accepts; throws after kClipboardReadStallTimeout without one.
  template <class Pred>
  XEvent wait_for(Pred pred, const char* what) {
    const auto deadline = ClipClock::now() + kClipboardReadStallTimeout;
    for (;;) {
      while (XPending(conn->display) > 0) {
        XEvent event;
        XNextEvent(conn->display, &event);
        if (count(event)) continue;
        if (pred(event)) return event;
      }
      conn->check_alive(what);
      if (!conn->wait_readable(deadline)) {
        throw Error(fmt::format("clipboard: {}: the owner did not answer within {} ms", what,
                                kClipboardReadStallTimeout.count()));
      }
    }
  }

  // Reads and deletes the transfer property: its type and bytes.
  std::pair<Atom, Bytes> take_property() {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    xlib::XErrorTrap trap;
    const int status = XGetWindowProperty(conn->display, conn->window, conn->transfer_property, 0, LONG_MAX / 4, True,
                                          AnyPropertyType, &type, &format, &items, &after, &data);
    if (status != Success) {
      if (data != nullptr) XFree(data);
      throw Error("clipboard: read property: " + xlib::x_error_text(conn->display, trap.error() ? trap.error() : status));
    }
    Bytes bytes;
    if (data != nullptr) {
      // Xlib hands 32-bit items as longs.
      const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      bytes.assign(data, data + items * unit);
      XFree(data);
    }
    return {type, std::move(bytes)};
  }

  // The owner's data for `target`, when it comes as `type`.
  std::optional<Bytes> convert(Atom target, Atom type_wanted) {
    Display* d = conn->display;
    const Window w = conn->window;
    XDeleteProperty(d, w, conn->transfer_property);
    XConvertSelection(d, conn->clipboard, target, conn->transfer_property, w, CurrentTime);
    XFlush(d);
    const auto notify = wait_for(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == w && e.xselection.selection == conn->clipboard;
        },
        "convert selection");
    if (notify.xselection.property == 0) return std::nullopt;  // no owner, or the format is refused
    auto [type, bytes] = take_property();
    // Some owners (xclip among them) answer any target with what they hold: only data of the
    // type asked for is that format.
    if (type != conn->incr) return type == type_wanted ? std::optional<Bytes>(std::move(bytes)) : std::nullopt;
    // INCR: every deletion asks for the next piece; an empty piece ends the transfer.
    Bytes all;
    bool foreign = false;
    for (;;) {
      wait_for(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == conn->transfer_property &&
                   e.xproperty.state == PropertyNewValue;
          },
          "incremental transfer");
      auto [piece_type, piece] = take_property();
      if (piece.empty()) return foreign ? std::nullopt : std::optional<Bytes>(std::move(all));
      if (piece_type != type_wanted) {
        // Still take every piece, so the owner is not left waiting, but the data is not ours.
        all.clear();
        all.shrink_to_fit();
        foreign = true;
      }
      if (foreign) continue;
      all.insert(all.end(), piece.begin(), piece.end());
    }
  }

  std::optional<Bytes> read(const std::optional<std::string>& display, ClipboardFormat format) {
    open(display);
    refresh();
    auto& slot = cache[static_cast<std::size_t>(format)];
    if (slot && slot->at == epoch()) return slot->bytes;
    const auto at = epoch();
    slot.reset();
    image_cache.reset();
    try {
      auto bytes = convert(conn->atom_of(format), conn->atom_of(format));
      slot = Cached{at, bytes};
      return bytes;
    } catch (...) {
      if (conn->dead->load()) conn.reset();
      throw;
    }
  }
};

// ---- owning ----

struct Clipboard::Owner {
  std::unique_ptr<ClipConnection> conn;
  std::thread thread;
  std::array<UniqueFd, 2> wake;  // read end, write end

  std::mutex mutex;
  struct Request {
    ClipboardFormat format;
    std::shared_ptr<const Bytes> bytes;
    std::promise<void> done;
  };
  std::deque<Request> requests;
  bool stopping = false;

  // Owner thread only from here on.
  std::optional<ClipboardFormat> format;
  std::shared_ptr<const Bytes> bytes;
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const Bytes> bytes;
    std::size_t offset;
    ClipClock::time_point deadline;
  };
  std::vector<Transfer> transfers;

  explicit Owner(const std::optional<std::string>& display) : conn(std::make_unique<ClipConnection>(display)) {
    XSync(conn->display, False);
    conn->check_alive("open");
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw Error("clipboard: pipe: " + os_error_text(errno));
    wake[0].reset(ends[0]);
    wake[1].reset(ends[1]);
    thread = std::thread([this] { run(); });
  }
  ~Owner() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    poke();
    if (thread.joinable()) thread.join();
    for (auto& r : requests) r.done.set_exception(std::make_exception_ptr(Error("clipboard: owner stopped")));
  }

  void poke() const {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(wake[1].get(), &byte, 1);
  }

  std::future<void> post(ClipboardFormat f, Bytes b) {
    Request request{f, std::make_shared<const Bytes>(std::move(b)), {}};
    auto done = request.done.get_future();
    {
      std::lock_guard lock(mutex);
      requests.push_back(std::move(request));
    }
    poke();
    return done;
  }

  bool dead() const { return conn->dead->load(); }

  void take_selection(Request& request) {
    Display* d = conn->display;
    xlib::XErrorTrap trap;
    format = request.format;
    bytes = request.bytes;
    XSetSelectionOwner(d, conn->clipboard, conn->window, CurrentTime);
    const Window owner = XGetSelectionOwner(d, conn->clipboard);
    if (const int code = trap.sync_error(d); code != 0 || dead()) {
      format.reset();
      bytes.reset();
      request.done.set_exception(std::make_exception_ptr(
          Error("clipboard: set selection owner: " + (dead() ? std::string("X connection lost") : xlib::x_error_text(d, code)))));
      return;
    }
    if (owner != conn->window) {
      format.reset();
      bytes.reset();
      request.done.set_exception(std::make_exception_ptr(Error("clipboard: the X server did not give us the selection")));
      return;
    }
    request.done.set_value();
  }

  void answer(const XSelectionRequestEvent& r) {
    Display* d = conn->display;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = 0;
    const Atom property = r.property != 0 ? r.property : r.target;  // obsolete requestors name none
    xlib::XErrorTrap trap;
    if (r.selection == conn->clipboard && format && bytes) {
      const Atom offered = conn->atom_of(*format);
      if (r.target == conn->targets) {
        const std::array<long, 2> list{static_cast<long>(conn->targets), static_cast<long>(offered)};
        XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.property = property;
      } else if (r.target == offered) {
        if (bytes->size() <= kClipIncrChunkBytes) {
          XChangeProperty(d, r.requestor, property, offered, 8, PropModeReplace, bytes->data(),
                          static_cast<int>(bytes->size()));
        } else {
          XSelectInput(d, r.requestor, PropertyChangeMask);
          const long size = static_cast<long>(bytes->size());
          XChangeProperty(d, r.requestor, property, conn->incr, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == r.requestor && t.property == property; });
          transfers.push_back({r.requestor, property, offered, bytes, 0, ClipClock::now() + kClipServeStallTimeout});
        }
        reply.property = property;
      }
    }
    XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    if (trap.sync_error(d) != 0) {
      // The requestor went away meanwhile: nothing to serve.
      std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == r.requestor; });
    }
  }

  void next_piece(const XPropertyEvent& p) {
    if (p.state != PropertyDelete) return;
    auto it = std::find_if(transfers.begin(), transfers.end(),
                           [&](const Transfer& t) { return t.requestor == p.window && t.property == p.atom; });
    if (it == transfers.end()) return;
    Display* d = conn->display;
    xlib::XErrorTrap trap;
    const std::size_t n = std::min(kClipIncrChunkBytes, it->bytes->size() - it->offset);
    XChangeProperty(d, it->requestor, it->property, it->type, 8, PropModeAppend, it->bytes->data() + it->offset,
                    static_cast<int>(n));
    it->offset += n;
    it->deadline = ClipClock::now() + kClipServeStallTimeout;
    const bool finished = n == 0;
    const Window requestor = it->requestor;
    if (finished) transfers.erase(it);
    if (finished && std::none_of(transfers.begin(), transfers.end(),
                                 [&](const Transfer& t) { return t.requestor == requestor; })) {
      XSelectInput(d, requestor, NoEventMask);
    }
    if (trap.sync_error(d) != 0) {
      std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == requestor; });
    }
  }

  void handle(XEvent& event) {
    switch (event.type) {
      case SelectionRequest:
        answer(event.xselectionrequest);
        break;
      case SelectionClear:
        // Another owner took it; a late clear of an earlier ownership is not ours to act on.
        if (event.xselectionclear.selection == conn->clipboard &&
            XGetSelectionOwner(conn->display, conn->clipboard) != conn->window) {
          format.reset();
          bytes.reset();
        }
        break;
      case PropertyNotify:
        next_piece(event.xproperty);
        break;
      default:
        break;
    }
  }

  void run() {
    Display* d = conn->display;
    for (;;) {
      while (!dead() && XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        handle(event);
      }
      std::deque<Request> todo;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        todo.swap(requests);
      }
      for (auto& request : todo) {
        if (dead()) {
          request.done.set_exception(std::make_exception_ptr(Error("clipboard: set: X connection lost")));
        } else {
          take_selection(request);
        }
      }
      if (!todo.empty()) continue;
      const auto now = ClipClock::now();
      // A requestor that stops taking pieces is dropped.
      std::erase_if(transfers, [&](const Transfer& t) { return t.deadline <= now; });
      int timeout = -1;
      for (const auto& t : transfers) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - now).count() + 1;
        timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
      }
      std::array<pollfd, 2> fds{pollfd{wake[0].get(), POLLIN, 0}, pollfd{dead() ? -1 : ConnectionNumber(d), POLLIN, 0}};
      ::poll(fds.data(), fds.size(), timeout);
      char drain[64];
      while (::read(wake[0].get(), drain, sizeof drain) > 0) {
      }
    }
  }
};

Clipboard::Clipboard(std::optional<std::string> display, ClipboardFreshness freshness)
    : display_(std::move(display)), reader_(std::make_unique<Reader>(freshness)) {}

Clipboard::~Clipboard() = default;

void Clipboard::set(ClipboardFormat format, Bytes bytes) {
  std::future<void> done;
  {
    // One owner thread at a time; a dead one is replaced.
    std::lock_guard lock(reader_->mutex);
    if (owner_ && owner_->dead()) owner_.reset();
    if (!owner_) owner_ = std::make_unique<Owner>(display_);
    done = owner_->post(format, std::move(bytes));
  }
  if (done.wait_for(kClipboardSetTimeout) != std::future_status::ready) {
    throw Error("clipboard: the owner thread did not take the selection in time");
  }
  done.get();
  // Our own set counts at once, whether or not the server's event has come in yet: a read
  // after it never answers from what the clipboard held before.
  std::lock_guard lock(reader_->mutex);
  ++reader_->own_sets;
}

void Clipboard::set_image(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
  set(ClipboardFormat::Png, encode_rgba_png(width, height, rgba));
}

std::optional<Bytes> Clipboard::read(ClipboardFormat format) {
  std::lock_guard lock(reader_->mutex);
  return reader_->read(display_, format);
}

std::optional<RgbaImage> Clipboard::read_image() {
  std::lock_guard lock(reader_->mutex);
  auto& r = *reader_;
  r.open(display_);
  r.refresh();
  if (r.image_cache && r.image_cache->at == r.epoch()) return r.image_cache->image;
  const auto at = r.epoch();
  r.image_cache.reset();
  auto png = r.read(display_, ClipboardFormat::Png);
  std::optional<RgbaImage> image;
  if (png) image = decode_png_rgba(*png, PngDecodeOptions{.grey_to_rgb = true});
  r.image_cache = Reader::CachedImage{at, image};
  return image;
}

std::vector<std::uint32_t> Clipboard::offered_targets() {
  std::lock_guard lock(reader_->mutex);
  auto& r = *reader_;
  r.open(display_);
  std::optional<Bytes> list;
  try {
    list = r.convert(r.conn->targets, XA_ATOM);
  } catch (...) {
    if (r.conn->dead->load()) r.conn.reset();
    throw;
  }
  std::vector<std::uint32_t> atoms;
  if (!list) return atoms;
  // Xlib hands 32-bit items as longs.
  for (std::size_t at = 0; at + sizeof(long) <= list->size(); at += sizeof(long)) {
    long atom = 0;
    std::memcpy(&atom, list->data() + at, sizeof atom);
    if (atom != 0) atoms.push_back(static_cast<std::uint32_t>(atom));
  }
  return atoms;
}

std::uint32_t Clipboard::target_atom(ClipboardFormat format) {
  std::lock_guard lock(reader_->mutex);
  reader_->open(display_);
  return static_cast<std::uint32_t>(reader_->conn->atom_of(format));
}

std::uint64_t Clipboard::change_count() {
  std::lock_guard lock(reader_->mutex);
  reader_->open(display_);
  reader_->refresh();
  return reader_->changes;
}

}  // namespace brimvale::platform
