/*
 * Starts a private Xvfb server, takes screenshots of it and measures them. TPrivateDisplay owns
 * the server process for its lifetime. Shot writes an xwd file, converts it to a PPM beside it
 * with convert and reads that into a TImage. SaveCrop reads the same xwd file, so it must follow a
 * Shot with that path. FilledFraction and PixelsUnlike compare pixels from At against a colour
 * with a per-channel tolerance.
 */
#include "Screen.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

// Fields the text does not supply stay 0.
TRect ParseRect(const std::string& text) {
  TRect r;
  std::istringstream in(text);
  in >> r.left >> r.top >> r.right >> r.bottom;
  return r;
}

TColour ParseColour(const std::string& text) {
  TColour c{-1, -1, -1};
  std::istringstream in(text);
  in >> c[0] >> c[1] >> c[2];
  return c;
}

// Rows are stored top to bottom with three bytes per pixel: on an 800-wide image, (10, 2) starts
// at (2*800+10)*3 = 4830. Off-image points give -1 in every channel.
TColour TImage::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return {-1, -1, -1};
  size_t at = (static_cast<size_t>(y) * width + x) * 3;
  return {rgb[at], rgb[at + 1], rgb[at + 2]};
}

namespace {

// Each channel must be within the tolerance on its own; the largest difference decides.
bool Near(const TColour& a, const TColour& b, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}

// Runs a shell command line, bounded in time; true when it succeeded.
bool Shell(const std::string& command) {
  return std::system(("timeout 30 sh -c '" + command + "'").c_str()) == 0;
}

}  // namespace

// Only the middle row counts, two pixels in from each side. For a bar from 10 to 110, x runs over
// 12..107: 96 pixels, and 48 matches give 0.5. A bar 4 pixels wide or less gives -1.
double FilledFraction(const TImage& shot, const TRect& bar, const TColour& fill) {
  // Inside the bar's border.
  const int left = bar.left + 2, right = bar.right - 2, y = (bar.top + bar.bottom) / 2;
  if (right <= left) return -1;
  int filled = 0;
  for (int x = left; x < right; ++x)
    if (Near(shot.At(x, y), fill, 40)) ++filled;
  return static_cast<double>(filled) / (right - left);
}

// The rectangle is half-open: right and bottom are excluded.
int PixelsUnlike(const TImage& shot, const TRect& area, const TColour& colour) {
  int count = 0;
  for (int y = area.top; y < area.bottom; ++y)
    for (int x = area.left; x < area.right; ++x)
      if (!Near(shot.At(x, y), colour, 60)) ++count;
  return count;
}

TPrivateDisplay::TPrivateDisplay(int width, int height) {
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // The first number lies between 200 and 699, depending on the pid; pid 1234 tries 434 to 453.
  // Numbers with a socket or a lock file already present are skipped.
  for (int n = 200 + getpid() % 500, tries = 0; tries < 20; ++n, ++tries) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    if (fs::exists(socket) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
    std::string display = ":" + std::to_string(n);
    std::vector<std::string> args = {"Xvfb", display, "-screen", "0", screen, "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Xvfb's standard streams go to /dev/null, so it prints nothing into the test's output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // When Xvfb cannot be spawned, no other number is tried; pid_ stays -1 and Running is false.
    if (rc != 0) return;
    // Up when its socket is there; gone when another display took the number first.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    // Waits until the socket appears, Xvfb exits or ten seconds pass.
    while (!fs::exists(socket) && waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A socket alone is not enough: it may belong to another server while ours has already exited.
    if (fs::exists(socket) && waitpid(pid, &status, WNOHANG) == 0) {
      pid_ = pid;
      name_ = display;
      return;
    }
    // The process is killed and reaped, so it leaves no zombie, and the next number is tried.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

TPrivateDisplay::~TPrivateDisplay() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

// If xwd, convert or opening the PPM fails, the result is an empty image of width 0.
TImage TPrivateDisplay::Shot(const fs::path& xwdFile) const {
  TImage image;
  const fs::path ppm = fs::path(xwdFile).replace_extension(".ppm");
  if (!Shell("xwd -root -silent -display " + name_ + " -out \"" + xwdFile.string() + "\" && convert \"" +
             xwdFile.string() + "\" \"" + ppm.string() + "\""))
    return image;
  FILE* in = std::fopen(ppm.c_str(), "rb");
  if (!in) return image;
  // "P6", width, height, maximum value; comments run from "#" to the line's end.
  auto number = [in]() -> long {
    int c = std::fgetc(in);
    for (;;) {
      if (c == '#') {
        while (c != EOF && c != '\n') c = std::fgetc(in);
      } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
        c = std::fgetc(in);
      } else {
        break;
      }
    }
    long value = -1;
    while (c >= '0' && c <= '9' && value < 100000) {
      value = (value < 0 ? 0 : value * 10) + (c - '0');
      c = std::fgetc(in);
    }
    return value;  // the one blank after the number is read with it
  };
  if (std::fgetc(in) == 'P' && std::fgetc(in) == '6') {
    const long width = number(), height = number(), maxValue = number();
    // A maximum value of 255 means one byte per channel, which matches the rgb layout.
    if (width > 0 && height > 0 && width <= 8192 && height <= 8192 && maxValue == 255) {
      image.width = static_cast<int>(width);
      image.height = static_cast<int>(height);
      image.rgb.resize(static_cast<size_t>(image.width) * image.height * 3);
      // On a short read the whole image is reset to empty, so a partial picture is never returned.
      if (std::fread(image.rgb.data(), 1, image.rgb.size(), in) != image.rgb.size()) image = TImage{};
    }
  }
  std::fclose(in);
  return image;
}

bool SaveCrop(const fs::path& xwdFile, const TRect& area, const fs::path& png) {
  fs::create_directories(png.parent_path());
  // The geometry is WxH+left+top: a rectangle 200 240 600 360 gives "400x120+200+240". +repage
  // then drops the crop's offset.
  const std::string geometry = std::to_string(area.Width()) + "x" + std::to_string(area.Height()) + "+" +
                               std::to_string(area.left) + "+" + std::to_string(area.top);
  // No time stamps in the file, so that an unchanged picture is an unchanged file.
  return Shell("convert \"" + xwdFile.string() + "\" -crop " + geometry + " +repage -strip -define png:exclude-chunks=date,time \"" +
               png.string() + "\"");
}

}  // namespace e2e
