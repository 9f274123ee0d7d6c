#include "Platform.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "DateUtils.h"
#include "SysUtils.h"

namespace platform {

namespace {
// Windows-1252 code points for bytes 0x80..0x9F; 0 marks the five unassigned bytes.
const char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
}  // namespace

std::u16string AnsiToWide(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x80 && c <= 0x9F && kCp1252High[c - 0x80] != 0)
      out.push_back(kCp1252High[c - 0x80]);
    else
      out.push_back(c);  // Latin-1 and the unassigned bytes map to themselves, as Windows does
  }
  return out;
}

namespace {
// The byte of c in Windows-1252; 0 when there is none (NUL itself maps to 0 too).
bool ByteOf(char16_t c, char& byte) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
    byte = static_cast<char>(c);
    return true;
  }
  for (int i = 0; i < 32; ++i)
    if (kCp1252High[i] == c || (kCp1252High[i] == 0 && c == 0x80 + i)) {
      byte = static_cast<char>(0x80 + i);
      return true;
    }
  return false;
}
}  // namespace

std::string WideToAnsi(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char16_t c : s) {
    char byte = '?';
    ByteOf(c, byte);
    out.push_back(byte);
  }
  return out;
}

bool TryWideToAnsiExact(std::u16string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  bool exact = true;
  for (char16_t c : s) {
    char byte = '?';
    exact = ByteOf(c, byte) && exact;
    out.push_back(byte);
  }
  return exact;
}

std::string SystemErrorText(uint32_t code) {
  // Windows codes mean nothing to this system's strerror; the code itself follows in the message.
  return "System error " + std::to_string(code);
}

TDateTime LocalNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  TDateTime value = 0;
  TryEncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                    local.tm_sec > 59 ? 59 : local.tm_sec, static_cast<int>(ts.tv_nsec / 1000000), value);
  return value;
}

namespace {
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInvalidAddress = 487;

uint32_t WindowsErrorOf(int err) {
  if (err == ENOMEM) return kErrorNotEnoughMemory;
  if (err == EINVAL) return kErrorInvalidParameter;
  return kErrorInvalidAddress;
}

int ProtectionBits(uint32_t protection) {
  if (protection & kPageReadWrite) return PROT_READ | PROT_WRITE;
  if (protection & kPageReadOnly) return PROT_READ;
  return PROT_NONE;
}

// The pages that hold [address, address + size).
bool PageRange(void* address, size_t size, uintptr_t& start, size_t& length) {
  const uintptr_t page = VirtualMemoryPageSize();
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  if (size == 0 || a > UINTPTR_MAX - size || a + size > UINTPTR_MAX - (page - 1)) return false;
  start = a & ~(page - 1);
  length = static_cast<size_t>(((a + size + page - 1) & ~(page - 1)) - start);
  return true;
}

// A large block's fresh pages come 2 MiB at a time where the system allows: each fault costs
// about as much as a small page's, so a buffer of hundreds of MB takes a hundredth of the faults.
// Only a hint: where it is refused, small pages do.
#ifdef MADV_HUGEPAGE
constexpr size_t kLargePage = size_t{2} << 20;
#endif
}  // namespace

void* VirtualMemoryAlloc(void* address, size_t size, uint32_t type, uint32_t protection, uint32_t& error) {
  uintptr_t start = 0;
  size_t length = 0;
  if (!PageRange(address, size, start, length) || (type & (kMemCommit | kMemReserve)) == 0) {
    error = kErrorInvalidParameter;
    return nullptr;
  }
  const bool commit = (type & kMemCommit) != 0;
  if ((type & kMemReserve) || address == nullptr) {
    // Without MAP_NORESERVE: a commit is charged as it becomes writable, and can fail then.
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_FIXED_NOREPLACE
    if (address) flags |= MAP_FIXED_NOREPLACE;
#endif
    void* hint = reinterpret_cast<void*>(start);
    void* p = ::mmap(hint, length, commit ? ProtectionBits(protection) : PROT_NONE, flags, -1, 0);
    if (p == MAP_FAILED) {
      error = WindowsErrorOf(errno);
      return nullptr;
    }
    if (address && p != hint) {  // the place asked for is taken
      ::munmap(p, length);
      error = kErrorInvalidAddress;
      return nullptr;
    }
    AskLargePages(p, length);
    error = 0;
    return p;
  }
  // A commit inside a reservation keeps what the committed pages hold.
  if (::mprotect(reinterpret_cast<void*>(start), length, ProtectionBits(protection)) != 0) {
    error = WindowsErrorOf(errno);
    return nullptr;
  }
  error = 0;
  return reinterpret_cast<void*>(start);
}

bool VirtualMemoryFree(void* address, size_t size, uint32_t freeType, uint32_t& error) {
  uintptr_t start = 0;
  size_t length = 0;
  if (address == nullptr || !PageRange(address, size, start, length) ||
      (freeType != kMemDecommit && freeType != kMemRelease)) {
    error = kErrorInvalidParameter;
    return false;
  }
  int rc;
  if (freeType == kMemRelease) {
    rc = ::munmap(reinterpret_cast<void*>(start), length);
  } else {
    // A fresh inaccessible mapping in place gives the pages back and keeps the reservation.
    void* p = ::mmap(reinterpret_cast<void*>(start), length, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    rc = p == MAP_FAILED ? -1 : 0;
    // The fresh mapping takes the hint again, so that a commit there later joins the rest.
    if (rc == 0) AskLargePages(p, length);
  }
  error = rc == 0 ? 0 : WindowsErrorOf(errno);
  return rc == 0;
}

void AskLargePages(void* address, size_t size) {
#ifdef MADV_HUGEPAGE
  // Only the whole pages inside the block: the rest may be another block's.
  const uintptr_t page = VirtualMemoryPageSize();
  const auto a = reinterpret_cast<uintptr_t>(address);
  if (size < kLargePage || a > UINTPTR_MAX - size) return;
  const uintptr_t start = (a + page - 1) & ~(page - 1), end = (a + size) & ~(page - 1);
  if (end > start && end - start >= kLargePage)
    ::madvise(reinterpret_cast<void*>(start), static_cast<size_t>(end - start), MADV_HUGEPAGE);
#else
  (void)address;
  (void)size;
#endif
}

uint32_t VirtualMemoryPageSize() {
  static const uint32_t size = static_cast<uint32_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

uint32_t VirtualMemoryCommitStep() {
#ifdef MADV_HUGEPAGE
  return static_cast<uint32_t>(kLargePage);
#else
  return VirtualMemoryPageSize();
#endif
}

std::string ProgramPath() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) throw Exception(std::string("Cannot get the program's path: ") + std::strerror(errno));
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      return path;
    }
    if (path.size() >= 65536) throw Exception("Cannot get the program's path: it is too long");
    path.resize(path.size() * 2);
  }
}

bool FileExistsNotDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path.append(name);
}

}  // namespace platform
