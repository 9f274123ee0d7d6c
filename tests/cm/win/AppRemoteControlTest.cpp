#include "AppRemoteControl.h"

#include <gtest/gtest.h>
#include <aclapi.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "FailureText.h"
#include "NotifyTestSupport.h"
#include "Objects.h"
#include "OtherUsersSecurity.h"
#include "Paths.h"
#include "WinServices.h"
#include "WineStart.h"

namespace {

std::string RcChild(const std::string& args) {
  return EncloseInQuotes(ExtractPathPart(GetModuleFileNameChecked(nullptr)) + "cm\\win\\rcchild\\cm_rc_child.exe") +
         " " + args;
}

// A name of the test's own, so no other program's objects are touched.
std::string TestAppName(const char* what) { return std::string("rctest_") + what + "_" + std::to_string(GetCurrentProcessId()); }

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

uint64_t ThreadCpuMs(HANDLE thread) {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(thread, &created, &exited, &kernel, &user)) return 0;
  auto value = [](const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return (value(kernel) + value(user)) / 10000;
}

// An access list with one entry for everyone.
struct TWorldAcl {
  explicit TWorldAcl(DWORD rights) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    CreateWellKnownSid(WinWorldSid, nullptr, world, &size);
    InitializeAcl(Acl(), sizeof buffer, ACL_REVISION);
    AddAccessAllowedAce(Acl(), ACL_REVISION, rights, world);
  }
  PACL Acl() { return reinterpret_cast<PACL>(buffer); }
  alignas(8) uint8_t buffer[256];
  alignas(8) uint8_t world[SECURITY_MAX_SID_SIZE];
};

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
  // The event stays set a while for the program's other instances, then the watcher resets it.
  EXPECT_TRUE(PumpUntil([&] { return WaitForSingleObject(control_->Event(1), 0) == WAIT_TIMEOUT; },
                        kControlResetDelay + 5000));
  EXPECT_EQ(TClock::Count(), clocks + 1);
  TClock* quit = control_->QuitClock();
  ASSERT_NE(quit, nullptr);
  // The command again: the same clock ends the loops, and none is added. It goes on ending loops
  // every 50 ms, so on a busy machine one or more may end before the command arrives.
  SetEvent(control_->Event(1));
  while (commands < 2 && !rescued) RunMessageLoop(0);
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
  EXPECT_TRUE(PumpUntil([&] { return handled == 1; }, 5000));
  // Left set for the program's other instances, not taken again meanwhile, then reset.
  PumpFor(kControlResetDelay + 300);
  const uint64_t used = ThreadCpuMs(watcher) - before;
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(WaitForSingleObject(control_->Event(5), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_LT(used, 100u) << "watcher CPU in ms";
  CloseHandle(watcher);
}

TEST_F(AppRemoteControlTest, AnEventThatCannotBeResetIsDroppedAfterItsFirstCommand) {
  // Made first by another user, by a program that lets everyone else only wait on it.
  const std::string app = TestAppName("foreign");
  TWorldAcl waitOnly(SYNCHRONIZE);
  TOtherUsersSecurity security(waitOnly.Acl());
  ASSERT_NE(security.Attributes(), nullptr);
  const std::u16string name = AnsiToWide(GetControlEventName(app, 4));
  HANDLE foreign = CreateEventW(security.Attributes(), TRUE, FALSE, W(name));
  ASSERT_NE(foreign, nullptr);
  ASSERT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, W(name)), nullptr) << "this user may reset the event";
  control_ = std::make_unique<TAppRemoteControl>(app);
  ASSERT_NE(control_->Watcher(), nullptr);
  int handled = 0;
  control_->SetHandler(4, [&](TAppRemoteControl&) { ++handled; });
  HANDLE watcher = WatcherHandle();
  const uint64_t before = ThreadCpuMs(watcher);
  SetEvent(foreign);
  PumpFor(kControlResetDelay + 300);
  EXPECT_LT(ThreadCpuMs(watcher) - before, 100u);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(TLogCatcher::TakeWarnings(),
            std::vector<std::string>{"Application control: command event 4 cannot be reset; it is no longer waited for."});
  // The other commands still come through.
  int other = 0;
  control_->SetHandler(6, [&](TAppRemoteControl&) { ++other; });
  SetEvent(control_->Event(6));
  EXPECT_TRUE(PumpUntil([&] { return other == 1; }, 5000));
  CloseHandle(watcher);
  CloseHandle(foreign);
}

