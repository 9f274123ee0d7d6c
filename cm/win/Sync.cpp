#include "Sync.h"

#include <atomic>

#include "Paths.h"
#include "Strings.h"

namespace {

std::atomic<TWarningHook> g_warningHook{nullptr};
std::atomic<uint32_t> g_waitSlice{kDefaultWaitSlice};
std::atomic<uint32_t> g_postWarningPeriod{kDefaultPostRetryWarningPeriod};
std::atomic<TPostMessageRoutine> g_postMessage{nullptr};

// The name as the wide API takes it; empty for no name.
std::u16string WideName(const char* name) { return name ? AnsiToWide(name) : std::u16string(); }
const wchar_t* WideOrNull(const char* name, const std::u16string& wide) {
  return name ? reinterpret_cast<const wchar_t*>(wide.c_str()) : nullptr;
}

uintptr_t HandleValue(HANDLE h) { return reinterpret_cast<uintptr_t>(h); }

}  // namespace

// ---------------------------------------------------------------------------
// Warnings

void SetWarningHook(TWarningHook hook) { g_warningHook.store(hook); }

TWarningHook GetWarningHook() { return g_warningHook.load(); }

void ReportWarning(const std::string& text) {
  TWarningHook hook = g_warningHook.load();
  if (!hook) return;
  // A warning that cannot be written must not break the wait that gave it:
  // the waiter may already own the object it waited for.
  try {
    hook(text);
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// Waits

void SetWaitSliceLength(uint32_t ms) { g_waitSlice.store(ms ? ms : kDefaultWaitSlice); }

uint32_t WaitSliceLength() { return g_waitSlice.load(); }

int WaitForObjects(std::span<const HANDLE> handles, bool waitAll, uint32_t timeout, uint8_t options,
                   HANDLE signalObject) {
  if (handles.empty()) throw Exception("No objects to wait for specified.");
  if (signalObject && handles.size() != 1) RaiseAssertion("Objects", __LINE__);
  // More than the system takes fails as the system would, without truncating the count.
  const DWORD count = handles.size() > MAXIMUM_WAIT_OBJECTS ? 0 : static_cast<DWORD>(handles.size());

  auto waitOnce = [&](DWORD ms) -> DWORD {
    if (count == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
    if (signalObject) {
      HANDLE toSignal = signalObject;
      signalObject = nullptr;  // only the first slice signals
      return SignalObjectAndWait(toSignal, handles[0], ms, FALSE);
    }
    if (count == 1) return WaitForSingleObject(handles[0], ms);
    return WaitForMultipleObjects(count, handles.data(), waitAll, ms);
  };

  const bool sliced = (options & woWarnDeadlock) && timeout == INFINITE;
  bool warned = false;
  DWORD result;
  DWORD error;
  for (;;) {
    result = waitOnce(sliced ? WaitSliceLength() : timeout);
    error = GetLastError();  // before a warning can change it
    if (!sliced || result != WAIT_TIMEOUT) break;
    ReportWarning("Wait State Warning (possible deadlock)");
    warned = true;
  }
  if (warned) ReportWarning("Wait State Ended (deadlock condition avoided)");

  if (result == WAIT_FAILED) RaiseWin32ErrorCode("Wait operation failed", error);
  if (result < WAIT_OBJECT_0 + MAXIMUM_WAIT_OBJECTS) return static_cast<int>(result - WAIT_OBJECT_0);
  if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + MAXIMUM_WAIT_OBJECTS) {
    const int index = static_cast<int>(result - WAIT_ABANDONED_0);
    if (options & woWarnAbandoned) {
      std::string text = "Wait State Warning (wait abandoned)";
      if (count > 1) text += "\r\nAbandoned object index is " + std::to_string(index);
      ReportWarning(text);
    }
    return index;
  }
  if (result == WAIT_TIMEOUT) {
    if (options & woTimeoutNoError) return -1;
    throw Exception(Format("Wait operation timed out after %dms", {timeout}));
  }
  RaiseWin32ErrorCode("Wait operation failed with an unknown error", error);
}

int WaitForObjects(std::initializer_list<HANDLE> handles, bool waitAll, uint32_t timeout, uint8_t options,
                   HANDLE signalObject) {
  return WaitForObjects(std::span<const HANDLE>(handles.begin(), handles.size()), waitAll, timeout, options,
                        signalObject);
}

bool WaitForObject(HANDLE handle, uint32_t timeout, uint8_t options, HANDLE signalObject) {
  return WaitForObjects(std::span<const HANDLE>(&handle, 1), false, timeout, options, signalObject) >= 0;
}

// ---------------------------------------------------------------------------
// Events and mutexes

HANDLE CreateEventChecked(SECURITY_ATTRIBUTES* securityAttributes, bool manualReset, bool initialState,
                          const char* name) {
  const std::u16string wide = WideName(name);
  HANDLE h = CreateEventW(securityAttributes, manualReset, initialState, WideOrNull(name, wide));
  if (!h) {
    const DWORD error = GetLastError();
    if (name) RaiseWin32Error("Failed to create event object: '%s'", {name}, error);
    RaiseWin32ErrorCode("Failed to create event object", error);
  }
  return h;
}

HANDLE CreateMutexChecked(SECURITY_ATTRIBUTES* securityAttributes, bool initialOwner, const char* name) {
  const std::u16string wide = WideName(name);
  HANDLE h = CreateMutexW(securityAttributes, initialOwner, WideOrNull(name, wide));
  if (!h) {
    const DWORD error = GetLastError();
    if (name) RaiseWin32Error("Failed to create mutex object: '%s'", {name}, error);
    RaiseWin32ErrorCode("Failed to create mutex object", error);
  }
  return h;
}

void SetEventChecked(HANDLE handle) {
  if (!::SetEvent(handle)) RaiseWin32Error("Failed to set event object 0x0%x", {HandleValue(handle)}, GetLastError());
}

TWinEvent::TWinEvent(SECURITY_ATTRIBUTES* securityAttributes, const std::string& name, bool manualReset,
                     bool initialState)
    : handle_(CreateEventChecked(securityAttributes, manualReset, initialState, PCharOrNil(name))) {}

TWinEvent::~TWinEvent() {
  if (owned_ && handle_) CloseHandle(handle_);
}

void TWinEvent::SetEvent() { SetEventChecked(handle_); }

bool TWinEvent::WaitFor(uint32_t timeout) {
  switch (WaitForSingleObject(handle_, timeout)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
      return true;
    case WAIT_TIMEOUT:
      return false;
    default:
      RaiseWin32ErrorCode("Error waiting for event", GetLastError());
  }
}

TWinMutex::TWinMutex(SECURITY_ATTRIBUTES* securityAttributes, const std::string& name)
    : handle_(CreateMutexChecked(securityAttributes, false, PCharOrNil(name))) {}

TWinMutex::~TWinMutex() {
  if (owned_ && handle_) CloseHandle(handle_);
}

bool TWinMutex::Acquire(uint32_t timeout, uint8_t options) { return WaitForObject(handle_, timeout, options); }

void TWinMutex::Release() { ReleaseMutex(handle_); }

TFastMutex::TFastMutex() { InitializeCriticalSection(&section_); }

TFastMutex::~TFastMutex() { DeleteCriticalSection(&section_); }

void TFastMutex::Enter() {
  // Short sections are passed without a kernel wait.
  for (int i = 0; i < kSpinTries; ++i) {
    if (TryEnterCriticalSection(&section_)) return;
    SwitchToThread();
  }
  EnterCriticalSection(&section_);
}

void TFastMutex::Leave() { LeaveCriticalSection(&section_); }

// ---------------------------------------------------------------------------
// Handles and messages

HANDLE DuplicateHandleSameAccess(HANDLE sourceProcess, HANDLE handle, HANDLE targetProcess, bool inherit) {
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(sourceProcess, handle, targetProcess, &duplicate, 0, inherit, DUPLICATE_SAME_ACCESS))
    RaiseWin32Error("Failed to duplicate handle 0x0%x (with same access rights, from process 0x0%x to 0x0%x)",
                    {HandleValue(handle), HandleValue(sourceProcess), HandleValue(targetProcess)}, GetLastError());
  return duplicate;
}

void SetPostRetryWarningPeriod(uint32_t ms) { g_postWarningPeriod.store(ms ? ms : kDefaultPostRetryWarningPeriod); }

void SetPostMessageRoutine(TPostMessageRoutine routine) { g_postMessage.store(routine); }

void PostMessageWithRetry(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  TPostMessageRoutine post = g_postMessage.load();
  if (!post) post = PostMessageW;
  DWORD start = GetTickCount();
  for (;;) {
    SetLastError(0);  // a failure that sets no error counts as a full queue
    if (post(window, message, wParam, lParam)) return;
    const DWORD error = GetLastError();
    if (error != 0 && error != ERROR_NOT_ENOUGH_QUOTA)
      RaiseWin32Error("Failed to post message 0x0%x to window 0x0%x.", {message, HandleValue(window)}, error);
    Sleep(1);
    if (GetTickCount() - start >= g_postWarningPeriod.load()) {
      ReportWarning("Message cannot be posted (possible deadlock)");
      start = GetTickCount();
    }
  }
}
