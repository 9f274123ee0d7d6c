/*
 * TCrossRegistry keeps a root key and at most one open current key, and opens paths against the
 * current key or, with a leading backslash, against the root. Reads pass through three layers:
 * QueryRaw fetches the bytes with a size-then-data loop, QueryConverted turns string types from
 * UTF-16 into the code page with terminators, and GetDataInfo and GetData report and copy that
 * converted form. The typed readers sit on top, so a size from GetDataSize is exactly the buffer
 * that GetData needs.
 */
#include "Registry.h"

#include <cstring>

#include "Objects.h"
#include "Strings.h"
#include "SysUtils.h"

namespace {

// No sane value comes near this; a larger one is refused rather than allocated.
constexpr DWORD kMaxValueSize = 16u * 1024 * 1024;

// REG_MULTI_SZ is converted like the other strings, but DataTypeOf maps it to rdUnknown, so
// ReadString refuses it.
bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

TRegDataType DataTypeOf(DWORD type) {
  switch (type) {
    case REG_SZ: return rdString;
    case REG_EXPAND_SZ: return rdExpandString;
    case REG_DWORD: return rdInteger;
    case REG_BINARY: return rdBinary;
    default: return rdUnknown;
  }
}

[[noreturn]] void ReadError(const std::string& name) {
  throw ERegistryException(Format("Invalid data type for '%s'", {name}));
}

}  // namespace

// The current key is flushed unless lazy write is set; the root is closed only when this object
// owns it.
TCrossRegistry::~TCrossRegistry() {
  CloseKey();
  if (closeRootKey_) RegCloseKey(rootKey_);
}

// The view flags are added only on 64-bit Windows, and both can be set at once.
REGSAM TCrossRegistry::EffectiveAccess() const {
  REGSAM result = access_;
  if (Is64BitWindows()) {
    if (use32BitView_) result |= KEY_WOW64_32KEY;
    if (use64BitView_) result |= KEY_WOW64_64KEY;
  }
  return result;
}

// Any other root drops ownership of the old one and closes the current key, because that key's
// path was relative to the old root.
void TCrossRegistry::SetRootKey(HKEY key) {
  if (key == rootKey_) return;
  if (closeRootKey_) {
    RegCloseKey(rootKey_);
    closeRootKey_ = false;
  }
  rootKey_ = key;
  CloseKey();
}

// With current path "Software\A", "B" opens under the current key and gives path "Software\A\B",
// while "\B" opens under the root and gives "B". On failure it returns false and the current key
// is left open and unchanged.
bool TCrossRegistry::OpenKey(const std::string& key, bool canCreate) {
  const bool relative = key.empty() || key[0] != '\\';
  const std::string subKey = relative ? key : key.substr(1);
  const HKEY base = relative && currentKey_ ? currentKey_ : rootKey_;
  const WideString wideKey = AnsiToWide(subKey);
  HKEY opened = nullptr;
  LONG rc;
  // An empty sub key is always opened, never created.
  if (!canCreate || subKey.empty())
    rc = RegOpenKeyExW(base, W(wideKey), 0, EffectiveAccess(), &opened);
  else
    rc = RegCreateKeyExW(base, W(wideKey), 0, nullptr, REG_OPTION_NON_VOLATILE, EffectiveAccess(), nullptr,
                         &opened, nullptr);
  if (rc != ERROR_SUCCESS) return false;
  // An empty key reopens the current one: its path stays as it was.
  std::string path = !relative || !currentKey_ ? subKey
                     : subKey.empty()          ? currentPath_
                                               : currentPath_ + "\\" + subKey;
  // The old key is closed only after the new one opened.
  CloseKey();
  currentKey_ = opened;
  currentPath_ = std::move(path);
  return true;
}

void TCrossRegistry::CloseKey() {
  if (!currentKey_) return;
  // Without lazy write the key is flushed first; it is closed either way so no handle leaks.
  if (!lazyWrite_) RegFlushKey(currentKey_);
  RegCloseKey(currentKey_);
  currentKey_ = nullptr;
  currentPath_.clear();
}

// Sizes above kMaxValueSize are refused. If the first call reports 10 bytes and the value grows to
// 12, the second call returns ERROR_MORE_DATA with got 12, and the next round reads 12 bytes.
// After 8 such rounds the result is ERROR_MORE_DATA.
LONG TCrossRegistry::QueryRaw(const std::string& name, DWORD& type, std::vector<uint8_t>& data) const {
  const WideString wideName = AnsiToWide(name);
  DWORD size = 0;
  LONG rc = RegQueryValueExW(currentKey_, W(wideName), nullptr, &type, nullptr, &size);
  // The value may grow between the two calls: ask again a few times.
  for (int attempt = 0; rc == ERROR_SUCCESS && attempt < 8; ++attempt) {
    if (size > kMaxValueSize) return ERROR_FILE_TOO_LARGE;
    data.assign(size, 0);
    DWORD got = size;
    rc = RegQueryValueExW(currentKey_, W(wideName), nullptr, &type, size ? data.data() : nullptr, &got);
    if (rc == ERROR_SUCCESS) {
      // A reported size larger than the buffer is treated as bad data.
      if (got > size) return ERROR_INVALID_DATA;
      data.resize(got);
      return ERROR_SUCCESS;
    }
    if (rc != ERROR_MORE_DATA) return rc;
    size = got;
    rc = ERROR_SUCCESS;
  }
  return rc == ERROR_SUCCESS ? ERROR_MORE_DATA : rc;
}

