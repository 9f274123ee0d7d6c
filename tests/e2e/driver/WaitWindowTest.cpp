// End to end, on a screen of the tests' own: the wait window of the window build while the
// real road runs, and the error box of a failed road, as a user sees them. With
// VL_SCREENSHOT_DIR set, the pictures are saved there as wait-window.png and error-box.png.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "Installer.h"
#include "Screen.h"
#include "WineRun.h"

namespace e2e {
namespace {

constexpr int kScreenWidth = 800;
constexpr int kScreenHeight = 600;

template <class Done>
bool WaitUntil(Done done, int timeoutMs = 20000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

fs::path ScreenshotDir() {
  const char* dir = std::getenv("VL_SCREENSHOT_DIR");
  return dir && *dir ? fs::path(dir) : fs::path();
}

class WaitWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = std::make_unique<TPrivateDisplay>(kScreenWidth, kScreenHeight); }
  static void TearDownTestSuite() { display_.reset(); }

  void SetUp() override {
    if (!display_->Running()) GTEST_SKIP() << "no Xvfb";
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string id = std::string(info->name()) + "_" + std::to_string(counter++) + "_" + std::to_string(getpid());
    work_ = fs::path(CM_BINARY_DIR) / "e2e" / ("wait_" + id);
    fs::remove_all(work_);
    fs::create_directories(work_ / "tmp");
    fs::create_directories(work_ / "app dir");
    // A virtual desktop as large as the screen, named for this run only.
    desktop_ = "vl_" + id;
  }
  // What a failure leaves stays for a look.
  void TearDown() override {
    if (!HasFailure() && !work_.empty()) fs::remove_all(work_);
  }

  std::map<std::string, std::string> Environment(std::map<std::string, std::string> extra) {
    extra["DISPLAY"] = display_->Name();
    extra["VL_LAUNCH_DESKTOP"] = desktop_;
    extra["VL_LAUNCH_DESKTOP_SIZE"] = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight);
    return extra;
  }

  // Runs the probe on the same desktop; its record.
  std::map<std::string, std::string> Probe(int position, bool poke) {
    fs::path result = work_ / "probe.txt";
    fs::remove(result);
    RunWine({(Win64Dir() / "tests" / "e2e" / "wait_probe.exe").string(), WindowsPath(result),
             std::to_string(position), poke ? "poke" : "look", desktop_},
            {{"DISPLAY", display_->Name()}}, 30000);
    return ParseRecord(ReadFile(result));
  }

  TImage Shot(const std::string& name) { return display_->Shot(work_ / (name + ".xwd")); }

  void Save(const std::string& shot, const TRect& area, const std::string& png) {
    fs::path dir = ScreenshotDir();
    if (dir.empty()) return;
    EXPECT_TRUE(SaveCrop(work_ / (shot + ".xwd"), area, dir / png)) << png;
  }

  // The bar's fill along its middle row, within two pixels of the expected share.
  void ExpectFill(const TImage& shot, const std::map<std::string, std::string>& probe, int quarters) {
    const TRect bar = ParseRect(probe.at("bar_rect"));
    const double fraction = FilledFraction(shot, bar, ParseColour(probe.at("highlight")));
    const double tolerance = 2.5 / (bar.Width() - 4);
    EXPECT_NEAR(fraction, quarters / 4.0, tolerance) << quarters << " quarters";
  }

  std::string Quoted(const fs::path& p) { return "\"" + WindowsPath(p) + "\""; }

  static inline std::unique_ptr<TPrivateDisplay> display_;
  fs::path work_;
  std::string desktop_;
};

