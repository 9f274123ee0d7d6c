#include "AppRemoteControl.h"

#include <algorithm>
#include <vector>

#include "Log.h"
#include "Objects.h"
#include "Paths.h"
#include "ProductInfo.h"
#include "Sync.h"
#include "SysUtils.h"
#include "WinServices.h"

namespace {

struct TControlSecurity {
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};
  std::vector<uint8_t> acl;
  std::vector<std::vector<uint8_t>> sids;
};

std::vector<uint8_t> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
  DWORD size = SECURITY_MAX_SID_SIZE;
  std::vector<uint8_t> sid(size);
  Win32CheckMsg(CreateWellKnownSid(type, nullptr, sid.data(), &size) != FALSE,
                "Failed to create control object security");
  sid.resize(size);
  return sid;
}

std::vector<uint8_t> ProcessUserSid() {
  HANDLE token = nullptr;
  Win32CheckMsg(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) != FALSE,
                "Failed to create control object security");
  // Room for the largest user SID first: the size is asked only when that is too small.
  std::vector<uint8_t> buffer(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE);
  DWORD size = 0;
  bool ok = GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size) != FALSE;
  if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    buffer.resize(size ? size : 1);
    ok = GetTokenInformation(token, TokenUser, buffer.data(), size, &size) != FALSE;
  }
  const DWORD error = GetLastError();
  CloseHandle(token);
  if (!ok) RaiseWin32ErrorCode("Failed to create control object security", error);
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const auto* bytes = static_cast<const uint8_t*>(sid);
  return std::vector<uint8_t>(bytes, bytes + GetLengthSid(sid));
}

TControlSecurity* MakeControlSecurity(DWORD userRights, DWORD adminRights, DWORD everyoneRights) {
  if (!SystemValues().IsWindowsNT) return nullptr;
  auto s = std::make_unique<TControlSecurity>();
  const std::pair<std::vector<uint8_t>, DWORD> aces[] = {
      {ProcessUserSid(), userRights},
      {WellKnownSid(WinLocalSystemSid), adminRights},
      {WellKnownSid(WinBuiltinAdministratorsSid), adminRights},
      {WellKnownSid(WinWorldSid), everyoneRights},
  };
  DWORD aclSize = sizeof(ACL);
  for (const auto& ace : aces)
    aclSize += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + static_cast<DWORD>(ace.first.size());
  s->acl.resize(aclSize);
  auto acl = reinterpret_cast<PACL>(s->acl.data());
  bool ok = InitializeAcl(acl, aclSize, ACL_REVISION) != FALSE;
  for (const auto& ace : aces) {
    s->sids.push_back(ace.first);
    ok = ok && AddAccessAllowedAce(acl, ACL_REVISION, ace.second, s->sids.back().data());
  }
  ok = ok && InitializeSecurityDescriptor(&s->descriptor, SECURITY_DESCRIPTOR_REVISION) &&
       SetSecurityDescriptorDacl(&s->descriptor, TRUE, acl, FALSE);
  Win32CheckMsg(ok, "Failed to create control object security");
  s->attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
  s->attributes.lpSecurityDescriptor = &s->descriptor;
  s->attributes.bInheritHandle = FALSE;
  return s.release();  // kept until the process ends
}

// The module this code is part of: the program, or a library that carries it.
HMODULE OwnModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&OwnModule), &module);
  return module;
}

std::string ControlPrefix(const std::string& application) {
  return "Tovmar" + TProductInfoLoader::Kept()->ProductCaption() + "_" + LowerCase(application);
}

std::u16string WideName(const std::string& name) { return AnsiToWide(name); }

// The names from a prefix taken once: each look at the product caption may look for its file.
std::string EventName(const std::string& prefix, int n) { return GlobalObjectName(prefix + "_Event_" + IntToStr(n)); }

std::string MutexName(const std::string& prefix, int kind) {
  const std::string name = prefix + "_Mutex";
  if (kind == 1) return GlobalObjectName(name);
  return name + "_" + GetUserNameStr() + "_" + GetWindowStationName();
}

TAppRemoteControl* g_instance = nullptr;
TControlEventHook g_eventMadeHook = nullptr;

}  // namespace

SECURITY_ATTRIBUTES* ControlMutexSecurity() {
  static TControlSecurity* const security = MakeControlSecurity(MUTEX_ALL_ACCESS, SYNCHRONIZE, SYNCHRONIZE);
  return security ? &security->attributes : nullptr;
}

