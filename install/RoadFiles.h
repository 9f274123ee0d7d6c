// The unpack folder and the files in it: made new, private and held until they run. Paths are
// UTF-16 as the system gives them: a name outside the code page is no reason to fail.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// The road's folder, held from the moment it exists until the clean-up removes it: nobody may
// rename or delete it meanwhile (it is shared for reading and writing only), nor any folder above
// it, which the road holds open too. While it is held, TFileWriter and TFileHold open a path
// directly inside it through the folder's handle, never by a name that could lead elsewhere.
class TRoadFolder {
 public:
  TRoadFolder() = default;
  ~TRoadFolder() { Release(); }
  TRoadFolder(TRoadFolder&& other) noexcept;
  TRoadFolder& operator=(TRoadFolder&& other) noexcept;
  TRoadFolder(const TRoadFolder&) = delete;
  TRoadFolder& operator=(const TRoadFolder&) = delete;

  bool Held() const { return handle_ != nullptr; }
  HANDLE Handle() const { return handle_; }
  // Ends with a backslash.
  const TWidePath& Path() const { return path_; }
  // Removes what is in the folder as DeleteFolder does, then the folder itself, through the
  // handle; nothing is raised. The folder is released either way.
  void Remove() noexcept;
  // Lets go of the folder and the folders above it, leaving them as they are.
  void Release() noexcept;

 private:
  friend TRoadFolder CreateRoadFolder(const TWidePath& temp, uint32_t processId);
  HANDLE handle_ = nullptr;
  TWidePath path_;
  std::vector<HANDLE> above_;  // the folders above it, from the top down
  HANDLE parent_ = nullptr;    // the one it is in, among them
};

// The road's folder in temp (which ends with a backslash): "Tovmar_Setup_" and the process id
// when that name is free, else a fresh name made beside it. Whatever stood there is left alone:
// it is neither removed nor entered. The folder is made and opened in one step, its security
// given with it: only the system, administrators and, unless the process runs elevated, its
// user may use it, from its first moment on. Its path starts from temp's final path (a drive or
// network path, whatever form temp takes), every folder of which is held from the volume's root
// down before the folder is made; a temp whose folders cannot all be held is refused: an
// EWin32Error or an Exception that names the folder.
TRoadFolder CreateRoadFolder(const TWidePath& temp, uint32_t processId);
// The folder's security: full access for the system and administrators, and for the user's SID
// unless elevated (an elevated run must not be reachable by the same user's other processes).
std::wstring PrivateFolderSddl(bool elevated, const std::wstring& userSid);

// True when the path is a junction or a symbolic link.
bool IsLinkOrJunction(const TWidePath& path);

// Removes the entries of dir at any depth, then dir itself, each as an entry of its folder: a
// link is removed itself and never followed or entered, a file with more than one link is
// unlinked without a change to its attributes (or left, with a log line, where the system cannot), and a name the
// system resolves outside the folder is left, with a log line. Names that begin with "." stay.
// Nothing is raised.
void DeleteFolder(const TWidePath& dir);
