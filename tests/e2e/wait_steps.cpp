// Shows the road's wait window and advances it one step each time the test asks, so that the
// test can see each quarter of the bar. Usage: wait_steps <folder>; the test creates
// "step1".."step4" and "done" there, this program answers with "shown1".."shown4".
#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <string>

#include "WaitDialog.h"
#include "WinText.h"

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc != 2) return 2;
  const std::wstring dir = std::wstring(argv[1]) + L"\\";
  TWaitDialog dialog("Extracting setup files...", 4, 0);
  if (!dialog.HasWindow()) return 1;
  for (int n = 1; n <= 4; ++n) {
    if (!WaitForFile(dir + L"step" + std::to_wstring(n))) return 1;
    dialog.Step(1);
    for (DWORD start = GetTickCount(); SendMessageW(dialog.ProgressBar(), PBM_GETPOS, 0, 0) != n;) {
      if (GetTickCount() - start > 10000) return 1;
      Sleep(5);
    }
    // Drawn before the test looks.
    RedrawWindow(dialog.DialogWindow(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    WriteTextFile(dir + L"shown" + std::to_wstring(n), "");
  }
  WaitForFile(dir + L"done");
  return 0;
}
