// Started by the remote-control tests as another process of the same program:
//   exists NAME     makes the control objects of NAME; the exit code has bit 0 set when the
//                   per-user mutex existed already, bit 1 for the machine-wide one
//   set NAME N      sets command event N of NAME (exit code 0, or 2 when it cannot be opened)
#include <windows.h>

#include <cstdlib>
#include <string>

#include "AppRemoteControl.h"
#include "Objects.h"
#include "Strings.h"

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
  return 100;
}
