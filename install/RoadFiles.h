// The unpack folder and the files in it: made new, private and held until they run. Paths are
// UTF-16 as the system gives them: a name outside the code page is no reason to fail.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

using TWidePath = std::u16string;

inline const wchar_t* WidePtr(const TWidePath& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// Keeps a file from being replaced or changed: others may read and run it; nobody may write,
// rename or delete it while it is held.
class TFileHold {
 public:
  TFileHold() = default;
  // EWin32Error "Cannot open file %s" when the file cannot be held.
  explicit TFileHold(const TWidePath& path);
  ~TFileHold() { Release(); }
  TFileHold(TFileHold&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
    other.handle_ = INVALID_HANDLE_VALUE;
  }
  TFileHold& operator=(TFileHold&& other) noexcept;
  TFileHold(const TFileHold&) = delete;
  TFileHold& operator=(const TFileHold&) = delete;

  bool Held() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Handle() const { return handle_; }
  const TWidePath& Path() const { return path_; }
  int64_t Size() const;
  // Exactly count bytes at offset; a short read raises.
  void ReadAt(int64_t offset, void* buffer, uint32_t count) const;
  void Release() noexcept;

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  TWidePath path_;
};

// A file the road writes: made new (what stands under its name is never opened), shared for
// reading only while it is written, every write checked (a full disk is an error, not a crash).
class TFileWriter {
 public:
  explicit TFileWriter(const TWidePath& path);
  ~TFileWriter();
  TFileWriter(const TFileWriter&) = delete;
  TFileWriter& operator=(const TFileWriter&) = delete;

  void Write(const void* data, size_t size);
  void SetWriteTime(uint64_t fileTime);
  // Ends the writing and holds the file. Its content is read back through the hold and must be
  // expected's bytes: nothing another program did between the two handles can go unnoticed.
  TFileHold Hold(const void* expected);
  // Ends the writing and holds the file, its size checked: its content is left to CheckHeldFile,
  // and nothing may trust the file before that check has passed.
  TFileHold HoldUnchecked();

 private:
  HANDLE handle_;
  TWidePath path_;
  int64_t written_ = 0;
};

// A held file must hold expected's bytes and no others, its size included; "The file %s was
// changed by another program." otherwise.
void CheckHeldFile(const TFileHold& hold, std::string_view expected);

// The road's folder in temp (which ends with a backslash): "Tovmar_Setup_" and the process id
// when that name is free, else a fresh name made beside it. Whatever stood there is left alone:
// it is neither removed nor entered. Only the system, administrators and, unless the process
// runs elevated, its user may use the folder. Ends with a backslash.
TWidePath CreateRoadFolder(const TWidePath& temp, uint32_t processId);
// The folder's security: full access for the system and administrators, and for the user's SID
// unless elevated (an elevated run must not be reachable by the same user's other processes).
std::wstring PrivateFolderSddl(bool elevated, const std::wstring& userSid);

// True when the path is a junction or a symbolic link.
bool IsLinkOrJunction(const TWidePath& path);

// Removes the files and subfolders of dir, then dir itself; names that begin with "." stay, and
// a link in dir or inside it is removed itself, never what it points to. Nothing is raised.
void DeleteFolder(const TWidePath& dir);
