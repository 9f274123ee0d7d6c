#include "ProductInfo.h"

#include <atomic>
#include <mutex>

#include "Paths.h"
#include "Platform.h"

// The classes of the module, made here once.
CM_PACKET_DEFINE(TProductInformationPacket)

namespace {

std::mutex g_LoaderLock;
std::shared_ptr<const TProductInfoLoader> g_Loader;
std::atomic<bool> g_InfoFileLoaded{false};

}  // namespace

void RegisterProductInformationPackets() { RegisterPacketClass(TProductInformationPacket::StaticClass()); }

TProductInfoLoader::TProductInfoLoader(const std::string& fileName)
    : TProductInfoLoader(fileName, platform::ProgramPath()) {}

TProductInfoLoader::TProductInfoLoader(const std::string& fileName, const std::string& moduleFileName)
    : info_(std::make_unique<TProductInformationPacket>()),
      fileName_(fileName),
      moduleDir_(ExtractPathPart(moduleFileName)),
      moduleFileName_(moduleFileName) {
  if (fileName_.empty()) fileName_ = platform::JoinPath(moduleDir_, kProductInfoFileName);
  if (platform::FileExistsNotDir(fileName_)) {
    info_->LoadFromFile(fileName_);
    loaded_ = true;
    g_InfoFileLoaded = true;
  }
  TakeValues();
}

TProductInfoLoader::TProductInfoLoader(const std::string& fileName, TStream& content)
    : info_(std::make_unique<TProductInformationPacket>()),
      fileName_(fileName),
      moduleFileName_(platform::ProgramPath()) {
  moduleDir_ = ExtractPathPart(moduleFileName_);
  try {
    info_->LoadFromStream(content);
  } catch (...) {
    ReraiseWithContextFmt("Failed to load packet %s from file %s", {info_->ClassName(), fileName});
  }
  loaded_ = true;
  g_InfoFileLoaded = true;
  TakeValues();
}

void TProductInfoLoader::TakeValues() {
  productCaption_ = info_->ProductCaption;
  isProductNameCaption_ = SameTextAscii(productCaption_, kProductName);
  visualStudioBuilds_ = info_->VisualStudioBuilds;
  visualStudioAddIn_ = info_->VisualStudioAddIn;
}

template <class Make>
std::shared_ptr<const TProductInfoLoader> TProductInfoLoader::KeptOrNew(Make&& make) {
  std::lock_guard lock(g_LoaderLock);
  // The kept loader's own outcome decides: a loader made elsewhere that read a file must not
  // pin a kept one that found none.
  if (g_Loader && g_Loader->Loaded()) return g_Loader;
  g_Loader.reset();
  // Built under the lock, so that two first callers cannot both make one.
  std::shared_ptr<const TProductInfoLoader> loader = make();
  g_Loader = loader;
  return loader;
}

std::shared_ptr<const TProductInfoLoader> TProductInfoLoader::Instance(const std::string& fileName) {
  return KeptOrNew([&] { return std::make_shared<const TProductInfoLoader>(fileName, platform::ProgramPath()); });
}

std::shared_ptr<const TProductInfoLoader> TProductInfoLoader::Instance(const std::string& fileName, TStream& content) {
  return KeptOrNew([&] { return std::make_shared<const TProductInfoLoader>(fileName, content); });
}

std::shared_ptr<const TProductInfoLoader> TProductInfoLoader::Kept() {
  {
    std::lock_guard lock(g_LoaderLock);
    if (g_Loader) return g_Loader;
  }
  return Instance();
}

bool TProductInfoLoader::InfoFileLoaded() { return g_InfoFileLoaded; }

void ProductInfoInitialize() {
  RegisterProductInformationPackets();
  TProductInfoLoader::Instance();
}

void ProductInfoFinalize() {
  std::lock_guard lock(g_LoaderLock);
  g_Loader.reset();
  g_InfoFileLoaded = false;
}
