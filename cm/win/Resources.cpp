#include "Resources.h"

#include <memory>

#include "StreamUtils.h"
#include "Strings.h"

TResourceName::TResourceName(int id) : id_(static_cast<uint16_t>(id)) {}

TResourceName::TResourceName(const char* name) {
  if (IS_INTRESOURCE(name)) {
    id_ = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(name));
  } else {
    isId_ = false;
    name_ = AnsiToWide(name);
  }
}

TResourceName::TResourceName(const wchar_t* name) {
  if (IS_INTRESOURCE(name)) {
    id_ = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(name));
  } else {
    isId_ = false;
    name_.assign(reinterpret_cast<const char16_t*>(name));
  }
}

TResourceName::TResourceName(const std::string& name) : isId_(false), name_(AnsiToWide(name)) {}

LPCWSTR TResourceName::Get() const {
  return isId_ ? MAKEINTRESOURCEW(id_) : reinterpret_cast<LPCWSTR>(name_.c_str());
}

namespace {

struct TResourceBytes {
  const void* data = nullptr;
  DWORD size = 0;
};

// Null data when the resource is missing, empty or cannot be loaded or locked.
TResourceBytes FindResourceBytes(HMODULE module, const TResourceName& name, const TResourceName& resType) {
  HRSRC info = ::FindResourceW(module, name.Get(), resType.Get());
  if (!info) return {};
  const DWORD size = ::SizeofResource(module, info);
  if (size == 0) return {};
  HGLOBAL loaded = ::LoadResource(module, info);
  if (!loaded) return {};
  const void* data = ::LockResource(loaded);
  if (!data) return {};
  return {data, size};
}

}  // namespace

std::string LoadResourceString(HMODULE module, const TResourceName& name, const TResourceName& resType) {
  const TResourceBytes bytes = FindResourceBytes(module, name, resType);
  if (!bytes.data) return {};
  return std::string(static_cast<const char*>(bytes.data), bytes.size);
}

bool WriteResourceToStream(HMODULE module, const TResourceName& name, const TResourceName& resType, TStream& stream) {
  const TResourceBytes bytes = FindResourceBytes(module, name, resType);
  if (!bytes.data) return false;
  stream.WriteBuffer(bytes.data, bytes.size);
  return true;
}

bool SaveResourceToFile(HMODULE module, const TResourceName& name, const TResourceName& resType,
                        const std::string& fileName, uint16_t flags) {
  std::unique_ptr<TFileStreamEx> file;
  if (flags & sfTemporary)
    file = std::make_unique<TMappedFileStream>(fileName, fmCreate, 0, flags);
  else
    file = std::make_unique<TFileStreamEx>(fileName, fmCreate, 0, flags);
  const bool written = WriteResourceToStream(module, name, resType, *file);
  file->Close();
  return written;
}
