// Prints what the system's resource lookup finds in this program's own image, one line per
// argument "TYPE:NAME" or "TYPE:NAME:LANGUAGE" (numbers are ids, anything else a name), after a
// line with the Subsystem field of the image as loaded.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Out(const std::string& s) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &written, nullptr);
}

bool IsNumber(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

LPCSTR ResArg(const std::string& s) {
  return IsNumber(s) ? MAKEINTRESOURCEA(std::atoi(s.c_str())) : s.c_str();
}

uint64_t Fnv1a(const void* p, DWORD n) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (DWORD i = 0; i < n; ++i) h = (h ^ static_cast<const unsigned char*>(p)[i]) * 0x100000001B3ull;
  return h;
}

std::string Lookup(const std::string& spec) {
  const size_t a = spec.find(':'), b = spec.find(':', a + 1);
  if (a == std::string::npos) return spec + " bad\n";
  const std::string type = spec.substr(0, a), name = spec.substr(a + 1, b - a - 1);
  HRSRC r = b == std::string::npos
                ? FindResourceA(nullptr, ResArg(name), ResArg(type))
                : FindResourceExA(nullptr, ResArg(type), ResArg(name), static_cast<WORD>(std::atoi(spec.c_str() + b + 1)));
  if (!r) return spec + " missing\n";
  HGLOBAL g = LoadResource(nullptr, r);
  const void* p = g ? LockResource(g) : nullptr;
  const DWORD size = SizeofResource(nullptr, r);
  if (!p && size) return spec + " unloadable\n";
  char line[64];
  std::snprintf(line, sizeof line, " size=%lu fnv=%016llx\n", static_cast<unsigned long>(size),
                static_cast<unsigned long long>(Fnv1a(p, size)));
  return spec + line;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  const auto* base = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  Out("subsystem=" + std::to_string(nt->OptionalHeader.Subsystem) + "\n");
  for (int i = 1; i < __argc; ++i) Out(Lookup(__argv[i]));
  return 0;
}
