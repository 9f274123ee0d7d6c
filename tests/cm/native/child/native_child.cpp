// Started by the session and exception watcher tests: the session step or the
// watcher, then the case its arguments name.
//   session NAME FALLBACK OUT   the session step on block NAME (FALLBACK 0 or 1), then the log
//                               with its fallback warning; OUT gets "<status> <shared>" and the
//                               block's 72 bytes in hex
//   watch CASE                  the log and the watcher, then CASE (see Run below)
#include <windows.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "EventLog.h"
#include "ExceptionWatcher.h"
#include "Log.h"
#include "NativeObjects.h"
#include "Objects.h"
#include "TextUtils.h"

namespace {

class TFailingSink : public TEventLog {
 public:
  TFailingSink() : TEventLog(true, true) {}
  void WriteEntry(std::string_view, std::span<const TVarRec>, int32_t, int32_t) override {
    throw Exception("Sink failure");
  }
};

LONG WINAPI EndWithCode(EXCEPTION_POINTERS* info) {
  // The exception's code as the exit code: no debugger, no error box.
  ::TerminateProcess(::GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

LONG CALLBACK ContinueThreadName(EXCEPTION_POINTERS* info) {
  return info->ExceptionRecord->ExceptionCode == 0x406D1388 ? EXCEPTION_CONTINUE_EXECUTION : EXCEPTION_CONTINUE_SEARCH;
}

__attribute__((noinline)) void Throw(bool abort) {
  if (abort) throw EAbort("Operation aborted");
  throw Exception("Test failure");
}

int Watch(const std::string& which) {
  LogsInitialize();
  ExceptionWatcherInitialize();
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
  } else if (which == "sink") {
    TFailingSink sink;
    SetExceptionWatcherSink(&sink);
    try {
      Throw(false);
    } catch (const Exception&) {
    }
    SetExceptionWatcherSink(nullptr);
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
  LogsFinalize();
  return 0;
}

int Session(const std::string& name, bool fallback, const char* out) {
  SetSessionDataObjectName(name);
  SessionInitialize(fallback);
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
  if (mode == "session" && argc == 5) return Session(argv[2], argv[3][0] == '1', argv[4]);
  if (mode == "watch") return Watch(argv[2]);
  return 100;
}