LONG TCrossRegistry::QueryConverted(const std::string& name, DWORD& type, std::vector<uint8_t>& data) const {
  LONG rc = QueryRaw(name, type, data);
  if (rc != ERROR_SUCCESS || !IsStringType(type)) return rc;
  // An odd trailing byte is no character; a missing terminator is supplied.
  std::u16string chars(data.size() / 2, u'\0');
  if (!chars.empty()) std::memcpy(chars.data(), data.data(), chars.size() * 2);
  std::string text = WideToAnsi(chars);
  if (text.empty() || text.back() != '\0') text.push_back('\0');
  // A REG_MULTI_SZ value also ends with a double NUL.
  if (type == REG_MULTI_SZ && (text.size() < 2 || text[text.size() - 2] != '\0')) text.push_back('\0');
  data.assign(text.begin(), text.end());
  return ERROR_SUCCESS;
}

bool TCrossRegistry::GetDataInfo(const std::string& name, TRegDataInfo& info) {
  info = TRegDataInfo{};
  DWORD type = REG_NONE;
  DWORD size = 0;
  const WideString wideName = AnsiToWide(name);
  // This first query gives only the type and the raw size.
  if (RegQueryValueExW(currentKey_, W(wideName), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  if (IsStringType(type)) {
    // The size of string data depends on the conversion: read it.
    std::vector<uint8_t> data;
    if (QueryConverted(name, type, data) != ERROR_SUCCESS) return false;
    size = static_cast<DWORD>(data.size());
  } else if (size > kMaxValueSize) {
    return false;
  }
  info.RegData = DataTypeOf(type);
  info.DataSize = static_cast<int32_t>(size);
  return true;
}

int32_t TCrossRegistry::GetDataSize(const std::string& name) {
  TRegDataInfo info;
  return GetDataInfo(name, info) ? info.DataSize : -1;
}

// It throws when the query fails, when bufSize is negative or too small, or when there is data but
// no buffer. It returns the number of bytes copied.
int32_t TCrossRegistry::GetData(const std::string& name, void* buffer, TRegDataType& dataType, int32_t bufSize) {
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
  if (QueryConverted(name, type, data) != ERROR_SUCCESS || bufSize < 0 ||
      data.size() > static_cast<size_t>(bufSize) || (!data.empty() && !buffer))
    throw ERegistryException(Format("Failed to get data for '%s'", {name}));
  if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
  dataType = DataTypeOf(type);
  return static_cast<int32_t>(data.size());
}

std::string TCrossRegistry::ReadString(const std::string& name) {
  const int32_t size = GetDataSize(name);
  // A converted string holds at least its NUL, so a size below 1 means the value is missing, which
  // gives "" without an error.
  if (size < 1) return {};
  std::string result(static_cast<size_t>(size), '\0');
  TRegDataType type = rdUnknown;
  const int32_t got = GetData(name, result.data(), type, size);
  if (type != rdString && type != rdExpandString) ReadError(name);
  result.resize(static_cast<size_t>(got));
  // The text is cut at the first NUL.
  const size_t nul = result.find('\0');
  if (nul != std::string::npos) result.resize(nul);
  return result;
}

int32_t TCrossRegistry::ReadInteger(const std::string& name) {
  int32_t result = 0;
  TRegDataType type = rdUnknown;
  const int32_t got = GetData(name, &result, type, sizeof(result));
  // A short integer value would leave part of the result unread.
  if (type != rdInteger || got != static_cast<int32_t>(sizeof(result))) ReadError(name);
  return result;
}

int32_t TCrossRegistry::ReadIntegerDef(const std::string& name, int32_t defaultValue) {
  TRegDataInfo info;
  // Only a missing or unreadable value gives the default; a string that is not decimal, or any
  // type other than string or integer, throws.
  if (!GetDataInfo(name, info)) return defaultValue;
  switch (info.RegData) {
    case rdString:
    case rdExpandString: {
      const std::string text = ReadString(name);
      // Decimal only: an optional sign and digits.
      size_t i = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
      // An empty text, or a sign alone, is not decimal.
      bool decimal = i < text.size();
      for (; i < text.size(); ++i) decimal = decimal && text[i] >= '0' && text[i] <= '9';
      int32_t value = 0;
      if (!decimal || !TryStrToInt(text, value))
        throw Exception(Format("Invalid registry integer value at: %s\\%s", {currentPath_, name}));
      return value;
    }
    case rdInteger:
      return ReadInteger(name);
    default:
      throw Exception(Format("Unexpected registry value type at: %s\\%s", {currentPath_, name}));
  }
}