// Another instance of the program, in a process of its own, with handlers for command 1 and
// another: ready, and each command it takes, release ack.
class TSecondInstance {
 public:
  TSecondInstance(const std::string& app, int command) {
    const std::string id = std::to_string(GetCurrentProcessId());
    const std::string ackName = "cm_rc_tests_ack_" + id, stopName = "cm_rc_tests_stop_" + id;
    ack_ = CreateSemaphoreA(nullptr, 0, 100, ackName.c_str());
    stop_ = CreateEventA(nullptr, TRUE, FALSE, stopName.c_str());
    const std::string serve = RcChild("serve " + app + " " + std::to_string(command) + " " + ackName + " " + stopName);
    if (ack_ && stop_) StartOnceMoreOnWineFailure(serve, [&] { return RunProcess(serve, false, 0, "", &process_); });
  }
  ~TSecondInstance() {
    Stop();
    for (HANDLE h : {ack_, stop_, process_.Process, process_.Thread})
      if (h) CloseHandle(h);
  }
  TSecondInstance(const TSecondInstance&) = delete;
  TSecondInstance& operator=(const TSecondInstance&) = delete;

  bool Started() const { return process_.Process != nullptr; }
  bool Acked() const { return WaitForSingleObject(ack_, 0) == WAIT_OBJECT_0; }
  // Ends the instance; its exit code, 16 * command 1's calls + the other's.
  DWORD Stop() {
    if (!Started()) return 0;
    SetEvent(stop_);
    WaitForSingleObject(process_.Process, 20000);
    DWORD code = 0;
    GetExitCodeProcess(process_.Process, &code);
    return code;
  }

 private:
  HANDLE ack_ = nullptr, stop_ = nullptr;
  TProcessInformation process_;
};

// What another user's instance leaves: the command events under the shared access list, owned by
// that user, so that this user may use them but not take their security over.
class TOtherUsersEvents {
 public:
  explicit TOtherUsersEvents(const std::string& app) : security_(SharedAcl()) {
    if (!security_.Attributes()) return;
    for (int n = 1; n < kControlEventCount; ++n)
      events_.push_back(CreateEventW(security_.Attributes(), TRUE, FALSE, W(AnsiToWide(GetControlEventName(app, n)))));
  }
  ~TOtherUsersEvents() {
    for (HANDLE event : events_)
      if (event) CloseHandle(event);
  }
  bool Made() const {
    return events_.size() == kControlEventCount - 1 && std::find(events_.begin(), events_.end(), nullptr) == events_.end();
  }
  HANDLE Event(int n) const { return events_[n - 1]; }

 private:
  TOtherUsersSecurity security_;
  std::vector<HANDLE> events_;
};

