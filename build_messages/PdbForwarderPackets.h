// Program-database forwarding messages: the forwarding context handed to a remotely run process
// and one message per kind of program-database server call.
#pragma once

#include <cstdint>
#include <string>

#include "PacketFields.h"

// The forwarding protocol's version; nothing here gives its values names.
enum class TPdbForwarderProtocolVersion : uint8_t {};

// One file of the forwarding context.
class TPdbForwarderFileContextPacket : public TPacketT<TPdbForwarderFileContextPacket> {
  // As in the build messages, each class gives CM_PACKET a GUID string of its own. Every string
  // here differs from every other in both headers.
  CM_PACKET(TPdbForwarderFileContextPacket, TPacket, "{917380AD-0818-4D2F-8AB3-2FD2DC322566}")
 public:
  std::string Filename;
  // FileGuid and FileRevision are carried as wFixed next to the name. Nothing here checks them
  // against the file itself.
  TGUID FileGuid{};
  int32_t FileRevision = 0;

  static constexpr auto Fields() {
    using P = TPdbForwarderFileContextPacket;
    return FieldTable(Field(&P::Filename, "Filename", wString),
                      Field(&P::FileGuid, "FileGuid", wFixed),
                      Field(&P::FileRevision, "FileRevision", wFixed));
  }
};

// The list type behind TPdbForwarderContextPacket::Files.
class TPdbForwarderFileContextPacketList : public TTypedPacketList<TPdbForwarderFileContextPacket> {};

// The forwarding context.
class TPdbForwarderContextPacket : public TPacketT<TPdbForwarderContextPacket> {
  CM_PACKET(TPdbForwarderContextPacket, TPacket, "{5722E016-CDD3-4A10-9F56-987989688EC5}")
 public:
  TPdbForwarderFileContextPacketList Files;
  TGUID ActionStreamID{};
  // Value-initialized to zero. An enum class with uint8_t as its underlying type and no
  // enumerators can still hold any of the 256 values, so the type rejects none of them.
  TPdbForwarderProtocolVersion ProtocolVersion{};
  std::string StringBindingPrefix;

  static constexpr auto Fields() {
    using P = TPdbForwarderContextPacket;
    return FieldTable(Field(&P::Files, "Files", wMessageList),
                      Field(&P::ActionStreamID, "ActionStreamID", wFixed),
                      Field(&P::ProtocolVersion, "ProtocolVersion", wSized),
                      Field(&P::StringBindingPrefix, "StringBindingPrefix", wString));
  }
};

// Carries an ID and a byte string, passed through as they are. Data is a std::string, so it may
// hold zero bytes.
class TPdbQuerySymbolPacket : public TPacketT<TPdbQuerySymbolPacket> {
  CM_PACKET(TPdbQuerySymbolPacket, TPacket, "{E49129AB-900E-4EFA-9117-2D919885B642}")
 public:
  int32_t ID = 0;
  std::string Data;

  static constexpr auto Fields() {
    using P = TPdbQuerySymbolPacket;
    return FieldTable(Field(&P::ID, "ID", wFixed),
                      Field(&P::Data, "Data", wString));
  }
};

class TPdbOpenInputFilePacket : public TPacketT<TPdbOpenInputFilePacket> {
  CM_PACKET(TPdbOpenInputFilePacket, TPacket, "{EF8755F2-743D-491E-9CBB-65F1E814233E}")
 public:
  // InputFileID is the first member of each per-file message in this header: open, select, begin
  // header, intro PCH, close and action A. These classes carry only the ID and do not track which
  // IDs are open.
  int32_t InputFileID = 0;
  // File names in these messages are WideString and use wWideString, unlike the std::string
  // Filename of the context's file entries.
  WideString SourceFilename;
  WideString ObjectFilename;

  static constexpr auto Fields() {
    using P = TPdbOpenInputFilePacket;
    return FieldTable(Field(&P::InputFileID, "InputFileID", wFixed),
                      Field(&P::SourceFilename, "SourceFilename", wWideString),
                      Field(&P::ObjectFilename, "ObjectFilename", wWideString));
  }
};

