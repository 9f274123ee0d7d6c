#include "AppRemoteControl.h"

#include <gtest/gtest.h>
#include <aclapi.h>

#include <memory>
#include <string>

#include "FailureText.h"
#include "NotifyTestSupport.h"
#include "Objects.h"
#include "Paths.h"
#include "WinServices.h"

namespace {

std::string RcChild(const std::string& args) {
  return EncloseInQuotes(ExtractPathPart(GetModuleFileNameChecked(nullptr)) + "cm\\win\\rcchild\\cm_rc_child.exe") +
         " " + args;
}

// A name of the test's own, so no other program's objects are touched.
std::string TestAppName(const char* what) { return std::string("rctest_") + what + "_" + std::to_string(GetCurrentProcessId()); }

uint64_t ThreadCpuMs(HANDLE thread) {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(thread, &created, &exited, &kernel, &user)) return 0;
  auto value = [](const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return (value(kernel) + value(user)) / 10000;
}

TEST(AppRemoteControlNames, CaptionAndLowerCaseProgramName) {
  // No "info.dat" beside the tests: the caption is "Velloran".
  EXPECT_EQ(GetControlEventName("Install", 3), "Global\\TovmarVelloran_install_Event_3");
  EXPECT_EQ(GetControlEventName("Install", 18), "Global\\TovmarVelloran_install_Event_18");
  EXPECT_EQ(GetControlMutexName("Install", 1), "Global\\TovmarVelloran_install_Mutex");
  EXPECT_EQ(GetControlMutexName("Install", 0),
            "TovmarVelloran_install_Mutex_" + GetUserNameStr() + "_" + GetWindowStationName());
  EXPECT_EQ(GetControlApplicationName(), "cm_win_tests");
}

// Window mode on the test's thread, as in a program with a message loop.
class AppRemoteControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_ = std::make_unique<TNotifyQueue>();
    queue_->Attach();
    queue_->SetMode(kNotifyWindowMode);
  }
  void TearDown() override {
    control_.reset();
    queue_.reset();
  }
  void Make(const char* what) {
    control_ = std::make_unique<TAppRemoteControl>(TestAppName(what));
    ASSERT_NE(control_->Watcher(), nullptr);
  }
  // A handle of the watcher that stays valid after the instance is gone.
  HANDLE WatcherHandle() {
    HANDLE h = nullptr;
    DuplicateHandle(GetCurrentProcess(), control_->Watcher()->Handle(), GetCurrentProcess(), &h, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    return h;
  }

  TLogCatcher log_;
  std::unique_ptr<TNotifyQueue> queue_;
  std::unique_ptr<TAppRemoteControl> control_;
};

TEST_F(AppRemoteControlTest, ASecondProcessOfTheProgramFindsBothMutexes) {
  Make("mutex");
  EXPECT_FALSE(control_->MutexExisted(0));
  EXPECT_FALSE(control_->MutexExisted(1));
  EXPECT_EQ(RunProcess(RcChild("exists " + control_->ApplicationName()), true, 0), 3);
  // With this instance gone, a new one is the first again.
  control_.reset();
  EXPECT_EQ(RunProcess(RcChild("exists " + TestAppName("mutex")), true, 0), 0);
}