TEST_F(WaitWindow, WhileTheRoadRuns) {
  fs::path installer = work_ / "app dir" / "install.exe";
  MakeTestInstaller({.waitingDecoder = true}, installer);
  const fs::path go = work_ / "go";
  TRunningProgram run = StartWindowsProgram(installer, Quoted(installer), work_ / "tmp",
                                            Environment({{"VL_TEST_RECORD", WindowsPath(work_ / "record.txt")},
                                                         {"VL_TEST_EXIT_CODE", "3010"},
                                                         {"VL_DECODER_GO", WindowsPath(go)}}));
  // The decoder holds the road after the second step: lzma.exe and Setup.lzma are written.
  auto probe = Probe(2, false);
  if (probe["found"] != "1") Shot("not_found");
  ASSERT_EQ(probe["found"], "1") << "on the desktop " << probe["on_desktop"] << ", windows" << probe["windows"]
                                 << ", bar at " << probe["bar_pos"];
  EXPECT_EQ(probe["title"], "Please Wait...");
  EXPECT_EQ(probe["text"], "Extracting setup files...");
  EXPECT_EQ(probe["bar_max"], "4");
  EXPECT_EQ(probe["button"], "&Cancel");
  EXPECT_EQ(probe["button_enabled"], "0");
  const TRect dialog = ParseRect(probe["dialog"]);
  const TRect fullscreen = ParseRect(probe["fullscreen"] + " 0 0");
  EXPECT_EQ(dialog.left, (fullscreen.left - 400) / 2);
  EXPECT_EQ(dialog.top, (fullscreen.top - 120) / 2);
  EXPECT_EQ(dialog.Width(), 400);
  EXPECT_EQ(dialog.Height(), 120);

  TImage shot = Shot("road");
  ASSERT_EQ(shot.width, kScreenWidth);
  ExpectFill(shot, probe, 2);
  // The text line is drawn: dark pixels on the face colour.
  EXPECT_GT(PixelsUnlike(shot, ParseRect(probe["text_rect"]), ParseColour(probe["face"])), 50);
  Save("road", dialog, "wait-window.png");

  // Neither a move nor Escape and C change anything the road depends on.
  auto poked = Probe(2, true);
  EXPECT_EQ(poked["dialog_after_move"], probe["dialog"]);
  EXPECT_EQ(poked["keys_handled"], "1");
  EXPECT_EQ(poked["button_enabled_after_keys"], "0");
  EXPECT_EQ(poked["dialog_after_keys"], "1");
  TImage after = Shot("road_after");
  ExpectFill(after, probe, 2);

  WriteFile(go, "");
  TRunResult r = FinishWindowsProgram(run, 60000);
  EXPECT_EQ(r.exitCode, 3010);
  EXPECT_TRUE(fs::exists(work_ / "record.txt")) << "the setup program ran";
  EXPECT_EQ(r.values.count("box_title"), 0u);
  EXPECT_TRUE(fs::is_empty(work_ / "tmp"));
}

TEST_F(WaitWindow, BarFillsByQuarters) {
  const fs::path dir = work_ / "steps";
  fs::create_directories(dir);
  fs::path app = Win64Dir() / "tests" / "e2e" / "wait_steps.exe";
  TRunningProgram run = StartWindowsProgram(app, "wait_steps " + WindowsPath(dir), work_ / "tmp", Environment({}));
  std::map<std::string, std::string> probe;
  for (int n = 1; n <= 4; ++n) {
    WriteFile(dir / ("step" + std::to_string(n)), "");
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir / ("shown" + std::to_string(n))); })) << n;
    probe = Probe(n, false);
    ASSERT_EQ(probe["found"], "1") << n;
    EXPECT_EQ(probe["bar_pos"], std::to_string(n));
    ExpectFill(Shot("quarter" + std::to_string(n)), probe, n);
  }
  WriteFile(dir / "done", "");
  EXPECT_EQ(FinishWindowsProgram(run, 30000).exitCode, 0);
}

TEST_F(WaitWindow, ErrorBoxOfAFailedRoad) {
  fs::path installer = work_ / "app dir" / "install.exe";
  MakeTestInstaller({.package = {.info = true, .caption = "Velloran"}, .setupProgram = std::string(4096, 'x')},
                    installer);
  const fs::path hold = work_ / "hold";
  TRunningProgram run =
      StartWindowsProgram(installer, Quoted(installer), work_ / "tmp", Environment({{"VL_LAUNCH_BOX_HOLD", WindowsPath(hold)}}));
  const fs::path boxFile = work_ / "hold.box";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(boxFile) && !ReadFile(boxFile).empty(); }));
  // It is up until the hold file exists.
  auto box = ParseRecord(ReadFile(boxFile));
  EXPECT_EQ(box["wait_window_visible"], "0") << "the wait window goes before the box";
  const TRect rect = ParseRect(box["box_rect"]);
  EXPECT_GT(rect.Width(), 100);
  EXPECT_GT(rect.Height(), 50);
  // The box is drawn: its face differs from the desktop behind it.
  TImage shot;
  EXPECT_TRUE(WaitUntil([&] {
    shot = Shot("box");
    TColour desktop = shot.At(2, 2);
    return shot.width > 0 && PixelsUnlike(shot, rect, desktop) > rect.Width() * rect.Height() / 2;
  }));
  Save("box", rect, "error-box.png");
  WriteFile(hold, "");
  TRunResult r = FinishWindowsProgram(run, 30000);
  EXPECT_EQ(r.exitCode, 6);
  EXPECT_EQ(r.values["box_title"], "Velloran Setup");
  EXPECT_EQ(r.values["box_text"].rfind("Failed to create process: ; ", 0), 0u) << r.values["box_text"];
  EXPECT_TRUE(fs::is_empty(work_ / "tmp"));
}

}  // namespace
}  // namespace e2e
