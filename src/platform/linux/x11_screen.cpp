/*
 * Captures one monitor as packed 8-bit RGB. Each capture opens its own connection, picks a
 * rectangle through XRandR, clips it to the root window, fetches the pixels in one request and
 * converts them row by row. No state is kept between captures. Missing monitor data falls back to
 * the whole root window, while a failed connection or image request gives an empty result.
 */
#include "platform/linux/x11_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <optional>

#include "platform/linux/x11_errors.h"

namespace talvenor {
namespace {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The rectangle of the primary monitor on the root window.
std::optional<Rect> primary_rect(Display* d, ::Window root) {
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base)) return std::nullopt;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
  if (!res) return std::nullopt;
  std::optional<Rect> primary, at_origin;
  const RROutput wanted = XRRGetOutputPrimary(d, root);
  for (int i = 0; i < res->noutput; ++i) {
    XRROutputInfo* out = XRRGetOutputInfo(d, res, res->outputs[i]);
    if (!out) continue;
    // A connected output without a CRTC is showing nothing and has no position.
    if (out->connection == RR_Connected && out->crtc) {
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, out->crtc)) {
        if (crtc->width > 0 && crtc->height > 0) {
          const Rect r{crtc->x, crtc->y, static_cast<int>(crtc->width), static_cast<int>(crtc->height)};
          if (res->outputs[i] == wanted) primary = r;
          // The first monitor at 0,0 is kept, so a mirrored output does not replace it.
          if (r.x == 0 && r.y == 0 && !at_origin) at_origin = r;
        }
        XRRFreeCrtcInfo(crtc);
      }
    }
    XRRFreeOutputInfo(out);
  }
  XRRFreeScreenResources(res);
  return primary ? primary : at_origin;
}

class X11Screen final : public ScreenSource {
 public:
  std::optional<RgbImage> capture_primary() override {
    Display* d = open_own_display();
    if (!d) return std::nullopt;
    auto image = capture(d);
    close_own_display(d);
    return image;
  }

 private:
  static std::optional<RgbImage> capture(Display* d) {
    XErrorScope scope(d);
    const ::Window root = DefaultRootWindow(d);
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, root, &attrs)) return std::nullopt;
    Rect r{0, 0, attrs.width, attrs.height};
    if (auto p = primary_rect(d, root)) {
      // Clip to the root window: a monitor can reach past it while the screen is being reconfigured.
      const int x1 = std::max(p->x, 0), y1 = std::max(p->y, 0);
      const int x2 = std::min(p->x + p->width, attrs.width), y2 = std::min(p->y + p->height, attrs.height);
      // When clipping leaves nothing, r stays the whole root window. On a root 1920 wide, a
      // monitor at x 1280 that is 1024 wide is cut to 640.
      if (x2 > x1 && y2 > y1) r = {x1, y1, x2 - x1, y2 - y1};
    }
    if (r.width <= 0 || r.height <= 0) return std::nullopt;
    XImage* img = XGetImage(d, root, r.x, r.y, static_cast<unsigned>(r.width), static_cast<unsigned>(r.height),
                            AllPlanes, ZPixmap);
    if (!img) return std::nullopt;
    // This also covers errors from the XRandR queries above, since the scope began before them.
    if (scope.failed()) {
      XDestroyImage(img);
      return std::nullopt;
    }
    RgbImage out;
    out.width = r.width;
    out.height = r.height;
    out.pixels.resize(static_cast<std::size_t>(r.width) * r.height * 3);
    std::uint8_t* o = out.pixels.data();
    // With this layout the bytes lie in memory as blue, green, red and one unused, so rows can be
    // read directly; other layouts go through XGetPixel and the masks.
    const bool bgrx = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
                      img->green_mask == 0xff00 && img->blue_mask == 0xff;
    for (int y = 0; y < r.height; ++y) {
      if (bgrx) {
        // Rows are stepped by bytes_per_line because they may be padded.
        const auto* row = reinterpret_cast<const std::uint8_t*>(img->data) + static_cast<std::size_t>(y) * img->bytes_per_line;
        for (int x = 0; x < r.width; ++x, o += 3) {
          o[0] = row[4 * x + 2];
          o[1] = row[4 * x + 1];
          o[2] = row[4 * x];
        }
      } else {
        for (int x = 0; x < r.width; ++x, o += 3) {
          const unsigned long p = XGetPixel(img, x, y);
          o[0] = channel(p, img->red_mask);
          o[1] = channel(p, img->green_mask);
          o[2] = channel(p, img->blue_mask);
        }
      }
    }
    XDestroyImage(img);
    return out;
  }

  // One colour channel scaled to 8 bits, whatever its mask.
  static std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    // Without a set bit the loop below would never find its end.
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    // For mask 0xf800, shift is 11 and max is 31, so a field of 31 becomes 255 and 16 becomes 131.
    const unsigned long max = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
  }
};

}  // namespace

std::shared_ptr<ScreenSource> make_x11_screen_source() { return std::make_shared<X11Screen>(); }

}  // namespace talvenor
