// The PE image reader on Windows: a module that the system has loaded, or an image file opened
// in one of the three modes of TCustomModuleExplorer (ModuleExplorer.h).
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "ModuleExplorer.h"
#include "StreamUtils.h"

class TModuleExplorer : public TCustomModuleExplorer {
 public:
  // mode 0: laid out as the loader would (through a mapped view of the file); mode 1: the whole
  // file mapped read-only; mode 2: the file's bytes in an editable stream. Any failure is raised
  // again with "Failed to load image from file: %s", a line break and the first message.
  TModuleExplorer(const std::string& fileName, uint8_t mode);
  ~TModuleExplorer() override;

  // A loaded module (the two lowest bits of the handle cleared), mode 0. Any failure is raised
  // again with "Invalid module at base address 0x%x" (the handle as given), a line break and the
  // first message.
  static std::unique_ptr<TModuleExplorer> CreateFromModule(HMODULE module);
  // The running program's own image says the Windows character subsystem.
  static bool IsConsoleSubsystem();

  // Mode 2 only (an assertion failure of "ModuleExp" otherwise): writes the image to fileName,
  // replacing the file.
  void SaveImageToFile(const std::string& fileName);

 private:
  explicit TModuleExplorer(HMODULE module);

  TMappedView view_;  // mode 1
};
