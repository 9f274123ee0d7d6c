// Started by the log tests: runs the log's start-up step, does what its
// arguments ask, then the shut-down step. Arguments are read in order:
//   load DLL                 loads DLL before the start-up step (only in front)
//   write FLAGS TEXT         LogWrite(TEXT, FLAGS)
//   lines COUNT FLAGS TAG    COUNT lines "TAG <n> <padding>", n from 0
//   header TITLE FILL FLAGS  LogHeader
//   warning TEXT             LogWarning
//   report TEXT              ReportWarning (the warning hook)
//   name TEXT                SetThreadName of the calling thread
//   names COUNT              SetThreadName for COUNT identifiers 4n+1 ("T<n>", n = 1..COUNT):
//                            no thread's, as the system's are multiples of 4
//   threadtext FLAGS         LogWrite("ThreadText=" + GetThreadText(), FLAGS)
//   threadfail TEXT          a thread whose body fails with TEXT, waited for
//   close 0|1                CloseLog
//   wait EVENT               waits for the named event (both writers start at once)
//   set EVENT                sets the named event (the test learns how far the writer got)
//   full SIZE                the log's disk fills when its file reaches SIZE bytes: a write
//                            beyond writes the part up to SIZE and fails (through the write seam)
//   space                    the disk takes every write again
// Ends with 0, or 100 for arguments it does not understand.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "Log.h"
#include "Objects.h"
#include "Packet.h"
#include "ProductInfo.h"
#include "Sync.h"
#include "SysUtils.h"
#include "Threads.h"

namespace {

class TFailingThread : public TSafeThread {
 public:
  explicit TFailingThread(std::string text) : TSafeThread(false), text_(std::move(text)) {}

 protected:
  void Execute() override { throw Exception(text_); }

 private:
  std::string text_;
};

int64_t g_diskFullAt = 0;

// WriteFile on a disk with room up to g_diskFullAt: the part that fits, then a full disk's error.
bool FillingDiskWrite(void* file, const void* data, uint32_t size, uint32_t& done) {
  LARGE_INTEGER zero{}, at{};
  if (!SetFilePointerEx(file, zero, &at, FILE_CURRENT)) return false;
  const DWORD part = static_cast<DWORD>(std::clamp<int64_t>(g_diskFullAt - at.QuadPart, 0, size));
  DWORD wrote = 0;
  if (part > 0 && !WriteFile(file, data, part, &wrote, nullptr)) return false;
  done = wrote;
  if (wrote == size) return true;
  SetLastError(ERROR_DISK_FULL);
  return false;
}

uint8_t Flags(const char* s) { return static_cast<uint8_t>(std::atoi(s)); }

// Each action takes its arguments from argv[i + 1...]; answers how many it used, or -1.
int RunAction(int argc, char** argv, int i) {
  const std::string a = argv[i];
  auto has = [&](int n) { return i + n < argc; };
  if (a == "write" && has(2)) {
    LogWrite(argv[i + 2], Flags(argv[i + 1]));
    return 2;
  }
  if (a == "lines" && has(3)) {
    const int count = std::atoi(argv[i + 1]);
    const uint8_t flags = Flags(argv[i + 2]);
    const std::string tag = argv[i + 3];
    const std::string padding(80, 'x');
    for (int n = 0; n < count; ++n) LogWrite(tag + " " + std::to_string(n) + " " + padding, flags);
    return 3;
  }
  if (a == "header" && has(3)) {
    LogHeader(argv[i + 1], argv[i + 2][0], Flags(argv[i + 3]));
    return 3;
  }
  if (a == "warning" && has(1)) {
    LogWarning(argv[i + 1]);
    return 1;
  }
  if (a == "report" && has(1)) {
    ReportWarning(argv[i + 1]);
    return 1;
  }
  if (a == "name" && has(1)) {
    SetThreadName(GetCurrentThreadId(), argv[i + 1]);
    return 1;
  }
  if (a == "names" && has(1)) {
    const int count = std::atoi(argv[i + 1]);
    for (int n = 1; n <= count; ++n)
      SetThreadName(static_cast<uint32_t>(4 * n + 1), std::string("T").append(std::to_string(n)));
    return 1;
  }
  if (a == "threadtext" && has(1)) {
    LogWrite("ThreadText=" + GetThreadText(), Flags(argv[i + 1]));
    return 1;
  }
  if (a == "threadfail" && has(1)) {
    TSafeThread::New<TFailingThread>(false, argv[i + 1])->WaitFor();
    return 1;
  }
  if (a == "close" && has(1)) {
    CloseLog(std::atoi(argv[i + 1]) != 0);
    return 1;
  }
  if (a == "full" && has(1)) {
    g_diskFullAt = std::atoll(argv[i + 1]);
    SetLogFileWrite(FillingDiskWrite);
    return 1;
  }
  if (a == "space") {
    SetLogFileWrite(nullptr);
    return 0;
  }
  if (a == "wait" && has(1)) {
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, argv[i + 1]);
    if (!event) return -1;
    WaitForSingleObject(event, 60000);
    CloseHandle(event);
    return 1;
  }
  if (a == "set" && has(1)) {
    HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[i + 1]);
    if (!event) return -1;
    SetEvent(event);
    CloseHandle(event);
    return 1;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  for (; i + 1 < argc && std::string(argv[i]) == "load"; i += 2) {
    if (!LoadLibraryA(argv[i + 1])) return 101;
  }
  ObjectsInitialize();
  PacketsInitialize();
  ProductInfoInitialize();
  LogsInitialize();
  int code = 0;
  for (; i < argc; ++i) {
    int used = RunAction(argc, argv, i);
    if (used < 0) {
      code = 100;
      break;
    }
    i += used;
  }
  LogsFinalize();
  ProductInfoFinalize();
  PacketsFinalize();
  ObjectsFinalize();
  return code;
}
