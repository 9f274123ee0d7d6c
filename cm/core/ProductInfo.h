// The product information file "info.dat": which edition a program belongs to, its caption,
// the identifiers and default ports of the two services and a few Visual Studio switches.
// One loader per process reads it from beside the program (or from a file the caller names).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "PacketFields.h"

// Nothing in the system names the values of these three.
enum class TTovmarProductMode : uint8_t {};
enum class TExecutionMode : uint8_t {};
enum class TSetupExecutionMode : uint8_t {};

constexpr const char* kProductName = "Velloran";
constexpr const char* kProductInfoFileName = "info.dat";

class TProductInformationPacket : public TPacketT<TProductInformationPacket> {
  CM_PACKET(TProductInformationPacket, TPacket, "{250B5A66-4EF1-432A-9949-3CB94F9F5AA1}")
 public:
  TTovmarProductMode TovmarProductMode{};
  TExecutionMode ExecutionMode{};
  TSetupExecutionMode SetupExecutionMode{};
  std::string ProductCaption;
  TGUID GridServiceID{};
  TGUID CoordinatorServiceID{};
  int32_t DefaultPortCoordinatorService = 0;
  int32_t DefaultPortAgentService = 0;
  int32_t DefaultPortAgentHelper = 0;
  bool VsAddIn = false;
  bool VisualStudioBuilds = false;
  bool VisualStudioAddIn = false;
  std::string SetupHelpHtml;
  std::string ChmHelpFile;

  static constexpr auto Fields() {
    using P = TProductInformationPacket;
    return FieldTable(Field(&P::TovmarProductMode, "TovmarProductMode", wSized),
                      Field(&P::ExecutionMode, "ExecutionMode", wSized),
                      Field(&P::SetupExecutionMode, "SetupExecutionMode", wSized),
                      Field(&P::ProductCaption, "ProductCaption", wString, kProductName),
                      Field(&P::GridServiceID, "GridServiceID", wFixed),
                      Field(&P::CoordinatorServiceID, "CoordinatorServiceID", wFixed),
                      Field(&P::DefaultPortCoordinatorService, "DefaultPortCoordinatorService", wFixed),
                      Field(&P::DefaultPortAgentService, "DefaultPortAgentService", wFixed),
                      Field(&P::DefaultPortAgentHelper, "DefaultPortAgentHelper", wFixed),
                      Field(&P::VsAddIn, "VsAddIn", wFixed, true),
                      Field(&P::VisualStudioBuilds, "VisualStudioBuilds", wFixed, true),
                      Field(&P::VisualStudioAddIn, "VisualStudioAddIn", wFixed, true),
                      Field(&P::SetupHelpHtml, "SetupHelpHtml", wString),
                      Field(&P::ChmHelpFile, "ChmHelpFile", wString));
  }
};

void RegisterProductInformationPackets();

// The product information of this process. A missing file is no error: every value keeps its
// default, so the caption is then "Velloran".
class TProductInfoLoader {
 public:
  // Looks for fileName, or for "info.dat" beside the running program when it is empty. A file
  // that exists but does not read as product information fails with the load error.
  explicit TProductInfoLoader(const std::string& fileName);
  // The same for a program at moduleFileName.
  TProductInfoLoader(const std::string& fileName, const std::string& moduleFileName);
  // The content of fileName as read already (the file is not opened: its path may not be
  // expressible in the code page); a failure is reported as the file's load error.
  TProductInfoLoader(const std::string& fileName, TStream& content);
  TProductInfoLoader(const TProductInfoLoader&) = delete;
  TProductInfoLoader& operator=(const TProductInfoLoader&) = delete;

  // The process's loader. Once one has read its file it stays, whatever fileName asks for;
  // until then every call replaces it by a loader for fileName. A failing load keeps none
  // and passes the error on. Holders of an earlier answer keep it alive.
  static std::shared_ptr<const TProductInfoLoader> Instance(const std::string& fileName = {});
  // The same with fileName's content at hand.
  static std::shared_ptr<const TProductInfoLoader> Instance(const std::string& fileName, TStream& content);
  // The loader kept now, without a new look for a file (a loader that found none holds the
  // defaults, as a new look would, unless a file appeared since); Instance() when none is kept.
  static std::shared_ptr<const TProductInfoLoader> Kept();
  // Some loader of this process has read its file.
  static bool InfoFileLoaded();

  const TProductInformationPacket& Info() const { return *info_; }
  // The file that was looked for.
  const std::string& FileName() const { return fileName_; }
  const std::string& ModuleDir() const { return moduleDir_; }
  const std::string& ModuleFileName() const { return moduleFileName_; }
  const std::string& ProductCaption() const { return productCaption_; }
  // The caption is the product's own name (ASCII letters without regard to case).
  bool IsProductNameCaption() const { return isProductNameCaption_; }
  bool VisualStudioBuilds() const { return visualStudioBuilds_; }
  bool VisualStudioAddIn() const { return visualStudioAddIn_; }
  // This loader read its file.
  bool Loaded() const { return loaded_; }
  const std::string& GetProductCaption() const { return info_->ProductCaption; }

 private:
  void TakeValues();
  template <class Make>
  static std::shared_ptr<const TProductInfoLoader> KeptOrNew(Make&& make);

  std::unique_ptr<TProductInformationPacket> info_;
  std::string fileName_;
  std::string moduleDir_;
  std::string moduleFileName_;
  std::string productCaption_;
  bool isProductNameCaption_ = false;
  bool visualStudioBuilds_ = false;
  bool visualStudioAddIn_ = false;
  bool loaded_ = false;
};

// The module's start-up step: registers the message and makes the process's loader, which looks
// beside the program. Its shut-down step lets the loader go.
void ProductInfoInitialize();
void ProductInfoFinalize();
