// The setup messages: the setup package "Setup.pak" (one TSetupPacket, then the setup
// program's bytes), its file entries and the setup program's progress event.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "PacketFields.h"

// The setup program's event kinds; nothing here gives them names.
enum class TSetupEventKind : uint8_t {};

class TSetupEventPacket : public TPacketT<TSetupEventPacket> {
  CM_PACKET(TSetupEventPacket, TPacket, "{188A9F7C-4ABC-4E00-8D05-111506A43D23}")
 public:
  TSetupEventKind Event{};
  std::string Text;
  uint8_t ProgressPercent = 0;
  bool EnableRetry = false;

  static constexpr auto Fields() {
    using P = TSetupEventPacket;
    return FieldTable(Field(&P::Event, "Event", wSized),
                      Field(&P::Text, "Text", wString),
                      Field(&P::ProgressPercent, "ProgressPercent", wFixed),
                      Field(&P::EnableRetry, "EnableRetry", wFixed));
  }
};

// One file of the package with its content.
class TSetupFilePacket : public TPacketT<TSetupFilePacket> {
  CM_PACKET(TSetupFilePacket, TPacket, "{E0AF1EF7-1461-4FE5-AD1C-D99A2A595AAB}")
 public:
  TSetBytes<1> Components;
  TSetBytes<1> Flags;
  std::string Filename;  // relative to the product's installation
  std::string Description;
  TVirtualStream Content;

  static constexpr auto Fields() {
    using P = TSetupFilePacket;
    return FieldTable(Field(&P::Components, "Components", wSized),
                      Field(&P::Flags, "Flags", wSized),
                      Field(&P::Filename, "Filename", wString),
                      Field(&P::Description, "Description", wString),
                      Field(&P::Content, "Content", wBytes));
  }
};

class TSetupFilePacketList : public TTypedPacketList<TSetupFilePacket> {
 public:
  // The first item whose Filename equals name (ASCII letters without regard to case unless
  // caseSensitive); -1 when none does. An item of another class fails as GetItem does.
  int IndexOfFilename(std::string_view name, bool caseSensitive) const;
};

// The setup package itself.
class TSetupPacket : public TPacketT<TSetupPacket> {
  CM_PACKET(TSetupPacket, TPacket, "{367101FD-5156-450A-92A6-E9E2B6619E74}")
 public:
  int32_t Version = 0;
  double SetupDateTime = 0;  // TDateTime
  std::string LicenseAgreement;
  std::string SetupHelpHtml;
  TSetupFilePacketList Files;
  std::string ProductCaption;
  TGUID GridServiceID{};
  TGUID CoordinatorServiceID{};
  std::string ChmHelpFile;

  static constexpr auto Fields() {
    using P = TSetupPacket;
    return FieldTable(Field(&P::Version, "Version", wFixed),
                      Field(&P::SetupDateTime, "SetupDateTime", wFixed),
                      Field(&P::LicenseAgreement, "LicenseAgreement", wString),
                      Field(&P::SetupHelpHtml, "SetupHelpHtml", wString),
                      Field(&P::Files, "Files", wMessageList),
                      Field(&P::ProductCaption, "ProductCaption", wString, "Velloran"),
                      Field(&P::GridServiceID, "GridServiceID", wFixed),
                      Field(&P::CoordinatorServiceID, "CoordinatorServiceID", wFixed),
                      Field(&P::ChmHelpFile, "ChmHelpFile", wString));
  }

  // A new package loaded with LoadFromFile; a failure passes on unchanged and hands out nothing.
  // The setup program's bytes behind the message are not read.
  static std::unique_ptr<TSetupPacket> LoadSetupPacket(const std::string& fileName, TPacketOptions options = 0);
};

// The family's registration, in declaration order; the module's start-up step.
void RegisterSetupPackets();