void SetControlEventMadeHook(TControlEventHook hook) { g_eventMadeHook = hook; }

std::string GetControlApplicationName() { return ExtractFileBaseName(GetModuleFileNameChecked(OwnModule())); }

std::string GetControlEventName(const std::string& application, int n) {
  return EventName(ControlPrefix(application), n);
}

std::string GetControlMutexName(const std::string& application, int kind) {
  return MutexName(ControlPrefix(application), kind);
}

TAppRemoteControl::TAppRemoteControl(const std::string& applicationName) : applicationName_(applicationName) {
  try {
    Build();
  } catch (...) {
    try {
      LogHeader("Failed to initialize application control object.", '-', 0);
      LogWrite(FailureMessage(std::current_exception()), 0);
    } catch (...) {
    }
  }
}

void TAppRemoteControl::Build() {
  if (applicationName_.empty()) applicationName_ = GetControlApplicationName();
  const std::string prefix = ControlPrefix(applicationName_);
  for (int kind = 0; kind < 2; ++kind) {
    const std::u16string name = WideName(MutexName(prefix, kind));
    SetLastError(0);
    mutexes_[kind] = CreateMutexW(ControlMutexSecurity(), FALSE, W(name));
    DWORD error = GetLastError();
    const char* failure = "Failed to create mutex object: '%s'";
    if (!mutexes_[kind] && error == ERROR_ACCESS_DENIED) {
      // Made by another user: it exists, and waiting is all that user lets us do.
      mutexes_[kind] = OpenMutexW(SYNCHRONIZE, FALSE, W(name));
      error = mutexes_[kind] ? ERROR_ALREADY_EXISTS : GetLastError();
      failure = "Failed to open mutex object: '%s'";
    }
    if (!mutexes_[kind]) {
      // Another object under the name, or a mutex not even to wait on: the commands need neither.
      ReportWarning("Application control: " + FormatWin32ErrorText(failure, {WideToAnsi(name)}, error) +
                    "; going on without this mutex.");
      continue;
    }
    mutexExisted_[kind] = error == ERROR_ALREADY_EXISTS;
  }
  events_[0] = CreateEventChecked(nullptr, true, false, nullptr);
  for (int n = 1; n < kControlEventCount; ++n) {
    const std::string name = EventName(prefix, n);
    const std::u16string wide = WideName(name);
    // Every user's instance waits for and resets the same events, and any user may set them.
    events_[n] = CreateEventW(GetSharedSecurityAttributes(), TRUE, FALSE, W(wide));
    if (!events_[n]) events_[n] = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, W(wide));
    // Made by a program that lets others only wait: the watcher drops it after its first command.
    if (!events_[n]) events_[n] = OpenEventW(SYNCHRONIZE, FALSE, W(wide));
    if (!events_[n]) {
      // Another object under the name, or an event not even to wait on: only this command is lost.
      const DWORD error = GetLastError();
      ReportWarning("Application control: " +
                    FormatWin32ErrorText("Unable to create/open event object: '%s'", {name}, error) +
                    "; going on without this command.");
    }
    if (g_eventMadeHook) g_eventMadeHook(n);
  }
  // The instance opens now: a command set before this moment is one that the instances before
  // this one took, or are taking.
  openedAt_ = GetTickCount();
  FindSetAtOpen();
  window_ = AllocateHWnd([this](TMessage& message) { WindowMethod(message); });
  TMethodThread::Start(watcher_, false, [this](TMethodThread&) { WatchEvents(); });
  SetThreadName(watcher_->ThreadId(), "Application Control Thread (" + applicationName_ + ")");
}

void TAppRemoteControl::FindSetAtOpen() {
  // One ask for all (each ask is a round trip to the kernel), and one more for each event found set.
  std::vector<HANDLE> handles;
  std::vector<int> indices;
  for (int n = 1; n < kControlEventCount; ++n) {
    if (!events_[n]) continue;
    handles.push_back(events_[n]);
    indices.push_back(n);
  }
  while (!handles.empty()) {
    const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, 0);
    if (result >= WAIT_OBJECT_0 + handles.size()) return;  // none is set (a failure: the watcher says so)
    const size_t found = result - WAIT_OBJECT_0;
    setAtOpen_[indices[found]] = true;
    handles.erase(handles.begin() + static_cast<std::ptrdiff_t>(found));
    indices.erase(indices.begin() + static_cast<std::ptrdiff_t>(found));
  }
}