TEST_F(AppRemoteControlTest, CommandOneFromAnotherProcessEndsTheMessageLoop) {
  Make("quit");
  DWORD arrived = 0;
  int commands = 0;
  control_->SetHandler(kControlQuitCommand, [&](TAppRemoteControl&) {
    arrived = GetTickCount();
    ++commands;
  });
  // Should the command never come, the loop still ends.
  bool rescued = false;
  auto rescue = CreateClock(20000, true, [&](TClock&) {
    rescued = true;
    PostQuitMessage(0);
  });
  const int clocks = TClock::Count();
  ASSERT_EQ(RunProcess(RcChild("set " + control_->ApplicationName() + " 1"), true, 0), 0);
  RunMessageLoop(0);
  const DWORD ended = GetTickCount();
  ASSERT_FALSE(rescued);
  EXPECT_EQ(commands, 1);
  EXPECT_LT(ended - arrived, 1000u) << "about 50 ms are expected";
  // The watcher took the command: the event is reset.
  EXPECT_EQ(WaitForSingleObject(control_->Event(1), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(TClock::Count(), clocks + 1);
  TClock* quit = control_->QuitClock();
  ASSERT_NE(quit, nullptr);
  // The command again: the same clock ends the next loop, and none is added.
  SetEvent(control_->Event(1));
  RunMessageLoop(0);
  EXPECT_FALSE(rescued);
  EXPECT_EQ(commands, 2);
  EXPECT_EQ(control_->QuitClock(), quit);
  EXPECT_EQ(TClock::Count(), clocks + 1);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  control_.reset();
  EXPECT_EQ(TClock::Count(), clocks);
}

TEST_F(AppRemoteControlTest, FreeingTheInstanceEndsTheWatcher) {
  Make("free");
  HANDLE watcher = WatcherHandle();
  control_.reset();
  EXPECT_EQ(WaitForSingleObject(watcher, 5000), WAIT_OBJECT_0);
  CloseHandle(watcher);
}

TEST_F(AppRemoteControlTest, ASetEventIsTakenOnceAndDoesNotSpinTheWatcher) {
  Make("spin");
  int handled = 0;
  control_->SetHandler(5, [&](TAppRemoteControl&) { ++handled; });
  HANDLE watcher = WatcherHandle();
  const uint64_t before = ThreadCpuMs(watcher);
  SetEvent(control_->Event(5));
  PumpFor(500);
  const uint64_t used = ThreadCpuMs(watcher) - before;
  EXPECT_EQ(handled, 1);
  EXPECT_LT(used, 100u) << "watcher CPU in ms";
  CloseHandle(watcher);
}

TEST_F(AppRemoteControlTest, AnEventThatCannotBeResetIsDropped) {
  // Made first by "another user": everyone may only wait on it.
  const std::string app = TestAppName("foreign");
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  alignas(8) uint8_t aclBuffer[256];
  auto acl = reinterpret_cast<PACL>(aclBuffer);
  DWORD sidSize = SECURITY_MAX_SID_SIZE;
  alignas(8) uint8_t world[SECURITY_MAX_SID_SIZE];
  ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, world, &sidSize));
  ASSERT_TRUE(InitializeAcl(acl, sizeof aclBuffer, ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, SYNCHRONIZE, world));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  const std::u16string name = AnsiToWide(GetControlEventName(app, 4));
  HANDLE foreign = CreateEventW(&sa, TRUE, FALSE, W(name));
  ASSERT_NE(foreign, nullptr);
  // Does this system check access at all? Without checks the event is simply ours.
  HANDLE probe = OpenEventW(EVENT_MODIFY_STATE, FALSE, W(name));
  if (probe) CloseHandle(probe);
  control_ = std::make_unique<TAppRemoteControl>(app);
  ASSERT_NE(control_->Watcher(), nullptr);
  int handled = 0;
  control_->SetHandler(4, [&](TAppRemoteControl&) { ++handled; });
  HANDLE watcher = WatcherHandle();
  const uint64_t before = ThreadCpuMs(watcher);
  SetEvent(foreign);
  PumpFor(500);
  EXPECT_LT(ThreadCpuMs(watcher) - before, 100u);
  const auto warnings = TLogCatcher::TakeWarnings();
  if (probe) {
    EXPECT_EQ(handled, 1);
    EXPECT_TRUE(warnings.empty());
  } else {
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "Application control: command event 4 cannot be reset; it is no longer waited for."});
  }
  // The other commands still come through.
  int other = 0;
  control_->SetHandler(6, [&](TAppRemoteControl&) { ++other; });
  SetEvent(control_->Event(6));
  EXPECT_TRUE(PumpUntil([&] { return other == 1; }, 5000));
  CloseHandle(watcher);
  CloseHandle(foreign);
}

TEST_F(AppRemoteControlTest, AFailedWaitEndsTheWatcherWithAWarning) {
  Make("failed");
  HANDLE watcher = WatcherHandle();
  // The watcher's next wait meets a closed handle.
  CloseHandle(control_->Event(7));
  SetEvent(control_->Event(5));
  EXPECT_EQ(WaitForSingleObject(watcher, 5000), WAIT_OBJECT_0);
  const auto warnings = TLogCatcher::TakeWarnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(StartsWith(warnings[0], "Application control: waiting for the command events failed")) << warnings[0];
  CloseHandle(watcher);
}

// The ACEs of an object's access list: rights by account.
std::vector<std::pair<WELL_KNOWN_SID_TYPE, DWORD>> WellKnownAces(HANDLE object, std::vector<DWORD>& others) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::vector<std::pair<WELL_KNOWN_SID_TYPE, DWORD>> found;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) !=
          ERROR_SUCCESS ||
      !dacl)
    return found;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &allowed->SidStart;
    bool known = false;
    for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinWorldSid})
      if (IsWellKnownSid(sid, type)) {
        found.push_back({type, allowed->Mask});
        known = true;
      }
    if (!known) others.push_back(allowed->Mask);
  }
  LocalFree(sd);
  return found;
}

TEST_F(AppRemoteControlTest, OtherUsersMayWaitButNotSignal) {
  Make("security");
  struct Case {
    HANDLE object;
    DWORD own, admin;
  } cases[] = {
      {control_->Event(1), EVENT_ALL_ACCESS, SYNCHRONIZE | EVENT_MODIFY_STATE},
      {control_->Mutex(0), MUTEX_ALL_ACCESS, SYNCHRONIZE},
      {control_->Mutex(1), MUTEX_ALL_ACCESS, SYNCHRONIZE},
  };
  for (const Case& c : cases) {
    std::vector<DWORD> others;
    const auto aces = WellKnownAces(c.object, others);
    const std::vector<std::pair<WELL_KNOWN_SID_TYPE, DWORD>> expected = {
        {WinLocalSystemSid, c.admin}, {WinBuiltinAdministratorsSid, c.admin}, {WinWorldSid, SYNCHRONIZE}};
    EXPECT_EQ(aces, expected);
    EXPECT_EQ(others, std::vector<DWORD>{c.own});  // the creating user
  }
}

}  // namespace
