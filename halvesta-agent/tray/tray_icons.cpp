/*
 * Draws the tray and window icons in code: each image is a coloured disc carrying a glyph for the
 * state, rendered pixel by pixel from signed distances with about one pixel of edge smoothing.
 * icon_rgba checks the size against ICON_SIZES and parses a name such as "paused-dark" into a
 * state and theme before drawing. tray_icon_image builds one ARGB pixmap for each size in
 * ICON_SIZES, and window_icon_rgba draws the Normal light icon at WINDOW_ICON_SIZE.
 */
#include "tray/tray_icons.h"

#include <algorithm>
#include <cmath>

namespace halvesta_agent::tray {
namespace {

struct Rgb {
  double r, g, b;
};

struct Palette {
  Rgb disc;
  Rgb glyph;
};

// Light desktops get deep colours with a white glyph, dark desktops bright
// ones with a dark glyph, so the icon stands out on either panel.
Palette palette(TrayIconState state, bool light) {
  const Rgb white{255, 255, 255}, ink{17, 20, 23};
  switch (state) {
    case TrayIconState::Normal: return light ? Palette{{31, 111, 92}, white} : Palette{{92, 194, 166}, ink};
    case TrayIconState::Paused: return light ? Palette{{95, 101, 107}, white} : Palette{{154, 161, 167}, ink};
    case TrayIconState::Attention: return light ? Palette{{180, 65, 47}, white} : Palette{{232, 115, 95}, ink};
  }
  return {};
}

// Distance from P to segment AB: t is P's projection onto AB, clamped to [0,1] so that beyond an
// end the distance is to that end. AB needs a nonzero length, since the projection divides by its
// squared length; each segment used here has one.
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Signed distance, in units of the icon's size, to the glyph of a state
// (negative inside), on a canvas from 0 to 1.
double glyph_distance(TrayIconState state, double x, double y, double stroke) {
  switch (state) {
    case TrayIconState::Normal:  // a tick
      return std::min(segment_distance(x, y, 0.30, 0.52, 0.44, 0.66), segment_distance(x, y, 0.44, 0.66, 0.71, 0.37)) -
             stroke;
    case TrayIconState::Paused:  // two bars
      return std::min(segment_distance(x, y, 0.40, 0.33, 0.40, 0.67), segment_distance(x, y, 0.60, 0.33, 0.60, 0.67)) -
             stroke;
    case TrayIconState::Attention:  // an exclamation mark
      return std::min(segment_distance(x, y, 0.5, 0.28, 0.5, 0.56) - stroke, std::hypot(x - 0.5, y - 0.72) - stroke * 1.1);
  }
  return 1;
}

std::string draw(TrayIconState state, bool light, int size) {
  const Palette p = palette(state, light);
  const double px = 1.0 / size;  // one pixel in canvas units
  // Thicker strokes at small sizes keep the glyph readable.
  const double stroke = size <= 16 ? 0.075 : 0.06;
  std::string out(static_cast<size_t>(size) * size * 4, '\0');
  for (int row = 0; row < size; ++row) {
    for (int col = 0; col < size; ++col) {
      const double x = (col + 0.5) * px, y = (row + 0.5) * px;
      const double disc = (std::hypot(x - 0.5, y - 0.5) - 0.46) / px;
      const double glyph = glyph_distance(state, x, y, stroke) / px;
      const double disc_cover = std::clamp(0.5 - disc, 0.0, 1.0);
      const double glyph_cover = std::clamp(0.5 - glyph, 0.0, 1.0) * disc_cover;
      const auto mix = [&](double a, double b) { return a * (1 - glyph_cover) + b * glyph_cover; };
      const size_t i = (static_cast<size_t>(row) * size + col) * 4;
      out[i] = static_cast<char>(std::lround(mix(p.disc.r, p.glyph.r)));
      out[i + 1] = static_cast<char>(std::lround(mix(p.disc.g, p.glyph.g)));
      out[i + 2] = static_cast<char>(std::lround(mix(p.disc.b, p.glyph.b)));
      out[i + 3] = static_cast<char>(std::lround(255 * disc_cover));
    }
  }
  return out;
}

// Compares the name exactly, case included, with each state's name followed by -light or -dark;
// anything else gives nullopt.
std::optional<std::pair<TrayIconState, bool>> parse_name(std::string_view name) {
  for (const TrayIconState s : {TrayIconState::Normal, TrayIconState::Paused, TrayIconState::Attention})
    for (const bool light : {true, false})
      if (name == std::string(icon_state_name(s)) + (light ? "-light" : "-dark")) return std::pair{s, light};
  return std::nullopt;
}

}  // namespace

std::optional<std::string> icon_rgba(std::string_view name, int size) {
  if (std::find(std::begin(ICON_SIZES), std::end(ICON_SIZES), size) == std::end(ICON_SIZES)) return std::nullopt;
  const auto parsed = parse_name(name);
  if (!parsed) return std::nullopt;
  return draw(parsed->first, parsed->second, size);
}

std::string window_icon_rgba() { return draw(TrayIconState::Normal, true, WINDOW_ICON_SIZE); }

// Reorders each 4-byte RGBA pixel into ARGB; trailing bytes short of a full pixel are dropped, so
// 6 bytes give 4.
std::string rgba_to_argb(std::string_view rgba) {
  std::string out(rgba.size() - rgba.size() % 4, '\0');
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    out[i] = rgba[i + 3];
    out[i + 1] = rgba[i];
    out[i + 2] = rgba[i + 1];
    out[i + 3] = rgba[i + 2];
  }
  return out;
}

// Fails with NotFound if any listed size draws nothing, and returns no partial list.
core::Result<std::vector<platform::TrayPixmap>> tray_icon_image(TrayIconState state, bool light) {
  const std::string name = std::string(icon_state_name(state)) + (light ? "-light" : "-dark");
  std::vector<platform::TrayPixmap> images;
  for (const int size : ICON_SIZES) {
    auto rgba = icon_rgba(name, size);
    if (!rgba) return core::Error(core::ErrorKind::NotFound, "no " + std::to_string(size) + " px tray icon");
    images.push_back({size, size, rgba_to_argb(*rgba)});
  }
  return images;
}

}  // namespace halvesta_agent::tray
