// The image's load configuration. Its one purpose: the DLLs that the loader brings in for the
// image's imports, before any code of ours runs, come from the system folder only, never from
// beside install (usually a downloads folder) or the current folder.
#include <windows.h>

#include <cstddef>
#include <cstdint>

using TAddress = uintptr_t;

// The fields of the system's layout up to the handler table; later ones stay absent.
struct TLoadConfig {
  uint32_t Size;
  uint32_t TimeDateStamp;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
  uint32_t GlobalFlagsClear;
  uint32_t GlobalFlagsSet;
  uint32_t CriticalSectionDefaultTimeout;
  TAddress DeCommitFreeBlockThreshold;
  TAddress DeCommitTotalFreeThreshold;
  TAddress LockPrefixTable;
  TAddress MaximumAllocationSize;
  TAddress VirtualMemoryThreshold;
#ifdef _WIN64
  TAddress ProcessAffinityMask;
  uint32_t ProcessHeapFlags;
#else
  uint32_t ProcessHeapFlags;
  TAddress ProcessAffinityMask;
#endif
  uint16_t CSDVersion;
  uint16_t DependentLoadFlags;
  TAddress EditList;
  TAddress SecurityCookie;
  TAddress SEHandlerTable;
  TAddress SEHandlerCount;
};
static_assert(offsetof(TLoadConfig, DependentLoadFlags) == (sizeof(void*) == 8 ? 78 : 54));

constexpr TLoadConfig MakeLoadConfig() {
  TLoadConfig config{};
  config.Size = sizeof(TLoadConfig);
  config.DependentLoadFlags = LOAD_LIBRARY_SEARCH_SYSTEM32;
  return config;
}

// In a section of its own, which the build points the image's directory at.
extern "C" {
extern const TLoadConfig _load_config_used;
__attribute__((used, section(".lcfg"))) constexpr TLoadConfig _load_config_used = MakeLoadConfig();
}
