// Writes every exception of the process to the log (whatever its level) and
// to the default event log sink: each exception object when it is thrown, each
// one a catch block takes, and each system exception (access violation,
// division by zero, ...) when it is dispatched. The program's own handling is
// left as it is: the throw and catch entry points of the C++ run time (and its
// freeing of thrown objects) are wrapped at link time, and system exceptions are
// seen by a vectored handler. An object whose what() gives no text, or throws,
// is described as "No Message": the run time's terminate at what()'s noexcept
// boundary is wrapped too, and taken back while the watcher asks.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

class TEventLog;

// The code the run time raises a C++ exception with (64-bit build).
constexpr uint32_t kCppExceptionCode = 0x20474343;

// The class name and message the run time gives a system exception.
struct TExceptionTranslation {
  std::string ClassName;
  std::string Message;
};
TExceptionTranslation TranslateExceptionRecord(const EXCEPTION_RECORD& record);
// Thread naming, debugger output and the run time's own C++ exceptions: not failures.
bool IsWatchedExceptionCode(uint32_t code);

// The report of a system exception, as the watcher writes it when the exception is dispatched.
// Also for tests: a record or context that the system never leaves out.
void ReportSystemException(const EXCEPTION_POINTERS& info);

// The sink that gets the reports besides the log; null (the default) means the
// process's default sink. For tests.
void SetExceptionWatcherSink(TEventLog* sink);
bool ExceptionWatcherInstalled();

// The module's start-up and shut-down steps.
void ExceptionWatcherInitialize();
void ExceptionWatcherFinalize();