TAppRemoteControl::~TAppRemoteControl() {
  closing_.store(true);
  if (watcher_) {
    if (OwnModule() == GetModuleHandleW(nullptr)) {
      if (events_[0]) SetEvent(events_[0]);
      TMethodThread::StopAndFree(watcher_);
    } else {
      // In a library being unloaded the thread may not run on.
      try {
        watcher_->Suspend();
      } catch (...) {
      }
      watcher_.release();
    }
  }
  quitClock_.reset();
  DeallocateHWnd(window_);
  window_ = nullptr;
  for (HANDLE& event : events_)
    if (event) CloseHandle(std::exchange(event, nullptr));
  for (HANDLE& mutex : mutexes_)
    if (mutex) CloseHandle(std::exchange(mutex, nullptr));
  for (THandler& handler : handlers_) handler = nullptr;
}

void TAppRemoteControl::SetHandler(int index, THandler handler) {
  CM_ASSERT(index >= 0 && index < kControlEventCount);
  handlers_[index] = std::move(handler);
}

void TAppRemoteControl::WatchEvents() {
  // Every instance of the program, whoever's, waits on the same events, and a reset takes a set
  // away from each instance that is not back in its wait yet. So a taken event is left set for a
  // while, out of this watcher's wait, and reset only then: each instance takes each set once.
  // One set before this instance began counts as taken, and its reset clears what a sender that
  // holds the event on would leave set for good.
  std::array<bool, kControlEventCount> taken = setAtOpen_, dropped{};
  for (int i = 0; i < kControlEventCount; ++i) dropped[i] = !events_[i];  // a command that could not be had
  std::array<DWORD, kControlEventCount> resetDue{};
  resetDue.fill(openedAt_ + kControlResetDelay);
  std::vector<HANDLE> handles;
  std::vector<int> indices;
  while (!closing_.load()) {
    handles.clear();
    indices.clear();
    DWORD timeout = INFINITE;
    const DWORD now = GetTickCount();
    for (int i = 0; i < kControlEventCount; ++i) {
      if (taken[i]) {
        const int32_t left = static_cast<int32_t>(resetDue[i] - now);
        if (left > 0) {
          timeout = std::min(timeout, static_cast<DWORD>(left));
          continue;
        }
        taken[i] = false;
        if (!ResetEvent(events_[i])) {
          ReportWarning("Application control: command event " + IntToStr(i) +
                        " cannot be reset; it is no longer waited for.");
          dropped[i] = true;
        }
      }
      if (dropped[i]) continue;
      handles.push_back(events_[i]);
      indices.push_back(i);
    }
    const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeout);
    if (closing_.load()) return;
    if (result == WAIT_TIMEOUT) continue;
    if (result >= WAIT_OBJECT_0 + handles.size()) {
      ReportWarning("Application control: waiting for the command events failed (" +
                    IntToStr(result == WAIT_FAILED ? GetLastError() : result) + "); commands are no longer taken.");
      return;
    }
    const int index = indices[result - WAIT_OBJECT_0];
    taken[index] = true;
    resetDue[index] = GetTickCount() + kControlResetDelay;
    try {
      PostMessageWithRetry(window_, WM_USER, static_cast<WPARAM>(index), 0);
    } catch (const Exception& e) {
      ReportWarning("Application control: " + e.Message());
      return;
    }
  }
}

void TAppRemoteControl::WindowMethod(TMessage& message) {
  if (message.Msg != WM_USER) {
    message.Result = DefWindowProcW(window_, message.Msg, message.WParam, message.LParam);
    return;
  }
  const WPARAM index = message.WParam;
  if (index >= kControlEventCount) return;
  if (handlers_[index]) handlers_[index](*this);
  if (index == kControlQuitCommand && !quitClock_) {
    // One clock, however often the command comes; it runs on this window's thread.
    quitClock_ = CreateClock(kControlQuitInterval, true, [](TClock&) { PostQuitMessage(0); });
  }
}

TAppRemoteControl& AppRemoteControlInstance() {
  if (!g_instance) g_instance = new TAppRemoteControl();
  return *g_instance;
}

void AppRemoteControlInitialize() { AppRemoteControlInstance(); }

void AppRemoteControlFinalize() {
  delete g_instance;
  g_instance = nullptr;
}
