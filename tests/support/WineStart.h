// Under Wine, CreateProcessW fails now and then (about 1 in 5,000 starts) with 1359,
// ERROR_INTERNAL_ERROR: the child ended before its start-up finished, before any of its code
// ran. Windows does not do this. A test's start of its helper child is tried once more on
// exactly that failure, said on standard error; any other failure, and a second 1359 in a
// row, goes on to the test.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

#include "SysUtils.h"

// start() (a RunProcess call), once more when it raised EWin32Error 1359; what names the start.
template <class Start>
auto StartOnceMoreOnWineFailure(const std::string& what, Start&& start) -> decltype(start()) {
  try {
    return start();
  } catch (const EWin32Error& e) {
    if (e.ErrorCode != ERROR_INTERNAL_ERROR) throw;
  }
  std::fprintf(stderr, "Wine's process start failed with 1359 (ERROR_INTERNAL_ERROR): trying it once more: %s\n",
               what.c_str());
  std::fflush(stderr);
  return start();
}
