#include <algorithm>
#include <stdexcept>
#include <string>

#include "brimvale/testing/xvfb.hpp"
#include "brimvale/xlib/x_errors.hpp"

// X last: its macros clash with names in other headers.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace brimvale::testing {

// Through the process's one set of Xlib handlers: a window that another client destroys while a
// test walks the tree (a toolkit's short-lived windows) is an error the walk skips, not the end
// of the test program, as Xlib's default handler would make it.
XClient::XClient(const std::string& name) : display_(xlib::open_display(name)) {
  if (display_ == nullptr) throw std::runtime_error("XOpenDisplay " + name);
}

XClient::~XClient() { XCloseDisplay(display_); }

unsigned long XClient::root() const { return DefaultRootWindow(display_); }

void XClient::fill(int x, int y, unsigned width, unsigned height, std::uint32_t rgb) {
  GC gc = XCreateGC(display_, root(), 0, nullptr);
  XSetForeground(display_, gc, rgb);
  XSetSubwindowMode(display_, gc, IncludeInferiors);
  XFillRectangle(display_, root(), gc, x, y, width, height);
  XFreeGC(display_, gc);
  XSync(display_, False);
}

void XClient::resize(unsigned width, unsigned height) {
  place_output(width, height, 0, 0);
  XRRSetScreenSize(display_, root(), static_cast<int>(width), static_cast<int>(height), 200, 150);
  XSync(display_, False);
}

void XClient::place_output(unsigned width, unsigned height, int x, int y) {
  XRRScreenResources* res = XRRGetScreenResources(display_, root());
  std::string mode_name = std::to_string(width) + "x" + std::to_string(height) + "-test";
  XRRModeInfo info{};
  info.width = width;
  info.height = height;
  info.hTotal = width;
  info.vTotal = height;
  info.dotClock = static_cast<unsigned long>(width) * height * 60;
  info.name = mode_name.data();
  info.nameLength = static_cast<unsigned>(mode_name.size());
  const RRMode mode = XRRCreateMode(display_, root(), &info);
  XRRAddOutputMode(display_, res->outputs[0], mode);
  XRROutputInfo* output = XRRGetOutputInfo(display_, res, res->outputs[0]);
  XRRSetCrtcConfig(display_, res, output->crtc, CurrentTime, x, y, mode, RR_Rotate_0, &res->outputs[0], 1);
  XRRFreeOutputInfo(output);
  XRRFreeScreenResources(res);
  XSync(display_, False);
}

namespace {

RROutput output_named(Display* display, XRRScreenResources* res, const std::string& name) {
  for (int i = 0; i < res->noutput; ++i) {
    XRROutputInfo* info = XRRGetOutputInfo(display, res, res->outputs[i]);
    const bool match = info != nullptr && name == std::string(info->name, static_cast<std::size_t>(info->nameLen));
    if (info != nullptr) XRRFreeOutputInfo(info);
    if (match) return res->outputs[i];
  }
  throw std::runtime_error("no RandR output " + name);
}

}  // namespace

namespace {

RRMode add_mode(Display* display, Window root, RROutput output, const std::string& name, unsigned width,
                unsigned height) {
  std::string mode_name = std::to_string(width) + "x" + std::to_string(height) + "-" + name;
  XRRModeInfo info{};
  info.width = width;
  info.height = height;
  info.hTotal = width;
  info.vTotal = height;
  info.dotClock = static_cast<unsigned long>(width) * height * 60;
  info.name = mode_name.data();
  info.nameLength = static_cast<unsigned>(mode_name.size());
  const RRMode mode = XRRCreateMode(display, root, &info);
  XRRAddOutputMode(display, output, mode);
  return mode;
}

}  // namespace

void XClient::add_output_mode(const std::string& name, unsigned width, unsigned height) {
  XRRScreenResources* res = XRRGetScreenResources(display_, root());
  add_mode(display_, root(), output_named(display_, res, name), name, width, height);
  XRRFreeScreenResources(res);
  XSync(display_, False);
}

void XClient::show_output(const std::string& name, unsigned width, unsigned height, int x, int y) {
  XRRScreenResources* res = XRRGetScreenResources(display_, root());
  const RROutput id = output_named(display_, res, name);
  const RRMode mode = add_mode(display_, root(), id, name, width, height);
  int screen_width = DisplayWidth(display_, DefaultScreen(display_));
  int screen_height = DisplayHeight(display_, DefaultScreen(display_));
  const int right = x + static_cast<int>(width);
  const int bottom = y + static_cast<int>(height);
  if (right > screen_width || bottom > screen_height) {
    screen_width = std::max(screen_width, right);
    screen_height = std::max(screen_height, bottom);
    XRRSetScreenSize(display_, root(), screen_width, screen_height, screen_width / 4, screen_height / 4);
  }
  XRROutputInfo* output = XRRGetOutputInfo(display_, res, id);
  RRCrtc crtc = output->crtc;
  for (int c = 0; crtc == 0 && c < output->ncrtc; ++c) {
    XRRCrtcInfo* candidate = XRRGetCrtcInfo(display_, res, output->crtcs[c]);
    if (candidate->noutput == 0) crtc = output->crtcs[c];
    XRRFreeCrtcInfo(candidate);
  }
  XRRFreeOutputInfo(output);
  RROutput outputs[] = {id};
  const Status status = crtc == 0 ? RRSetConfigFailed
                                  : XRRSetCrtcConfig(display_, res, crtc, CurrentTime, x, y, mode, RR_Rotate_0, outputs, 1);
  XRRFreeScreenResources(res);
  // The dummy driver connects an output once it shows something; a probe makes the server's
  // record of connections (what other clients read) say so.
  XRRFreeScreenResources(XRRGetScreenResources(display_, root()));
  XSync(display_, False);
  if (status != RRSetConfigSuccess) throw std::runtime_error("cannot show output " + name);
}

void XClient::turn_off_output(const std::string& name) {
  XRRScreenResources* res = XRRGetScreenResources(display_, root());
  XRROutputInfo* output = XRRGetOutputInfo(display_, res, output_named(display_, res, name));
  if (output->crtc != 0) XRRSetCrtcConfig(display_, res, output->crtc, CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0);
  XRRFreeOutputInfo(output);
  XRRFreeScreenResources(res);
  XSync(display_, False);
}

void XClient::add_monitor(const std::string& name, int x, int y, int width, int height) {
  XRRMonitorInfo* m = XRRAllocateMonitor(display_, 0);
  m->name = XInternAtom(display_, name.c_str(), False);
  m->x = x;
  m->y = y;
  m->width = width;
  m->height = height;
  m->mwidth = width / 4;
  m->mheight = height / 4;
  XRRSetMonitor(display_, root(), m);
  XRRFreeMonitors(m);
  XSync(display_, False);
}

void XClient::warp_pointer(int x, int y) {
  XWarpPointer(display_, None, root(), 0, 0, 0, 0, x, y);
  XSync(display_, False);
}

std::pair<int, int> XClient::pointer() const {
  Window root_return = 0;
  Window child = 0;
  int root_x = 0;
  int root_y = 0;
  int win_x = 0;
  int win_y = 0;
  unsigned mask = 0;
  XQueryPointer(display_, root(), &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask);
  return {root_x, root_y};
}

}  // namespace brimvale::testing
