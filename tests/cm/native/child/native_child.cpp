// Started by the session and exception watcher tests: the session step or the
// watcher, then the case its arguments name.
//   session NAME FALLBACK OUT   the session step on block NAME (FALLBACK 0 or 1, with "r" after
//                               it: the view of block NAME is refused), then the log with its
//                               fallback warning; OUT gets "<status> <shared>" and the block's
//                               72 bytes in hex
//   watch CASE OUT              the log and the watcher, then CASE (see Watch below); OUT gets
//                               what the event log sink receives, one entry a line
//   plain CASE OUT              the same without the watcher
//   session-short NAME          the session step on block NAME while its first allocation fails
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "EventLog.h"
#include "ExceptionWatcher.h"
#include "Log.h"
#include "NativeObjects.h"
#include "Objects.h"
#include "TextUtils.h"

// Thrown objects whose what() breaks its contract: it gives no text, or it throws (through its
// noexcept: the run time terminates). The program's own catches never ask them. At global scope,
// so that their class names read as written.
struct ENoWhat : std::exception {
  const char* what() const noexcept override { return nullptr; }
};
__attribute__((noinline)) const char* WhatFails() { throw std::runtime_error("what() itself throws"); }
struct EThrowingWhat : std::exception {
  const char* what() const noexcept override { return WhatFails(); }
};
// A what() that takes its own throw back: its text stands.
struct ERecoveringWhat : std::exception {
  const char* what() const noexcept override {
    try {
      return WhatFails();
    } catch (const std::runtime_error&) {
      return "Recovered inside what()";
    }
  }
};

// Allocations that fail on purpose: the next n (n > 0), or every one (n < 0).
namespace {
int g_failingNews = 0;
}  // namespace

