// A display of the test's own (Xvfb) and screenshots of it: what a user of the window build sees.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

struct TRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
};
// "left top right bottom".
TRect ParseRect(const std::string& text);

using TColour = std::array<int, 3>;
// "r g b".
TColour ParseColour(const std::string& text);

struct TImage {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  TColour At(int x, int y) const;
};

// The share of the bar's inner width drawn in the fill colour, along its middle row.
double FilledFraction(const TImage& shot, const TRect& bar, const TColour& fill);
// How many pixels in the rectangle differ clearly from the colour (text drawn on a face).
int PixelsUnlike(const TImage& shot, const TRect& area, const TColour& colour);

class TPrivateDisplay {
 public:
  // An Xvfb screen of this size on a free display number; no other test draws on it.
  TPrivateDisplay(int width, int height);
  ~TPrivateDisplay();
  TPrivateDisplay(const TPrivateDisplay&) = delete;
  TPrivateDisplay& operator=(const TPrivateDisplay&) = delete;

  bool Running() const { return pid_ > 0; }
  const std::string& Name() const { return name_; }
  // The whole screen, kept as an xwd file too (for SaveCrop).
  TImage Shot(const std::filesystem::path& xwdFile) const;

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Writes the part of an xwd shot as a PNG file.
bool SaveCrop(const std::filesystem::path& xwdFile, const TRect& area, const std::filesystem::path& png);

}  // namespace e2e
