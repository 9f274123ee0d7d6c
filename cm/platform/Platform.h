// The narrow seam between the portable core and the operating system.
// One implementation per system: win/ and posix/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Days since 1899-12-30, the fraction the time of day (the same alias as DateUtils.h).
using TDateTime = double;

namespace platform {

// Through the system's 8-bit code page, never with best-fit mapping: a character the code page
// lacks becomes "?" in WideToAnsi, and makes TryWideToAnsiExact answer false.
std::u16string AnsiToWide(std::string_view s);
std::string WideToAnsi(std::u16string_view s);
bool TryWideToAnsiExact(std::u16string_view s, std::string& out);

// The system's raw text for an error code in the neutral language ("" when it has none).
std::string SystemErrorText(uint32_t code);

// The local date and time now as a TDateTime (days since 1899-12-30), to the millisecond.
TDateTime LocalNow();

// Virtual memory. Types and protections carry the Windows values on every system; a failure
// answers null or false and puts a Windows error code into error.
constexpr uint32_t kMemCommit = 0x1000;
constexpr uint32_t kMemReserve = 0x2000;
constexpr uint32_t kMemDecommit = 0x4000;
constexpr uint32_t kMemRelease = 0x8000;
constexpr uint32_t kPageNoAccess = 0x01;
constexpr uint32_t kPageReadOnly = 0x02;
constexpr uint32_t kPageReadWrite = 0x04;
// Reserves and/or commits (a commit at null reserves too); the address is rounded down to a page.
void* VirtualMemoryAlloc(void* address, size_t size, uint32_t type, uint32_t protection, uint32_t& error);
// kMemDecommit: the pages of [address, address + size). kMemRelease: the whole reservation at
// address; size must be its reserved size (Windows ignores it, POSIX needs it).
bool VirtualMemoryFree(void* address, size_t size, uint32_t freeType, uint32_t& error);
// The size of one page of virtual memory.
uint32_t VirtualMemoryPageSize();
// How much a large block commits at a time as it grows: where the system gives large pages, one
// of them, so that its first touch takes it whole; elsewhere a page.
uint32_t VirtualMemoryCommitStep();
// Asks for large pages for the whole pages of a block not yet touched (a fresh heap block's),
// where the system gives them; a hint only, which a caller need not check.
void AskLargePages(void* address, size_t size);

// The full path of the running program's file (on Windows: of the module that holds this code).
std::string ProgramPath();
// The path has attributes and is not a folder.
bool FileExistsNotDir(const std::string& path);
// name in folder, by the system's path rules.
std::string JoinPath(std::string_view folder, std::string_view name);

}  // namespace platform