TEST_F(AppRemoteControlTest, EveryInstanceTakesEachCommandOnAnotherUsersEvents) {
  const std::string app = TestAppName("users");
  TOtherUsersEvents other(app);
  ASSERT_TRUE(other.Made());
  HANDLE rewrite = OpenEventW(WRITE_DAC, FALSE, W(AnsiToWide(GetControlEventName(app, 1))));
  ASSERT_EQ(rewrite, nullptr) << "this user may take the events over";

  Make("users");
  int quits = 0, others = 0;
  control_->SetHandler(kControlQuitCommand, [&](TAppRemoteControl&) { ++quits; });
  control_->SetHandler(5, [&](TAppRemoteControl&) { ++others; });
  TSecondInstance second(app, 5);
  ASSERT_TRUE(second.Started());
  auto acked = [&] { return second.Acked(); };
  EXPECT_TRUE(PumpUntil(acked, 20000)) << "the second instance never got ready";

  HANDLE watcher = WatcherHandle();
  const uint64_t before = ThreadCpuMs(watcher);
  // Two commands one right after the other, each twice: the same event again only once every
  // instance has reset it (a set before that is the same set).
  const int sent[] = {5, kControlQuitCommand, 5, kControlQuitCommand};
  DWORD tookAt[kControlEventCount] = {};
  int round = 0;
  for (int command : sent) {
    SCOPED_TRACE(::testing::Message() << "command " << command << ", set " << ++round);
    const int expected = (round + 1) / 2;
    int& taken = command == 5 ? others : quits;
    if (tookAt[command]) {
      const DWORD settled = tookAt[command] + kControlResetDelay + 200;
      PumpUntil([&] { return static_cast<int32_t>(GetTickCount() - settled) >= 0; }, kControlResetDelay + 1000);
      EXPECT_EQ(WaitForSingleObject(other.Event(command), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    SetEvent(other.Event(command));  // the other user commands
    bool secondTook = false;
    const bool both = PumpUntil([&] { return (secondTook = secondTook || acked()) && taken == expected; }, 10000);
    EXPECT_TRUE(both) << "this instance " << taken << ", the second " << secondTook;
    if (!both) break;
    tookAt[command] = GetTickCount();
  }
  // Each set was taken once, and left no instance busy.
  PumpFor(300);
  EXPECT_EQ(others, 2);
  EXPECT_EQ(quits, 2);
  EXPECT_NE(control_->QuitClock(), nullptr);
  EXPECT_LT(ThreadCpuMs(watcher) - before, 100u) << "watcher CPU in ms";
  EXPECT_EQ(second.Stop(), 2u * 16 + 2) << "16 * quits + others in the second instance";
  EXPECT_FALSE(second.Acked());
  CloseHandle(watcher);
}

// A quit that its sender holds on to: the instance that took it ends before its reset is due, and
// the event stays set. An instance started afterwards takes that set as handled, clears it, and
// takes the next commands once each.
TEST_F(AppRemoteControlTest, AnInstanceTakesNoCommandSetBeforeItBegan) {
  Make("stale");
  const std::string app = control_->ApplicationName();
  int quits = 0;
  control_->SetHandler(kControlQuitCommand, [&](TAppRemoteControl&) { ++quits; });
  HANDLE sender[kControlEventCount] = {};
  for (int n : {kControlQuitCommand, 5}) {
    sender[n] = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, W(AnsiToWide(GetControlEventName(app, n))));
    ASSERT_NE(sender[n], nullptr);
  }
  SetEvent(sender[kControlQuitCommand]);
  bool rescued = false;
  auto rescue = CreateClock(20000, true, [&](TClock&) {
    rescued = true;
    PostQuitMessage(0);
  });
  RunMessageLoop(0);
  rescue.reset();
  ASSERT_FALSE(rescued);
  EXPECT_EQ(quits, 1);
  control_.reset();  // the program ends
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  ASSERT_EQ(WaitForSingleObject(sender[kControlQuitCommand], 0), static_cast<DWORD>(WAIT_OBJECT_0));

  TSecondInstance next(app, 5);
  ASSERT_TRUE(next.Started());
  auto acked = [&] { return next.Acked(); };
  EXPECT_TRUE(PumpUntil(acked, 20000)) << "the new instance never got ready";
  // The old set is cleared once its delay is over, and never taken.
  EXPECT_TRUE(PumpUntil([&] { return WaitForSingleObject(sender[kControlQuitCommand], 0) == WAIT_TIMEOUT; },
                        kControlResetDelay + 5000));
  PumpFor(200);
  EXPECT_FALSE(acked()) << "the new instance took the old command";
  for (int n : {kControlQuitCommand, 5}) {
    SetEvent(sender[n]);
    EXPECT_TRUE(PumpUntil(acked, 10000)) << "command " << n;
  }
  PumpFor(kControlResetDelay + 300);
  EXPECT_EQ(next.Stop(), 1u * 16 + 1) << "16 * quits + others in the new instance";
  for (HANDLE event : sender)
    if (event) CloseHandle(event);
}

// Another object under a mutex's name, or a mutex this user may not even wait on: that slot stays
// empty, and the rest is made as usual.
TEST_F(AppRemoteControlTest, AMutexThatCannotBeHadLeavesOnlyItsSlotEmpty) {
  struct Case {
    const char* what;
    int kind;
    bool event;  // else a mutex of another user that no one else may open
    const char* failure;
    DWORD code;
  } cases[] = {
      {"clash", 0, true, "Failed to create mutex object", ERROR_INVALID_HANDLE},
      {"denied", 1, false, "Failed to open mutex object", ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string app = TestAppName(c.what);
    const std::string name = GetControlMutexName(app, c.kind);
    ACL empty;
    ASSERT_TRUE(InitializeAcl(&empty, sizeof empty, ACL_REVISION));
    TOtherUsersSecurity noOne(&empty);
    ASSERT_NE(noOne.Attributes(), nullptr);
    HANDLE squatter = c.event ? CreateEventW(nullptr, TRUE, FALSE, W(AnsiToWide(name)))
                              : CreateMutexW(noOne.Attributes(), FALSE, W(AnsiToWide(name)));
    ASSERT_NE(squatter, nullptr);
    Make(c.what);
    EXPECT_EQ(control_->Mutex(c.kind), nullptr);
    EXPECT_FALSE(control_->MutexExisted(c.kind));
    EXPECT_NE(control_->Mutex(1 - c.kind), nullptr);
    for (int n = 0; n < kControlEventCount; ++n) EXPECT_NE(control_->Event(n), nullptr) << n;
    EXPECT_NE(control_->Window(), nullptr);
    const auto warnings = TLogCatcher::TakeWarnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(StartsWith(warnings[0], std::string("Application control: ") + c.failure + ": '" + name + "': "))
        << warnings[0];
    EXPECT_TRUE(EndsWith(warnings[0], " (" + std::to_string(c.code) + "); going on without this mutex."))
        << warnings[0];
    int handled = 0;
    control_->SetHandler(6, [&](TAppRemoteControl&) { ++handled; });
    SetEvent(control_->Event(6));
    EXPECT_TRUE(PumpUntil([&] { return handled == 1; }, 5000));
    control_.reset();
    CloseHandle(squatter);
  }
}

// Another object under command event 5's name, or an event this user may not even wait on: that
// command's slot stays empty with a warning (written whatever the log level), and every other
// command is made and taken, quit included.
TEST_F(AppRemoteControlTest, ACommandEventThatCannotBeHadLeavesOnlyItsSlotEmpty) {
  enum TKind { kMutex, kSemaphore, kSection, kDeniedEvent };
  struct Case {
    const char* what;
    TKind kind;
    DWORD code;
  } cases[] = {
      {"mutex", kMutex, ERROR_INVALID_HANDLE},
      {"semaphore", kSemaphore, ERROR_INVALID_HANDLE},
      {"section", kSection, ERROR_INVALID_HANDLE},
      {"denied", kDeniedEvent, ERROR_ACCESS_DENIED},
  };
  constexpr int kSquatted = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string app = TestAppName(c.what);
    const std::string name = GetControlEventName(app, kSquatted);
    const std::u16string wide = AnsiToWide(name);
    ACL empty;
    ASSERT_TRUE(InitializeAcl(&empty, sizeof empty, ACL_REVISION));
    TOtherUsersSecurity noOne(&empty);
    ASSERT_NE(noOne.Attributes(), nullptr);
    HANDLE squatter = nullptr;
    switch (c.kind) {
      case kMutex: squatter = CreateMutexW(nullptr, FALSE, W(wide)); break;
      case kSemaphore: squatter = CreateSemaphoreW(nullptr, 0, 1, W(wide)); break;
      case kSection:
        squatter = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, W(wide));
        break;
      case kDeniedEvent: squatter = CreateEventW(noOne.Attributes(), TRUE, FALSE, W(wide)); break;
    }
    ASSERT_NE(squatter, nullptr);
    Make(c.what);
    EXPECT_EQ(control_->Event(kSquatted), nullptr);
    for (int n = 0; n < kControlEventCount; ++n) {
      if (n != kSquatted) {
        EXPECT_NE(control_->Event(n), nullptr) << n;
      }
    }
    EXPECT_NE(control_->Window(), nullptr);
    const auto warnings = TLogCatcher::TakeWarnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(StartsWith(warnings[0], "Application control: Unable to create/open event object: '" + name + "': "))
        << warnings[0];
    EXPECT_TRUE(EndsWith(warnings[0], " (" + std::to_string(c.code) + "); going on without this command."))
        << warnings[0];

    int handled[kControlEventCount] = {};
    for (int n : {kControlQuitCommand, 6, kControlEventCount - 1})
      control_->SetHandler(n, [&handled, n](TAppRemoteControl&) { ++handled[n]; });
    for (int n : {6, kControlEventCount - 1}) {
      SetEvent(control_->Event(n));
      EXPECT_TRUE(PumpUntil([&] { return handled[n] == 1; }, 5000)) << n;
    }
    bool rescued = false;
    auto rescue = CreateClock(20000, true, [&](TClock&) {
      rescued = true;
      PostQuitMessage(0);
    });
    SetEvent(control_->Event(kControlQuitCommand));
    RunMessageLoop(0);
    rescue.reset();
    EXPECT_FALSE(rescued);
    EXPECT_EQ(handled[kControlQuitCommand], 1);
    control_.reset();
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    CloseHandle(squatter);
  }
}

// A command set while the instance is being built, once its event stands, comes before the
// instance opens: not taken, as one set before it began, and cleared after the delay. The next
// setting is taken.
TEST_F(AppRemoteControlTest, ACommandSetWhileTheInstanceIsBuiltCountsAsSetBeforeItOpened) {
  static std::u16string sentName;
  sentName = AnsiToWide(GetControlEventName(TestAppName("building"), 5));
  SetControlEventMadeHook([](int n) {
    if (n != kControlEventCount - 1) return;  // the last one: event 5 stands
    HANDLE sender = OpenEventW(EVENT_MODIFY_STATE, FALSE, W(sentName));
    SetEvent(sender);
    CloseHandle(sender);
  });
  Make("building");
  SetControlEventMadeHook(nullptr);
  int handled = 0;
  control_->SetHandler(5, [&](TAppRemoteControl&) { ++handled; });
  EXPECT_TRUE(PumpUntil([&] { return WaitForSingleObject(control_->Event(5), 0) == WAIT_TIMEOUT; },
                        kControlResetDelay + 5000));
  PumpFor(200);
  EXPECT_EQ(handled, 0);
  SetEvent(control_->Event(5));
  EXPECT_TRUE(PumpUntil([&] { return handled == 1; }, 5000));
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

TEST_F(AppRemoteControlTest, OtherUsersMayCommandAndWaitOnTheMutexesButChangeNoSecurity) {
  Make("security");
  // The events: every user may wait for, set and reset them, no one may rewrite their security.
  std::vector<DWORD> eventOthers;
  const auto eventAces = WellKnownAces(control_->Event(1), eventOthers);
  ASSERT_EQ(eventAces.size(), 1u);
  EXPECT_EQ(eventAces[0].first, WinWorldSid);
  EXPECT_TRUE(eventOthers.empty());
  HANDLE shared = CreateEventW(GetSharedSecurityAttributes(), TRUE, FALSE, nullptr);
  std::vector<DWORD> sharedOthers;
  EXPECT_EQ(eventAces, WellKnownAces(shared, sharedOthers));
  CloseHandle(shared);
  // The mutexes: others may only wait.
  struct Case {
    HANDLE object;
    DWORD own, admin;
  } cases[] = {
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
