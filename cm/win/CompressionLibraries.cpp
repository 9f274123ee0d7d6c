#include "CompressionLibraries.h"

#include <mutex>

#include "Objects.h"
#include "Platform.h"

namespace {

std::wstring Wide(std::string_view s) {
  const std::u16string w = platform::AnsiToWide(s);
  return std::wstring(w.begin(), w.end());
}

// The module that holds this code (the program itself when linked statically).
HMODULE RunningModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&RunningModule), &module);
  return module;
}

struct TModuleCloser {
  void operator()(HMODULE module) const { FreeLibrary(module); }
};
using TModuleOwner = std::unique_ptr<std::remove_pointer_t<HMODULE>, TModuleCloser>;

template <class F>
F As(FARPROC proc) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(proc));
}

// The decorated name, else the plain one; null when neither exists.
template <class F>
F Optional(HMODULE module, const std::string& decorated, const std::string& plain) {
  FARPROC proc = GetProcAddress(module, decorated.c_str());
  if (!proc) proc = GetProcAddress(module, plain.c_str());
  return As<F>(proc);
}

// The same, but one of them must exist: "Cannot get address of procedure '%s'" with the plain name.
template <class F>
F Required(HMODULE module, const std::string& decorated, const std::string& plain) {
  FARPROC proc = GetProcAddress(module, decorated.c_str());
  if (!proc) proc = GetProcAddressChecked(module, plain);
  return As<F>(proc);
}

// "_name@N" and "name".
template <class F>
F Required(HMODULE module, const std::string& name, int argumentBytes) {
  return Required<F>(module, "_" + name + "@" + std::to_string(argumentBytes), name);
}

void BindSet(HMODULE module, const std::string& prefix, TQuickLz131Set& set, bool required) {
  auto bind = [&](auto& slot, const char* name, int bytes) {
    using F = std::remove_reference_t<decltype(slot)>;
    const std::string plain = prefix + name;
    const std::string decorated = "_" + plain + "@" + std::to_string(bytes);
    slot = required ? Required<F>(module, decorated, plain) : Optional<F>(module, decorated, plain);
  };
  bind(set.SizeDecompressed, "size_decompressed", 4);
  bind(set.SizeCompressed, "size_compressed", 4);
  bind(set.Compress, "compress", 16);
  bind(set.Decompress, "decompress", 12);
  bind(set.GetSetting, "get_setting", 4);
}

// One library's state: loaded once; a failed load leaves it to the next use.
template <class Functions>
struct TLibrary {
  using TBind = void (*)(HMODULE module, Functions& functions);
  constexpr TLibrary(const char* fileName, const char* notFoundFormat, const char* context, TBind bind)
      : FileName(fileName), NotFoundFormat(notFoundFormat), Context(context), Bind(bind) {}

  const char* FileName;
  const char* NotFoundFormat;
  const char* Context;
  TBind Bind;
  bool Done = false;
  Functions Bound{};
  std::mutex Lock;

  const Functions& Get() {
    std::lock_guard<std::mutex> hold(Lock);
    if (Done) return Bound;
    try {
      TModuleOwner module(LoadCompressionLibrary(FileName, NotFoundFormat));
      Functions functions{};
      Bind(module.get(), functions);
      Bound = functions;
      // Loaded for the rest of the process.
      module.release();
    } catch (...) {
      ReraiseWithContext(Context);
    }
    Done = true;
    return Bound;
  }
};

TLibrary<TLzoFunctions> gLzo{
    "MiniLZO.dll", "MiniLZO library not found: %s", "Failed to initialize MiniLZO.dll library.",
    [](HMODULE module, TLzoFunctions& f) {
      f.Lzo1x1Compress = Required<TLzoFunction>(module, "lzo1x_1_compress", 20);
      f.Lzo1xDecompress = Required<TLzoFunction>(module, "lzo1x_decompress", 20);
      f.Lzo1xDecompressSafe = Required<TLzoFunction>(module, "lzo1x_decompress_safe", 20);
    }};

TLibrary<TQuickLz120Functions> gQuickLz120{
    "QuickLZ.dll", "QuickLZ library not found: %s", "Failed to initialize QuickLZ compression library",
    [](HMODULE module, TQuickLz120Functions& f) {
      using F = TQuickLz120Functions;
      f.SizeDecompressed = Required<decltype(F::SizeDecompressed)>(module, "qlz_size_decompressed", 4);
      f.SizeSource = Required<decltype(F::SizeSource)>(module, "qlz_size_source", 4);
      f.Compress = Required<decltype(F::Compress)>(module, "qlz_compress", 12);
      f.Decompress = Required<decltype(F::Decompress)>(module, "qlz_decompress", 8);
    }};

// The container calls the plain set; the streaming set is bound where the library has it.
TLibrary<TQuickLz131Functions> gQuickLz131{
    "QuickLZ131.dll", "QuickLZ library not found: %s", "Failed to initialize QuickLZ compression library",
    [](HMODULE module, TQuickLz131Functions& f) {
      BindSet(module, "qlz_", f.Plain, true);
      BindSet(module, "qlz_streaming_", f.Streaming, false);
    }};

const TLzoFunctions& LoadedLzo() { return gLzo.Get(); }
const TQuickLz120Functions& LoadedQuickLz120() { return gQuickLz120.Get(); }
const TQuickLz131Functions& LoadedQuickLz131() { return gQuickLz131.Get(); }

}  // namespace

std::string FindCompressionLibrary(std::string_view fileName) {
  const std::string beside = ExtractPathPart(GetModuleFileNameChecked(RunningModule())) + std::string(fileName);
  if (FileExistsNotDir(beside)) return beside;
  const std::string system = SystemValues().SystemDirectory + std::string(fileName);
  if (FileExistsNotDir(system)) return system;
  return {};
}

HMODULE LoadCompressionLibrary(std::string_view fileName, std::string_view notFoundFormat) {
  const std::string path = FindCompressionLibrary(fileName);
  if (path.empty()) throw Exception(Format(notFoundFormat, {fileName}));
  // A full path, and the library's own dependencies from its folder, not the current one.
  HMODULE module = LoadLibraryExW(Wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) RaiseLastWin32ErrorFmt("Cannot load library '%s'", {path});
  return module;
}

const TCompressionLibraries& LoadedCompressionLibraries() {
  static const TCompressionLibraries libraries{LoadedLzo, LoadedQuickLz120, LoadedQuickLz131};
  return libraries;
}

void UseLoadedCompressionLibraries() { SetCompressionLibraries(&LoadedCompressionLibraries()); }
