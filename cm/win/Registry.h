// Reading the registry with the class library's registry object behaviour,
// plus a choice of the 32-bit or 64-bit view on 64-bit Windows. Names and
// data are in the system code page; the system is asked through its UTF-16
// calls and string data is converted as the 8-bit calls would.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

enum TRegDataType : uint8_t { rdUnknown = 0, rdString = 1, rdExpandString = 2, rdInteger = 3, rdBinary = 4 };

struct TRegDataInfo {
  TRegDataType RegData = rdUnknown;
  int32_t DataSize = 0;  // bytes, string data counted in the system code page
};

class TCrossRegistry {
 public:
  TCrossRegistry() = default;
  ~TCrossRegistry();
  TCrossRegistry(const TCrossRegistry&) = delete;
  TCrossRegistry& operator=(const TCrossRegistry&) = delete;

  HKEY CurrentKey() const { return currentKey_; }
  HKEY RootKey() const { return rootKey_; }
  // Unchanged: nothing; otherwise closes a root that must be closed and the current key.
  void SetRootKey(HKEY key);
  const std::string& CurrentPath() const { return currentPath_; }
  bool LazyWrite() const { return lazyWrite_; }
  void SetLazyWrite(bool value) { lazyWrite_ = value; }
  // The root key was opened by us and is closed when replaced or destroyed.
  bool CloseRootKey() const { return closeRootKey_; }
  void SetCloseRootKey(bool value) { closeRootKey_ = value; }
  REGSAM Access() const { return access_; }
  void SetAccess(REGSAM value) { access_ = value; }
  bool Use64BitView() const { return use64BitView_; }
  void SetUse64BitView(bool value) { use64BitView_ = value; }
  bool Use32BitView() const { return use32BitView_; }
  void SetUse32BitView(bool value) { use32BitView_ = value; }
  // The access rights with the view flags (the latter on 64-bit Windows only).
  REGSAM EffectiveAccess() const;

  // "\..." from the root, else below the current key (or the root when none
  // is open). Creates the key with canCreate and a non-empty key. Never raises.
  bool OpenKey(const std::string& key, bool canCreate);
  void CloseKey();

  // Type and size of the current key's value; false when it cannot be read.
  bool GetDataInfo(const std::string& name, TRegDataInfo& info);
  // The size, or -1 when the value cannot be read.
  int32_t GetDataSize(const std::string& name);
  // Copies at most bufSize bytes (string data converted to the system code
  // page, always NUL-terminated); ERegistryException "Failed to get data for
  // '%s'" when the value is absent or does not fit.
  int32_t GetData(const std::string& name, void* buffer, TRegDataType& dataType, int32_t bufSize);
  // Up to the first NUL; empty for an absent or empty value.
  // ERegistryException "Invalid data type for '%s'" for a non-string.
  std::string ReadString(const std::string& name);
  // ERegistryException "Invalid data type for '%s'" unless 4 bytes of integer type.
  int32_t ReadInteger(const std::string& name);
  // An absent value gives defaultValue; a decimal number stored as text is
  // accepted. Exception "Invalid registry integer value at: %s\%s" or
  // "Unexpected registry value type at: %s\%s".
  int32_t ReadIntegerDef(const std::string& name, int32_t defaultValue);

 private:
  // Reads the value's raw data; ERROR_SUCCESS or the failure code.
  LONG QueryRaw(const std::string& name, DWORD& type, std::vector<uint8_t>& data) const;
  // The value as the 8-bit calls would deliver it.
  LONG QueryConverted(const std::string& name, DWORD& type, std::vector<uint8_t>& data) const;

  HKEY currentKey_ = nullptr;
  HKEY rootKey_ = HKEY_CURRENT_USER;
  bool lazyWrite_ = true;
  std::string currentPath_;
  bool closeRootKey_ = false;
  REGSAM access_ = KEY_ALL_ACCESS;
  bool use64BitView_ = false;
  bool use32BitView_ = false;
};