void* operator new(size_t size) {
  if (g_failingNews != 0) {
    if (g_failingNews > 0) --g_failingNews;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

class TFailingSink : public TEventLog {
 public:
  TFailingSink() : TEventLog(true, true) {}
  void WriteEntry(std::string_view, std::span<const TVarRec>, int32_t, int32_t) override {
    throw Exception("Sink failure");
  }
};

// Each entry as a line of the file, written at once and without allocating (the process may
// end in a crash, or run short of memory). An entry that is not one text of kind 1 in the
// current group shows as such.
class TRecordingSink : public TEventLog {
 public:
  explicit TRecordingSink(const char* path)
      : TEventLog(true, true),
        file_(::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr)) {}
  ~TRecordingSink() override { ::CloseHandle(file_); }
  void WriteEntry(std::string_view format, std::span<const TVarRec> arguments, int32_t kind,
                  int32_t group) override {
    if (format != "<text>" || arguments.size() != 1 || arguments[0].kind != TVarRec::String || kind != 1 ||
        group != kCurrentEventGroup) {
      Append("(not a text entry of kind 1 in the current group)\r\n");
      return;
    }
    Append(arguments[0].s);
    Append("\r\n");
  }

 private:
  void Append(std::string_view text) {
    DWORD written = 0;
    ::WriteFile(file_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  HANDLE file_;
};

LONG WINAPI EndWithCode(EXCEPTION_POINTERS* info) {
  // The exception's code as the exit code: no debugger, no error box.
  ::TerminateProcess(::GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

LONG CALLBACK ContinueThreadName(EXCEPTION_POINTERS* info) {
  return info->ExceptionRecord->ExceptionCode == 0x406D1388 ? EXCEPTION_CONTINUE_EXECUTION : EXCEPTION_CONTINUE_SEARCH;
}

// Memory runs short once the object stands: for its report, until its catch block says otherwise.
class EShortageOnReport : public Exception {
 public:
  explicit EShortageOnReport(int failingNews) : Exception("Thrown as memory runs short") {
    g_failingNews = failingNews;
  }
  const char* ClassName() const noexcept override { return "EShortageOnReport"; }
};

// Every case's exception comes from the same throw, so that its catches show one address.
__attribute__((noinline)) void Throw(bool abort) {
  if (abort) throw EAbort("Operation aborted");
  throw Exception("Test failure");
}

// Throws and catches an exception of its own while the outer one unwinds past it.
struct TNestedThrow {
  ~TNestedThrow() {
    try {
      throw Exception("Nested failure");
    } catch (const Exception&) {
    }
  }
};

__attribute__((noinline)) void ThrowPastNestedThrow() {
  TNestedThrow nested;
  Throw(false);
}

// Thrown objects whose Exception (and std::exception) sits at offset 0, or behind a first base.
CM_DECLARE_EXCEPTION(ESingle, Exception)
struct TTag {
  virtual ~TTag() = default;
};
class EMulti : public TTag, public Exception {
 public:
  explicit EMulti(std::string message) : Exception(std::move(message)) {}
  const char* ClassName() const noexcept override { return "EMulti"; }
};

// One site for each thrown object, so that the catches of each object show one address.
__attribute__((noinline)) void ThrowSingle() { throw ESingle("Single failure"); }
__attribute__((noinline)) void ThrowMulti() { throw EMulti("Multi failure"); }
__attribute__((noinline)) void ThrowSinglePointer() {
  static ESingle single("Single pointer failure");
  throw &single;
}
__attribute__((noinline)) void ThrowMultiPointer() {
  static EMulti multi("Multi pointer failure");
  throw &multi;
}
__attribute__((noinline)) void ThrowNullPointer() { throw static_cast<Exception*>(nullptr); }

// What the program's own catch block saw, as a line on the standard error.
void Saw(const std::string& row, const std::string& what) {
  const std::string line = row + ": " + what + "\r\n";
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::string Seen(const Exception& e) { return std::string(e.ClassName()) + ": " + e.Message(); }

// Each kind of catch of an object thrown by value.
void CatchEachWay(const std::string& row, void (*thrower)()) {
  try {
    thrower();
  } catch (const Exception& e) {
    Saw(row + "-ref", Seen(e));
  }
  try {
    thrower();
  } catch (const std::exception& e) {
    Saw(row + "-std", e.what());
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcatch-value"
  try {
    thrower();
  } catch (Exception e) {  // a copy of the Exception part
    Saw(row + "-value", Seen(e));
  }
#pragma GCC diagnostic pop
  try {
    thrower();
  } catch (...) {
    Saw(row + "-all", "caught");
  }
}

// The same for an object thrown by pointer.
void CatchPointerEachWay(const std::string& row, void (*thrower)()) {
  try {
    thrower();
  } catch (Exception* e) {
    Saw(row, Seen(*e));
  }
  try {
    thrower();
  } catch (...) {
    Saw(row + "-all", "caught");
  }
}

// The catches of an object whose what() the program must not ask.
void CatchWithoutWhat(const std::string& row, void (*thrower)()) {
  try {
    thrower();
  } catch (const std::exception&) {
    Saw(row + "-std", "caught");
  }
  try {
    thrower();
  } catch (...) {
    Saw(row + "-all", "caught");
  }
}

__attribute__((noinline)) void ThrowNoWhat() { throw ENoWhat(); }
__attribute__((noinline)) void ThrowThrowingWhat() { throw EThrowingWhat(); }
__attribute__((noinline)) void ThrowRecoveringWhat() { throw ERecoveringWhat(); }

void Catches() {
  CatchEachWay("single", ThrowSingle);
  CatchPointerEachWay("single-pointer", ThrowSinglePointer);
  CatchPointerEachWay("multi-pointer", ThrowMultiPointer);
  try {
    ThrowNullPointer();
  } catch (Exception* e) {
    Saw("null-pointer", e ? "object" : "null");
  }
  CatchEachWay("multi", ThrowMulti);
  // Caught through its second base; then its inner exception, rethrown from an exception_ptr.
  try {
    try {
      Throw(false);
    } catch (...) {
      std::throw_with_nested(Exception("Outer failure"));
    }
  } catch (const std::nested_exception& nested) {
    try {
      nested.rethrow_nested();
    } catch (const Exception& inner) {
      Saw("nested", dynamic_cast<const Exception&>(nested).Message() + " around " + inner.Message());
    }
  }
  CatchWithoutWhat("no-what", ThrowNoWhat);
  CatchWithoutWhat("throwing-what", ThrowThrowingWhat);
  CatchWithoutWhat("recovering-what", ThrowRecoveringWhat);
}

int Watch(const std::string& which, bool watcher, const char* out) {
  LogsInitialize();
  if (watcher) ExceptionWatcherInitialize();
  TRecordingSink recording(out);
  SetExceptionWatcherSink(&recording);
  // Nothing catches these: the run time ends the process as it would without the watcher.
  if (which == "uncaught") Throw(false);
  if (which == "uncaught-abort") Throw(true);
  ::SetUnhandledExceptionFilter(EndWithCode);
  if (which == "catch") {
    try {
      Throw(false);
    } catch (const Exception&) {
    }
  } else if (which == "rethrow") {
    try {
      try {
        Throw(false);
      } catch (...) {
        throw;
      }
    } catch (const Exception&) {
    }
  } else if (which == "catches") {
    Catches();
  } else if (which == "std") {
    try {
      throw std::runtime_error("Standard failure");
    } catch (const std::exception&) {
    }
  } else if (which == "abort") {
    try {
      Throw(true);
    } catch (const EAbort&) {
    }
  } else if (which == "nested") {
    try {
      ThrowPastNestedThrow();
    } catch (const Exception&) {
    }
  } else if (which == "sink") {
    TFailingSink sink;
    SetExceptionWatcherSink(&sink);
    try {
      Throw(false);
    } catch (const Exception&) {
    }
    SetExceptionWatcherSink(&recording);
  } else if (which == "shortage" || which == "shortage-once") {
    try {
      throw EShortageOnReport(which == "shortage" ? -1 : 1);
    } catch (const EShortageOnReport& e) {
      g_failingNews = 0;
      LogWrite(std::string("Caught ") + e.ClassName() + ": " + e.Message(), lfAlways);
    } catch (...) {
      g_failingNews = 0;
      return 105;  // another exception in place of the program's
    }
  } else if (which == "no-record" || which == "no-context") {
    EXCEPTION_RECORD record{};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    CONTEXT context{};
    const bool noRecord = which == "no-record";
    ReportSystemException(EXCEPTION_POINTERS{noRecord ? nullptr : &record, noRecord ? &context : nullptr});
  } else if (which == "quiet") {
    ::AddVectoredExceptionHandler(0, ContinueThreadName);
    ::OutputDebugStringA("watcher test\n");
    const ULONG_PTR info[4] = {0x1000, reinterpret_cast<ULONG_PTR>("x"), 0xFFFFFFFF, 0};
    ::RaiseException(0x406D1388, 0, 4, info);
  } else if (which == "access") {
    volatile int* volatile target = nullptr;
    *target = 1;
  } else if (which == "divide") {
    volatile int zero = 0;
    volatile int result = 7 / zero;
    static_cast<void>(result);
  } else {
    return 100;
  }
  SetExceptionWatcherSink(nullptr);
  LogsFinalize();
  return 0;
}

int SessionShortOfMemory(const std::string& name) {
  SetSessionDataObjectName(name);
  g_failingNews = 1;
  SessionInitialize(false);
  return 0;
}

// As Windows answers a writable view of a read-only section (Wine grants one).
void* RefusedView(HANDLE, DWORD, uint64_t, size_t, bool raiseOnError) {
  using TSetStatus = void(NTAPI*)(LONG);
  const auto setStatus = reinterpret_cast<TSetStatus>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlSetLastWin32ErrorAndNtStatusFromNtStatus")));
  setStatus(static_cast<LONG>(0xC000004E));
  if (raiseOnError) throw Exception("View refused");
  return nullptr;
}

int Session(const std::string& name, const std::string& fallback, const char* out) {
  SetSessionDataObjectName(name);
  if (fallback.size() == 2 && fallback[1] == 'r') SetSessionViewMapper(RefusedView);
  SessionInitialize(fallback[0] == '1');
  // As install does: the log starts after the session step.
  LogsInitialize();
  LogSessionFallback();
  LogsFinalize();
  const auto* bytes = static_cast<const uint8_t*>(SessionData());
  std::string text = HexDigits(SessionDataStatus(), 8) + " " + (SessionDataShared() ? "shared" : "private") + " ";
  for (size_t i = 0; i < kSessionDataSize; ++i) text += HexDigits(bytes[i], 2);
  FILE* f = std::fopen(out, "wb");
  if (!f) return 102;
  std::fwrite(text.data(), 1, text.size(), f);
  return std::fclose(f) == 0 ? 0 : 103;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  const std::string mode = argv[1];
  if (mode == "session" && argc == 5) return Session(argv[2], argv[3], argv[4]);
  if (mode == "session-short" && argc == 3) return SessionShortOfMemory(argv[2]);
  if ((mode == "watch" || mode == "plain") && argc == 4) return Watch(argv[2], mode == "watch", argv[3]);
  return 100;
}
