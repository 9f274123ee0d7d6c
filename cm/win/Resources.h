// Raw bytes of a resource of an image: as a string, into a stream, into a file.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "Classes.h"

// A resource's name or type: an integer identifier or a name (a "#123" name is the identifier 123).
class TResourceName {
 public:
  TResourceName(int id);
  // Also takes the integer identifiers that MAKEINTRESOURCE makes (RT_RCDATA).
  TResourceName(const char* name);
  TResourceName(const wchar_t* name);
  TResourceName(const std::string& name);

  LPCWSTR Get() const;

 private:
  bool isId_ = true;
  uint16_t id_ = 0;
  std::u16string name_;
};

// Module null: the program's own image.
// The bytes of the resource; empty when it is missing, empty or cannot be loaded.
std::string LoadResourceString(HMODULE module, const TResourceName& name, const TResourceName& resType);
// Writes the bytes at the stream's position; false, nothing written, when missing, empty or not loadable.
bool WriteResourceToStream(HMODULE module, const TResourceName& name, const TResourceName& resType, TStream& stream);
// Creates fileName (a mapped stream when flags has sfTemporary) and writes the resource into it;
// the result of the write. A missing resource leaves an empty file.
bool SaveResourceToFile(HMODULE module, const TResourceName& name, const TResourceName& resType,
                        const std::string& fileName, uint16_t flags = 0);
