// Memory queries, file information, the identity of the machine and of the
// caller's logon, environment variables, file searches and long file names.
// Strings are in the system code page; the system is asked through its
// UTF-16 calls.
#pragma once

#include <windows.h>

#include <string>

// True when the query filled the whole record. EWin32Error "Failed to query
// virtual memory at 0x%p" (only with raiseOnError).
bool VirtualQueryChecked(const void* address, MEMORY_BASIC_INFORMATION& info, bool raiseOnError);
// The file's handle information (opened for reading, sharing read and write);
// false when it cannot be read, or EWin32Error "Cannot open file for getting
// file information: %s" with raiseOnError.
bool GetFileInfoByName(const std::string& path, BY_HANDLE_FILE_INFORMATION& info, bool raiseOnError);

// The name of the process's window station. EWin32Error "Failed to get window
// station of process" or "Failed to get name of window station 0x0%x".
std::string GetWindowStationName();
// Kept after the first success. EWin32Error "Failed to get computer name".
std::string GetComputerNameStr();
// GetComputerNameStr, or "<Unknown:" + the failure's message + ">"; never raises.
std::string GetComputerNameSafe();
// The calling thread's user name; empty when the system fails.
std::string GetUserNameStr();

// The user's date or time separator (LOCALE_SDATE, LOCALE_STIME): the first character of the
// setting, fallback when the setting is empty, cannot be read or has no 8-bit form.
char GetUserLocaleChar(LCTYPE type, char fallback);

// The value; empty when the variable does not exist. Exception "Failed to get
// value of environment variable "%s": Buffer size mismatch" (or ": Null
// terminator missing") when the value changes between the two queries.
std::string GetEnvironmentVariableStr(const std::string& name);

// The system's file search (an empty path searches the default places); empty when not found.
std::string SearchPathStr(const std::string& path, const std::string& fileName);

// The path part of path followed by the name a directory listing gives for it
// (its record into findData when given). Not found: Exception "File not found:
// " + path with raiseOnError, else path unchanged.
std::string GetLongFileName(const std::string& path, WIN32_FIND_DATAW* findData, bool raiseOnError);
