// The unpack folder and the files in it: made new, private and held until they run.
#pragma once

#include <windows.h>

#include <string>

// Keeps a written file from being replaced or changed until it has been started:
// others may read and run it; nobody may write, rename or delete it while it is held.
class TFileHold {
 public:
  explicit TFileHold(const std::string& path);
  ~TFileHold();
  TFileHold(const TFileHold&) = delete;
  TFileHold& operator=(const TFileHold&) = delete;
  bool Held() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// True when the path is a junction or a symbolic link.
bool IsLinkOrJunction(const std::string& path);

// Makes the folder new in this run: whatever stands under its name (a folder, a link) is
// removed first without following links, and the folder is created for this user, the
// system and administrators only. Fails when the folder still exists afterwards.
void CreatePrivateFolder(const std::string& folder);

// Removes the files and subfolders of Dir matching Mask, then Dir itself; a link in Dir's
// place, or inside it, is removed itself, never what it points to.
void DeleteFolder(const std::string& dir, const std::string& mask, bool onlySingleLinkFiles);