class TPdbSelectInputFilePacket : public TPacketT<TPdbSelectInputFilePacket> {
  CM_PACKET(TPdbSelectInputFilePacket, TPacket, "{9AD2BD7E-4127-4540-BE0E-D0823B01637E}")
 public:
  int32_t InputFileID = 0;

  static constexpr auto Fields() {
    using P = TPdbSelectInputFilePacket;
    return FieldTable(Field(&P::InputFileID, "InputFileID", wFixed));
  }
};

class TPdbBeginInputHeaderPacket : public TPacketT<TPdbBeginInputHeaderPacket> {
  CM_PACKET(TPdbBeginInputHeaderPacket, TPacket, "{F20660BA-2840-4A6D-8AFB-C5AC679EBC5F}")
 public:
  int32_t InputFileID = 0;
  WideString Filename;

  static constexpr auto Fields() {
    using P = TPdbBeginInputHeaderPacket;
    return FieldTable(Field(&P::InputFileID, "InputFileID", wFixed),
                      Field(&P::Filename, "Filename", wWideString));
  }
};

class TPdbWritePchInfoPacket : public TPacketT<TPdbWritePchInfoPacket> {
  CM_PACKET(TPdbWritePchInfoPacket, TPacket, "{3724745F-1EEC-4D6D-BE9A-4D226007D778}")
 public:
  std::string BinaryData;  // raw bytes, zero bytes included

  static constexpr auto Fields() {
    using P = TPdbWritePchInfoPacket;
    // Carried with the same wString kind as text members. Only the member's use as raw bytes is
    // different.
    return FieldTable(Field(&P::BinaryData, "BinaryData", wString));
  }
};

class TPdbIntroPchPacket : public TPacketT<TPdbIntroPchPacket> {
  CM_PACKET(TPdbIntroPchPacket, TPacket, "{3B4AAF6B-0E89-49E4-8A15-0A2F09ED7105}")
 public:
  int32_t InputFileID = 0;
  WideString StrParam;
  WideString PchFilename;

  static constexpr auto Fields() {
    using P = TPdbIntroPchPacket;
    return FieldTable(Field(&P::InputFileID, "InputFileID", wFixed),
                      Field(&P::StrParam, "StrParam", wWideString),
                      Field(&P::PchFilename, "PchFilename", wWideString));
  }
};

class TPdbCloseInputFilePacket : public TPacketT<TPdbCloseInputFilePacket> {
  CM_PACKET(TPdbCloseInputFilePacket, TPacket, "{723D3066-6532-4324-8453-484D535F8AC0}")
 public:
  int32_t InputFileID = 0;
  // IntParam is an int32_t passed through unchanged. This class gives its values no names.
  int32_t IntParam = 0;

  static constexpr auto Fields() {
    using P = TPdbCloseInputFilePacket;
    return FieldTable(Field(&P::InputFileID, "InputFileID", wFixed),
                      Field(&P::IntParam, "IntParam", wFixed));
  }
};

// Has the same two int32_t members and wire kinds as TPdbCloseInputFilePacket. Only the class and
// its GUID tell the two apart.
class TPdbInputFileActionAPacket : public TPacketT<TPdbInputFileActionAPacket> {
  CM_PACKET(TPdbInputFileActionAPacket, TPacket, "{E16974D9-1122-4D51-BA9F-DB3973C14DDF}")
 public:
  int32_t InputFileID = 0;
  int32_t IntParam = 0;

  static constexpr auto Fields() {
    using P = TPdbInputFileActionAPacket;
    return FieldTable(Field(&P::InputFileID, "InputFileID", wFixed),
                      Field(&P::IntParam, "IntParam", wFixed));
  }
};

// The family's registration, in declaration order; the module's start-up step.
void RegisterPdbForwarderPackets();
