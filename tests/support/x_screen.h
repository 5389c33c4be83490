#pragma once
// What the X server shows, pixel by pixel: the whole screen of the display in DISPLAY as RGB,
// for tests that check that nothing was drawn over a page (a dialog, a print preview), with a
// PPM copy a person can look at.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

// Xlib's macros (None, Status, Bool) come after every other header.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velmora::testing {

struct ScreenShot {
  int width = 0, height = 0;
  std::vector<std::uint32_t> rgb;  // 0xRRGGBB, row by row

  // The share of the pixels (0..1) that are `colour`.
  double share_of(std::uint32_t colour) const {
    if (rgb.empty()) return 0;
    std::size_t n = 0;
    for (const std::uint32_t p : rgb) n += p == colour;
    return static_cast<double>(n) / static_cast<double>(rgb.size());
  }
  void save_ppm(const std::filesystem::path& file) const {
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << width << ' ' << height << "\n255\n";
    for (const std::uint32_t p : rgb) {
      const char c[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
      out.write(c, 3);
    }
  }
};

// The root window's picture; empty when the display does not answer.
inline ScreenShot grab_screen() {
  ScreenShot shot;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return shot;
  const Window root = DefaultRootWindow(display);
  XWindowAttributes a{};
  XGetWindowAttributes(display, root, &a);
  if (XImage* image = XGetImage(display, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap)) {
    shot.width = a.width;
    shot.height = a.height;
    shot.rgb.reserve(static_cast<std::size_t>(a.width) * a.height);
    for (int y = 0; y < a.height; ++y) {
      for (int x = 0; x < a.width; ++x) shot.rgb.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
    }
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return shot;
}

}  // namespace velmora::testing
