// Started by the remote-control tests as another process of the same program:
//   exists NAME     makes the control objects of NAME; the exit code has bit 0 set when the
//                   per-user mutex existed already, bit 1 for the machine-wide one
//   set NAME N      sets command event N of NAME (exit code 0, or 2 when it cannot be opened)
//   serve NAME N ACK STOP
//                   makes the control objects of NAME with handlers for command 1 and N, each
//                   releasing the semaphore ACK (released once more when ready); takes commands
//                   until the event STOP is set; the exit code is 16 * (command 1's calls) + N's
#include <windows.h>

#include <cstdlib>
#include <string>

#include "AppRemoteControl.h"
#include "NotifyQueue.h"
#include "Objects.h"
#include "Strings.h"

namespace {

int Serve(const std::string& name, int command, const char* ackName, const char* stopName) {
  HANDLE ack = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, ackName);
  HANDLE stop = OpenEventA(SYNCHRONIZE, FALSE, stopName);
  if (!ack || !stop) return 102;
  NotifyQueueInitialize(false);
  int quits = 0, others = 0;
  {
    TAppRemoteControl control(name);
    if (!control.Watcher()) return 101;
    control.SetHandler(kControlQuitCommand, [&](TAppRemoteControl&) {
      ++quits;
      ReleaseSemaphore(ack, 1, nullptr);
    });
    control.SetHandler(command, [&](TAppRemoteControl&) {
      ++others;
      ReleaseSemaphore(ack, 1, nullptr);
    });
    ReleaseSemaphore(ack, 1, nullptr);
    // Command 1 ends message loops for good (its clock keeps posting quit messages): this loop
    // dispatches on past them.
    while (MsgWaitForMultipleObjects(1, &stop, FALSE, 60000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
  }
  NotifyQueueFinalize();
  return quits * 16 + others;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  const std::string mode = argv[1];
  const std::string name = argv[2];
  ObjectsInitialize();
  if (mode == "exists") {
    TAppRemoteControl control(name);
    if (!control.Watcher()) return 101;
    return (control.MutexExisted(0) ? 1 : 0) | (control.MutexExisted(1) ? 2 : 0);
  }
  if (mode == "set" && argc == 4) {
    const std::u16string event = AnsiToWide(GetControlEventName(name, std::atoi(argv[3])));
    HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, reinterpret_cast<const wchar_t*>(event.c_str()));
    if (!h) return 2;
    SetEvent(h);
    CloseHandle(h);
    return 0;
  }
  if (mode == "serve" && argc == 6) return Serve(name, std::atoi(argv[3]), argv[4], argv[5]);
  return 100;
}
