// The program's shared text log: a file named after the program in a "Logs"
// folder beside it, appended to by every process of the program under a named
// mutex, kept below 2 MiB by cutting off its oldest part, and written only when
// the machine's registry asks for logging (except for the lines that are always
// written). Also the thread-name register, the identification line of a
// warning and a compact call trace of the calling thread's stack.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// Write flags.
constexpr uint8_t lfAlways = 0x02;  // written also when the registry level is 0
constexpr uint8_t lfFlush = 0x04;   // the file's buffers are flushed after the write

constexpr int64_t kMaxLogSize = 2097152;
// What a cut keeps of the file's end.
constexpr int64_t kLogKeepSize = kMaxLogSize * 3 / 4;
constexpr int kLogBuildNumber = 1496;
constexpr int kLogHeaderWidth = 79;
constexpr int kMaxThreadNames = 128;
constexpr int kMaxCallTraceSites = 128;
constexpr uint32_t kMaxCallSiteCount = 1048576;
// Digits of an address in the call trace: the width of a pointer.
constexpr int kCallTraceDigits = static_cast<int>(sizeof(void*) * 2);

// Writes text and CRLF in one write (below). Never throws: failures are dropped.
void LogWrite(const std::string& text, uint8_t flags) noexcept;
// The header line and CRLF.
void LogHeader(const std::string& title, char fill, uint8_t flags) noexcept;
// The "Warning" header filled with "=", the text; always written. Never throws.
void LogWarning(const std::string& text) noexcept;
// 10 fill characters, title, fill up to 30 characters of title, the local time
// "dd/mm/yyyy hh:nn:ss.zzz", fill up to 79 characters. Empty when the log is
// not enabled.
std::string FormatHeaderLine(const std::string& title, char fill);
// The warning with the writer's identification and call trace; the library's
// warning hook while the log runs. Never throws.
void LogWarningWithTrace(const std::string& text) noexcept;

// Registers a name for a thread; a later name for the same thread wins. Keeps
// at most 129 names (the oldest go first).
void SetThreadName(uint32_t threadId, const std::string& name);
// The thread's identifier in decimal, followed by " [name]" when one is registered.
std::string ThreadText(uint32_t threadId);
// ThreadText of the calling thread.
std::string GetThreadText();
// "PID=<process> TID=<thread text> Build=1496".
std::string ProcessInfoLine();

// "($CALLTRACE:<marker>:<sites>)" for the calling thread's stack.
std::string GetCallTrace();
// The same from a position on the calling thread's stack (a frame further up),
// with firstSite (when not 0) in front of the sites found there. A position off
// that stack is not followed: the sites are then those from the caller's frame.
std::string GetCallTraceFrom(const void* stackPosition, uintptr_t firstSite = 0);

// One return site the stack scan found, and how often in a row.
struct TCallSite {
  uintptr_t Address = 0;
  uint32_t Count = 1;
};
// The trace text: each site as its hexadecimal digits less those it shares
// with the previous site (the first against all zeros), "*count" for a repeat.
std::string FormatCallTrace(uintptr_t marker, std::span<const TCallSite> sites, int digits = kCallTraceDigits);
// The length of the call instruction that ends right before returnAddress
// (2, 3, 5 or 6), or 0 when none of the recognised call forms stands there.
// The 6 bytes in front of returnAddress must be readable.
int CallInstructionLength(const uint8_t* returnAddress);

// Closes the log for good. With closeHandles the file handle is closed;
// without it the handles are left open (the mutex is not released either).
void CloseLog(bool closeHandles) noexcept;

// The log file's path; empty before the start-up step or when the log is off.
std::string LogFileName();
// The registry level is above 0.
bool LogLevelOn();

// Write seam: how the log puts bytes into its file (WriteFile by default, and again after null);
// tests stand in a disk that fills. True when the call succeeded; done is the bytes it wrote.
using TLogFileWrite = bool (*)(void* file, const void* data, uint32_t size, uint32_t& done);
void SetLogFileWrite(TLogFileWrite write);

// The module's start-up step: folder, level, start block; installs the warning
// hook and the thread log hooks. The shut-down step writes the stop line,
// closes the log and removes the hooks.
void LogsInitialize();
void LogsFinalize();
