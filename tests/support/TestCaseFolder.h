// Test support: a folder of the running test case's own.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <string>

#include "Objects.h"

// The temporary folder + prefix + the process id + "\" + suite_case + "\", made here.
inline std::string MakeTestCaseFolder(const std::string& prefix, const std::string& purpose) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name();
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  const std::string dir = GetTempDirectory() + prefix + std::to_string(GetCurrentProcessId()) + "\\" + name + "\\";
  CreateDirectoryTree(dir, purpose);
  return dir;
}
