// The coordinator service's requests and replies, and what it forwards to its agents.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>

#include "CommPackets.h"
#include "PacketFields.h"

// A coordinator's role state: one byte whose values this system carries without naming them.
enum class TCoordRoleState : uint8_t {};

// Request for the coordinator's agents.
class TCoordQueryAgentsPacket : public TPacketT<TCoordQueryAgentsPacket, TCommPacket> {
  // CM_PACKET receives the class, the same base that TPacketT names, and a braced identifier
  // string. The string is a literal, so renaming the class does not change it.
  CM_PACKET(TCoordQueryAgentsPacket, TCommPacket, "{0B4EAFF7-B66C-4FBC-8499-5373B8CC0F5D}")
 public:
  // This is the request's only field, and it is false in a new object.
  bool Authenticate = false;

  // Fields is static constexpr, so the table is built from member pointers at compile time and
  // needs no object. The alias P only shortens each &P:: pointer. Each entry pairs a member with a
  // name string and a kind, here wFixed for the bool.
  static constexpr auto Fields() {
    using P = TCoordQueryAgentsPacket;
    return FieldTable(Field(&P::Authenticate, "Authenticate", wFixed));
  }
};

// The coordinator's agents; the agent data is opaque here.
class TCoordQueryAgentsReplyPacket : public TPacketT<TCoordQueryAgentsReplyPacket, TCommPacket> {
  CM_PACKET(TCoordQueryAgentsReplyPacket, TCommPacket, "{FA129BE9-BEC6-4B19-8CD6-74D845E99D10}")
 public:
  // TCoordRoleState has no named values, so {} starts it at zero. Its table entry uses wSized
  // rather than wFixed. Every TCoordRoleState field in this family does the same.
  TCoordRoleState RoleState{};
  bool Unsubscribed = false;
  // The limits, counts and percentages of this reply are int32_t, a fixed 32-bit width on every
  // platform. All of them use wFixed.
  int32_t MinDiskFree = 0;
  int32_t MinVirtualMem = 0;
  int32_t MinPhysicalMem = 0;
  bool CompleteRemoteAdmin = false;
  std::string OtherCoordHost;
  int32_t WorkerCount = 0;
  // This is the only wBytes field of the reply. It sits between WorkerCount and SubscribedCount
  // both in the members and in the table.
  TVirtualStream CompressedAgentData;
  int32_t SubscribedCount = 0;
  bool UseRoutingIP = false;
  bool Active = false;
  int32_t MinIdleCPUPercent = 0;
  int32_t MaxHelperPerJob = 0;

  // The table names all fourteen members in the order they are declared. A member added above has
  // no entry until one is written here. The name strings are literals, so renaming a member leaves
  // its string as it was.
  static constexpr auto Fields() {
    using P = TCoordQueryAgentsReplyPacket;
    return FieldTable(Field(&P::RoleState, "RoleState", wSized),
                      Field(&P::Unsubscribed, "Unsubscribed", wFixed),
                      Field(&P::MinDiskFree, "MinDiskFree", wFixed),
                      Field(&P::MinVirtualMem, "MinVirtualMem", wFixed),
                      Field(&P::MinPhysicalMem, "MinPhysicalMem", wFixed),
                      Field(&P::CompleteRemoteAdmin, "CompleteRemoteAdmin", wFixed),
                      Field(&P::OtherCoordHost, "OtherCoordHost", wString),
                      Field(&P::WorkerCount, "WorkerCount", wFixed),
                      Field(&P::CompressedAgentData, "CompressedAgentData", wBytes),
                      Field(&P::SubscribedCount, "SubscribedCount", wFixed),
                      Field(&P::UseRoutingIP, "UseRoutingIP", wFixed),
                      Field(&P::Active, "Active", wFixed),
                      Field(&P::MinIdleCPUPercent, "MinIdleCPUPercent", wFixed),
                      Field(&P::MaxHelperPerJob, "MaxHelperPerJob", wFixed));
  }
};

// Request for the coordinator's role.
class TQueryRolePacket : public TPacketT<TQueryRolePacket, TCommPacket> {
  CM_PACKET(TQueryRolePacket, TCommPacket, "{66B8FFBC-C811-41C6-BC06-C5B8F43A839E}")
 public:
  // This is the request's only field, and it is false in a new object.
  bool Sync = false;

  static constexpr auto Fields() {
    using P = TQueryRolePacket;
    return FieldTable(Field(&P::Sync, "Sync", wFixed));
  }
};

// The coordinator's role.
class TQueryRoleReplyPacket : public TPacketT<TQueryRoleReplyPacket, TCommPacket> {
  CM_PACKET(TQueryRoleReplyPacket, TCommPacket, "{5991ED60-5A0B-4076-A2F6-EDDECD114BBB}")
 public:
  TCoordRoleState RoleState{};
  // Version is a 32-bit integer and VersionText is a separate string. Nothing in this class ties
  // one to the other.
  int32_t Version = 0;
  std::string VersionText;
  std::string ProductCaption;

  static constexpr auto Fields() {
    using P = TQueryRoleReplyPacket;
    // Only the ProductCaption entry has a fourth argument, a string literal listed as its default.
    // The member itself starts as an empty std::string.
    return FieldTable(Field(&P::RoleState, "RoleState", wSized),
                      Field(&P::Version, "Version", wFixed),
                      Field(&P::VersionText, "VersionText", wString),
                      Field(&P::ProductCaption, "ProductCaption", wString, "Velloran"));
  }
};

// Carries one message of any registered class, with its own header, to the agent ID. It always
// carries a message (a plain TPacket when new) and owns it. Whatever it carries needs the checks
// its own class needs, and the sender's right to reach the agent besides.
class TForwardToAgentPacket : public TPacketT<TForwardToAgentPacket, TCommPacket> {
  CM_PACKET(TForwardToAgentPacket, TCommPacket, "{0EA28B3A-DBC4-482B-9915-A8C86E6AF077}")
 public:
  std::string ID;
  // This is the only member in the family with the wMessage kind. GetPacket and SetPacket reach
  // the carried message through it.
  TAnyPacket Packet;

  // The reference points into Packet and is valid only until SetPacket frees the message it refers
  // to. Although the method is const, it hands out a mutable message.
  TPacket& GetPacket() const { return Packet.Get(); }
  // Frees the carried message and carries value instead. The carried message itself is kept;
  // null, this message and any message that holds it fail an assertion and stay the caller's.
  template <std::derived_from<TPacket> T>
  void SetPacket(std::unique_ptr<T>&& value) {
    // std::derived_from rejects, at compile time, any type not derived from TPacket. Passing this
    // gives Packet the holder it needs to refuse this message, or any message holding it.
    Packet.SetPacket(std::move(value), this);
  }

  static constexpr auto Fields() {
    using P = TForwardToAgentPacket;
    // ID comes before Packet in the table, as it does in the class.
    return FieldTable(Field(&P::ID, "ID", wString), Field(&P::Packet, "Packet", wMessage));
  }
};

// A refresh request.
class TRefreshPacket : public TPacketT<TRefreshPacket, TCommPacket> {
  CM_PACKET(TRefreshPacket, TCommPacket, "{9FB3ED78-6F85-4962-8152-0764043D8928}")
 public:
  // The packet holds nothing but this flag, which starts false. TRequestQueryStatePacket,
  // TTerminatePacket, TResetAgentPacket and the other Reserved-only packets below follow the same
  // shape.
  bool Reserved = false;

  static constexpr auto Fields() {
    using P = TRefreshPacket;
    return FieldTable(Field(&P::Reserved, "Reserved", wFixed));
  }
};

// A request for a state query.
class TRequestQueryStatePacket : public TPacketT<TRequestQueryStatePacket, TCommPacket> {
  CM_PACKET(TRequestQueryStatePacket, TCommPacket, "{35EDE35C-26FC-48DD-A1D4-EDA06CC9D319}")
 public:
  bool Reserved = false;

  static constexpr auto Fields() {
    using P = TRequestQueryStatePacket;
    return FieldTable(Field(&P::Reserved, "Reserved", wFixed));
  }
};

// Request for a coordinator's state, answered by TQueryStateReplyPacket.
class TQueryStatePacket : public TPacketT<TQueryStatePacket, TCommPacket> {
  CM_PACKET(TQueryStatePacket, TCommPacket, "{E8FED3C2-2BF8-4DFD-8970-68481241E6EE}")
 public:
  // Port is int32_t and starts at 0. Name is an ordinary wString field.
  std::string Name;
  int32_t Port = 0;

  static constexpr auto Fields() {
    using P = TQueryStatePacket;
    return FieldTable(Field(&P::Name, "Name", wString),
                      Field(&P::Port, "Port", wFixed));
  }
};

// Subscribes or unsubscribes the agent ID.
class TSubscribeAgentPacket : public TPacketT<TSubscribeAgentPacket, TCommPacket> {
  CM_PACKET(TSubscribeAgentPacket, TCommPacket, "{A5AB8C86-AC92-4386-930F-DF4FF0979290}")
 public:
  bool Subscribe = false;
  std::string ID;
  // ForceAgentKey and ForceCoordKey are independent flags, and both start false.
  bool ForceAgentKey = false;
  bool ForceCoordKey = false;
  // The spelling CompleteSubcribeControlRequired is shared by the member and its name string. The
  // same spelling appears in TResetAutoSubscribePacket and TUnsubscribeWildcardAgentsPacket.
  bool CompleteSubcribeControlRequired = false;

  static constexpr auto Fields() {
    using P = TSubscribeAgentPacket;
    return FieldTable(Field(&P::Subscribe, "Subscribe", wFixed),
                      Field(&P::ID, "ID", wString),
                      Field(&P::ForceAgentKey, "ForceAgentKey", wFixed),
                      Field(&P::ForceCoordKey, "ForceCoordKey", wFixed),
                      Field(&P::CompleteSubcribeControlRequired, "CompleteSubcribeControlRequired", wFixed));
  }
};

// Resets the automatic subscription of the agents a mask selects.
class TResetAutoSubscribePacket : public TPacketT<TResetAutoSubscribePacket, TCommPacket> {
  CM_PACKET(TResetAutoSubscribePacket, TCommPacket, "{13C2665E-6F57-4B34-8A10-D1BADD3EF2EA}")
 public:
  // AgentMask is a single string. This class does not define how it matches agents.
  std::string AgentMask;
  bool CompleteSubcribeControlRequired = false;

  static constexpr auto Fields() {
    using P = TResetAutoSubscribePacket;
    return FieldTable(Field(&P::AgentMask, "AgentMask", wString),
                      Field(&P::CompleteSubcribeControlRequired, "CompleteSubcribeControlRequired", wFixed));
  }
};

// The coordinator's reply that is only a text.
class TCoordGeneralReplyPacket : public TPacketT<TCoordGeneralReplyPacket, TCommPacket> {
  CM_PACKET(TCoordGeneralReplyPacket, TCommPacket, "{0C2182FE-C547-4D80-9B9F-6FAF5373A59B}")
 public:
  // Msg is the whole content of the reply, and it starts empty.
  std::string Msg;

  static constexpr auto Fields() {
    using P = TCoordGeneralReplyPacket;
    return FieldTable(Field(&P::Msg, "Msg", wString));
  }
};

// A terminate request.
class TTerminatePacket : public TPacketT<TTerminatePacket, TCommPacket> {
  CM_PACKET(TTerminatePacket, TCommPacket, "{6688C919-3943-4C56-BF8D-C65540E83991}")
 public:
  bool Reserved = false;

  static constexpr auto Fields() {
    using P = TTerminatePacket;
    return FieldTable(Field(&P::Reserved, "Reserved", wFixed));
  }
};

// Asks for the version update of the agent ID.
class TUpdateVersionAgentPacket : public TPacketT<TUpdateVersionAgentPacket, TCommPacket> {
  CM_PACKET(TUpdateVersionAgentPacket, TCommPacket, "{21C5B943-DC68-484D-878C-E6D6F956902A}")
 public:
  std::string ID;
  bool Force = false;
  bool AllowRetry = false;
  // UpdateID is a TGUID carried as wFixed. The agent's ID, by contrast, is a string carried as
  // wString, so the two identifiers have different types.
  TGUID UpdateID{};
  bool QuickRollback = false;

  static constexpr auto Fields() {
    using P = TUpdateVersionAgentPacket;
    return FieldTable(Field(&P::ID, "ID", wString),
                      Field(&P::Force, "Force", wFixed),
                      Field(&P::AllowRetry, "AllowRetry", wFixed),
                      Field(&P::UpdateID, "UpdateID", wFixed),
                      Field(&P::QuickRollback, "QuickRollback", wFixed));
  }
};

// Reply to TUpdateVersionAgentPacket.
class TUpdateVersionAgentReplyPacket : public TPacketT<TUpdateVersionAgentReplyPacket, TCommPacket> {
  CM_PACKET(TUpdateVersionAgentReplyPacket, TCommPacket, "{14C38A72-B40B-463D-8BEA-CA805853E5D3}")
 public:
  // Retry is the reply's only field, and it starts false.
  bool Retry = false;

  static constexpr auto Fields() {
    using P = TUpdateVersionAgentReplyPacket;
    return FieldTable(Field(&P::Retry, "Retry", wFixed));
  }
};

// Agent administration. Orders that change an agent, with no proof of origin on the wire: a
// receiver must check who sent them before it acts.

// Resets an agent.
class TResetAgentPacket : public TPacketT<TResetAgentPacket, TCommPacket> {
  CM_PACKET(TResetAgentPacket, TCommPacket, "{E6F01682-7A1F-4AB9-8F86-674169D28E73}")
 public:
  bool Reserved = false;

  static constexpr auto Fields() {
    using P = TResetAgentPacket;
    return FieldTable(Field(&P::Reserved, "Reserved", wFixed));
  }
};

// Sets the agent ID's priority.
class TSetAgentPriorityPacket : public TPacketT<TSetAgentPriorityPacket, TCommPacket> {
  CM_PACKET(TSetAgentPriorityPacket, TCommPacket, "{6801E196-8434-47C7-BFE4-3C2894A292A7}")
 public:
  std::string ID;
  int32_t Priority = 0;
  // Priority is a whole number, while PriorityBonus is a double that keeps fractions such as 0.5.
  // Both are carried as wFixed.
  double PriorityBonus = 0;

  static constexpr auto Fields() {
    using P = TSetAgentPriorityPacket;
    return FieldTable(Field(&P::ID, "ID", wString),
                      Field(&P::Priority, "Priority", wFixed),
                      Field(&P::PriorityBonus, "PriorityBonus", wFixed));
  }
};

// Sets an agent's comment.
class TSetAgentCommentPacket : public TPacketT<TSetAgentCommentPacket, TCommPacket> {
  CM_PACKET(TSetAgentCommentPacket, TCommPacket, "{8191E0D5-B0AF-4506-9456-58A54D036159}")
 public:
  // The packet names no agent ID, unlike TSetAgentPriorityPacket, so the agent it applies to is
  // not given in this class.
  std::string Comment;

  static constexpr auto Fields() {
    using P = TSetAgentCommentPacket;
    return FieldTable(Field(&P::Comment, "Comment", wString));
  }
};

// Sets an agent's logging level.
class TSetAgentLoggingLevelPacket : public TPacketT<TSetAgentLoggingLevelPacket, TCommPacket> {
  CM_PACKET(TSetAgentLoggingLevelPacket, TCommPacket, "{2FAA27E8-0C58-4AC7-83B2-F57BED0B6704}")
 public:
  // LogLevel is an int32_t starting at 0. Nothing in this class limits its range.
  int32_t LogLevel = 0;

  static constexpr auto Fields() {
    using P = TSetAgentLoggingLevelPacket;
    return FieldTable(Field(&P::LogLevel, "LogLevel", wFixed));
  }
};

// Asks for an update identifier for an installer: program code with no digest, carried as opaque
// bytes and never run here.
class TAllocateUpdateIDPacket : public TPacketT<TAllocateUpdateIDPacket, TCommPacket> {
  CM_PACKET(TAllocateUpdateIDPacket, TCommPacket, "{6D8D1476-7AFE-4567-8348-BC7BE4A612D2}")
 public:
  // The installer's bytes travel as a TVirtualStream of kind wBytes. No separate count field sits
  // beside it.
  TVirtualStream Installer;

  static constexpr auto Fields() {
    using P = TAllocateUpdateIDPacket;
    return FieldTable(Field(&P::Installer, "Installer", wBytes));
  }
};

// The allocated update identifier.
class TAllocateUpdateIDReplyPacket : public TPacketT<TAllocateUpdateIDReplyPacket, TCommPacket> {
  CM_PACKET(TAllocateUpdateIDReplyPacket, TCommPacket, "{4955281B-1EDB-405E-ABC1-DBAEBA0C985A}")
 public:
  // This ID is a TGUID, unlike the string ID of the agent packets, and it is the only field of the
  // reply.
  TGUID ID{};

  static constexpr auto Fields() {
    using P = TAllocateUpdateIDReplyPacket;
    return FieldTable(Field(&P::ID, "ID", wFixed));
  }
};

// Opens an agent's firewall.
class TOpenFirewallAgentPacket : public TPacketT<TOpenFirewallAgentPacket, TCommPacket> {
  CM_PACKET(TOpenFirewallAgentPacket, TCommPacket, "{6A945B8D-D99E-413E-92C4-B7896E784CA3}")
 public:
  bool Reserved = false;

  static constexpr auto Fields() {
    using P = TOpenFirewallAgentPacket;
    return FieldTable(Field(&P::Reserved, "Reserved", wFixed));
  }
};

// Retests the agent ID's connection.
class TRetestConnectionAgentPacket : public TPacketT<TRetestConnectionAgentPacket, TCommPacket> {
  CM_PACKET(TRetestConnectionAgentPacket, TCommPacket, "{D28D8709-5EBD-484C-871C-BBC06D1F00F0}")
 public:
  std::string ID;

  static constexpr auto Fields() {
    using P = TRetestConnectionAgentPacket;
    return FieldTable(Field(&P::ID, "ID", wString));
  }
};

// Allows or forbids disabling the agent ID.
class TSetAgentAllowDisablePacket : public TPacketT<TSetAgentAllowDisablePacket, TCommPacket> {
  CM_PACKET(TSetAgentAllowDisablePacket, TCommPacket, "{D1922C61-76E2-4E92-87BD-9EF5FB5E6ADA}")
 public:
  std::string ID;
  // Allow starts false, so a packet built with defaults forbids.
  bool Allow = false;

  static constexpr auto Fields() {
    using P = TSetAgentAllowDisablePacket;
    return FieldTable(Field(&P::ID, "ID", wString),
                      Field(&P::Allow, "Allow", wFixed));
  }
};

// Allows or forbids remote administration of the agent ID.
class TSetAgentAllowRemoteAdminPacket : public TPacketT<TSetAgentAllowRemoteAdminPacket, TCommPacket> {
  CM_PACKET(TSetAgentAllowRemoteAdminPacket, TCommPacket, "{F6A89C22-062F-4648-ADD9-4C655D87D9F8}")
 public:
  std::string ID;
  // Allow starts false here as well. This class has the same shape as TSetAgentAllowDisablePacket
  // but a different identifier string.
  bool Allow = false;

  static constexpr auto Fields() {
    using P = TSetAgentAllowRemoteAdminPacket;
    return FieldTable(Field(&P::ID, "ID", wString),
                      Field(&P::Allow, "Allow", wFixed));
  }
};

// Clears an agent's file cache resize recommendation.
class TClearResizeRecommendAgentPacket : public TPacketT<TClearResizeRecommendAgentPacket, TCommPacket> {
  CM_PACKET(TClearResizeRecommendAgentPacket, TCommPacket, "{4FEE39E5-1592-49E3-AB9C-534BAD209511}")
 public:
  bool Reserved = false;

  static constexpr auto Fields() {
    using P = TClearResizeRecommendAgentPacket;
    return FieldTable(Field(&P::Reserved, "Reserved", wFixed));
  }
};

// Resizes an agent's file cache.
class TResizeFileCacheAgentPacket : public TPacketT<TResizeFileCacheAgentPacket, TCommPacket> {
  CM_PACKET(TResizeFileCacheAgentPacket, TCommPacket, "{D059024F-3253-457E-8047-9B918B7BB351}")
 public:
  // Size is an int32_t starting at 0. This class does not state its unit.
  int32_t Size = 0;

  static constexpr auto Fields() {
    using P = TResizeFileCacheAgentPacket;
    return FieldTable(Field(&P::Size, "Size", wFixed));
  }
};

// Sets an agent's remote compiler priority.
class TSetAgentRemoteCompilerPriorityPacket : public TPacketT<TSetAgentRemoteCompilerPriorityPacket, TCommPacket> {
  CM_PACKET(TSetAgentRemoteCompilerPriorityPacket, TCommPacket, "{9048016D-694B-4215-85BC-8F65D82AE8EF}")
 public:
  // Like TSetAgentCommentPacket, this packet carries no agent ID.
  int32_t Priority = 0;

  static constexpr auto Fields() {
    using P = TSetAgentRemoteCompilerPriorityPacket;
    return FieldTable(Field(&P::Priority, "Priority", wFixed));
  }
};

// Sets the agent ID's build group.
class TSetBuildGroupAgentPacket : public TPacketT<TSetBuildGroupAgentPacket, TCommPacket> {
  CM_PACKET(TSetBuildGroupAgentPacket, TCommPacket, "{22C016B3-62A7-4065-AEE3-718782A7A050}")
 public:
  std::string ID;
  // BuildGroup is a plain string and may be empty in a new object.
  std::string BuildGroup;

  static constexpr auto Fields() {
    using P = TSetBuildGroupAgentPacket;
    return FieldTable(Field(&P::ID, "ID", wString),
                      Field(&P::BuildGroup, "BuildGroup", wString));
  }
};

// Sets the agent ID's assign priority.
class TSetAgentAssignPriorityPacket : public TPacketT<TSetAgentAssignPriorityPacket, TCommPacket> {
  CM_PACKET(TSetAgentAssignPriorityPacket, TCommPacket, "{DBC32DD0-942E-4522-B1D6-BA69A45E40C8}")
 public:
  std::string ID;
  // This priority has no bonus beside it, unlike TSetAgentPriorityPacket.
  int32_t Priority = 0;

  static constexpr auto Fields() {
    using P = TSetAgentAssignPriorityPacket;
    return FieldTable(Field(&P::ID, "ID", wString),
                      Field(&P::Priority, "Priority", wFixed));
  }
};

// Cancels the version update of the agent ID.
class TCancelUpdateVersionAgentPacket : public TPacketT<TCancelUpdateVersionAgentPacket, TCommPacket> {
  CM_PACKET(TCancelUpdateVersionAgentPacket, TCommPacket, "{B2BD377E-7608-4A0E-A36C-E9E8F989C8C4}")
 public:
  std::string ID;

  static constexpr auto Fields() {
    using P = TCancelUpdateVersionAgentPacket;
    return FieldTable(Field(&P::ID, "ID", wString));
  }
};

// Reply to TCancelUpdateVersionAgentPacket.
class TCancelUpdateVersionAgentReplyPacket : public TPacketT<TCancelUpdateVersionAgentReplyPacket, TCommPacket> {
  CM_PACKET(TCancelUpdateVersionAgentReplyPacket, TCommPacket, "{E5F8F307-5CAA-49CA-8453-0DE76D26DD86}")
 public:
  bool Reserved = false;

  static constexpr auto Fields() {
    using P = TCancelUpdateVersionAgentReplyPacket;
    return FieldTable(Field(&P::Reserved, "Reserved", wFixed));
  }
};

// Configures the multi-boot group of agents.
class TConfigureMultiBootPacket : public TPacketT<TConfigureMultiBootPacket, TCommPacket> {
  CM_PACKET(TConfigureMultiBootPacket, TCommPacket, "{97787DA6-0D08-42EC-94AD-069E496DFA52}")
 public:
  // AgentIDs and ClearAgentIDs are each a single string, however many agents they name. How they
  // are split is not set in this class.
  std::string AgentIDs;
  std::string ClearAgentIDs;
  // MultiBootID is a TGUID carried as wFixed, like the update identifiers.
  TGUID MultiBootID{};

  static constexpr auto Fields() {
    using P = TConfigureMultiBootPacket;
    return FieldTable(Field(&P::AgentIDs, "AgentIDs", wString),
                      Field(&P::ClearAgentIDs, "ClearAgentIDs", wString),
                      Field(&P::MultiBootID, "MultiBootID", wFixed));
  }
};

// Wakes the agent ID over the network.
class TAgentWakeOnLANPacket : public TPacketT<TAgentWakeOnLANPacket, TCommPacket> {
  CM_PACKET(TAgentWakeOnLANPacket, TCommPacket, "{AB287347-0B9C-49BB-B81C-33D8BB2E1349}")
 public:
  std::string ID;

  static constexpr auto Fields() {
    using P = TAgentWakeOnLANPacket;
    return FieldTable(Field(&P::ID, "ID", wString));
  }
};

// Reply to TAgentWakeOnLANPacket.
class TAgentWakeOnLANReplyPacket : public TPacketT<TAgentWakeOnLANReplyPacket, TCommPacket> {
  CM_PACKET(TAgentWakeOnLANReplyPacket, TCommPacket, "{FDDA8CA0-34FE-414B-9135-BEBABA1A6986}")
 public:
  // A reply with only a Reserved flag, matching the other replies of that shape.
  bool Reserved = false;

  static constexpr auto Fields() {
    using P = TAgentWakeOnLANReplyPacket;
    return FieldTable(Field(&P::Reserved, "Reserved", wFixed));
  }
};

// Message, reset and role notification.

// A text to show, with its sender.
class TShowMessagePacket : public TPacketT<TShowMessagePacket, TCommPacket> {
  CM_PACKET(TShowMessagePacket, TCommPacket, "{B4DCDB1A-412B-4DCB-BD72-35A56A9DC9F4}")
 public:
  std::string MessageSender;
  // MessageSender and MessageText are separate strings, and either may be empty.
  std::string MessageText;

  static constexpr auto Fields() {
    using P = TShowMessagePacket;
    return FieldTable(Field(&P::MessageSender, "MessageSender", wString),
                      Field(&P::MessageText, "MessageText", wString));
  }
};

// A reset request.
class TResetPacket : public TPacketT<TResetPacket, TCommPacket> {
  CM_PACKET(TResetPacket, TCommPacket, "{76897F88-3659-4E77-B88B-91938FDA0149}")
 public:
  bool Reserved = false;

  static constexpr auto Fields() {
    using P = TResetPacket;
    return FieldTable(Field(&P::Reserved, "Reserved", wFixed));
  }
};

// A coordinator's role state.
class TCoordinatorRoleNotifyPacket : public TPacketT<TCoordinatorRoleNotifyPacket, TCommPacket> {
  CM_PACKET(TCoordinatorRoleNotifyPacket, TCommPacket, "{220BFBA4-A194-4A6E-AE15-4FD1798C9E90}")
 public:
  // State uses wSized, as RoleState does in the query replies, and Reserved follows it.
  TCoordRoleState State{};
  bool Reserved = false;

  static constexpr auto Fields() {
    using P = TCoordinatorRoleNotifyPacket;
    return FieldTable(Field(&P::State, "State", wSized),
                      Field(&P::Reserved, "Reserved", wFixed));
  }
};

// Version update transfer: program code and install orders with no proof of origin and no
// digest. Carried only; a receiver must authenticate the sender and check the update's bytes.

// Asks for an update to a version.
class TUpdateVersionPacket : public TPacketT<TUpdateVersionPacket, TCommPacket> {
  CM_PACKET(TUpdateVersionPacket, TCommPacket, "{E7E7A303-38D5-4637-A0AB-0AAE0A68E32D}")
 public:
  std::string VersionText;
  int32_t Version = 0;
  bool Force = false;
  // The name is spelled RollBack here and Rollback in TInstallVersionUpdatePacket. Each name
  // string follows its own member's spelling.
  bool RollBack = false;

  static constexpr auto Fields() {
    using P = TUpdateVersionPacket;
    return FieldTable(Field(&P::VersionText, "VersionText", wString),
                      Field(&P::Version, "Version", wFixed),
                      Field(&P::Force, "Force", wFixed),
                      Field(&P::RollBack, "RollBack", wFixed));
  }
};

// One part of an update's bytes.
class TStoreVersionUpdatePacket : public TPacketT<TStoreVersionUpdatePacket, TCommPacket> {
  CM_PACKET(TStoreVersionUpdatePacket, TCommPacket, "{759A63CD-AD44-459D-83B6-A96BDF5DC5D2}")
 public:
  TGUID ID{};
  // Position and Count are int32_t, so neither can go above 2147483647. The class does not relate
  // either of them to the length of StreamedPart.
  int32_t Position = 0;
  TVirtualStream StreamedPart;
  int32_t Count = 0;

  static constexpr auto Fields() {
    using P = TStoreVersionUpdatePacket;
    return FieldTable(Field(&P::ID, "ID", wFixed),
                      Field(&P::Position, "Position", wFixed),
                      Field(&P::StreamedPart, "StreamedPart", wBytes),
                      Field(&P::Count, "Count", wFixed));
  }
};

// Installs a stored update.
class TInstallVersionUpdatePacket : public TPacketT<TInstallVersionUpdatePacket, TCommPacket> {
  CM_PACKET(TInstallVersionUpdatePacket, TCommPacket, "{303B24C6-B25F-48F6-A930-C01B3BC4B6B5}")
 public:
  // ID has the same TGUID type as the ID in TStoreVersionUpdatePacket and the one that
  // TAllocateUpdateIDReplyPacket returns.
  TGUID ID{};
  int32_t Size = 0;
  std::string VersionText;
  int32_t Version = 0;
  bool Force = false;
  bool Rollback = false;
  bool QuickRollback = false;
  bool RunAsService = false;
  // Params is free text carried as wString, and this class gives it no format.
  std::string Params;

  static constexpr auto Fields() {
    using P = TInstallVersionUpdatePacket;
    // The table lists all nine members in declaration order.
    return FieldTable(Field(&P::ID, "ID", wFixed),
                      Field(&P::Size, "Size", wFixed),
                      Field(&P::VersionText, "VersionText", wString),
                      Field(&P::Version, "Version", wFixed),
                      Field(&P::Force, "Force", wFixed),
                      Field(&P::Rollback, "Rollback", wFixed),
                      Field(&P::QuickRollback, "QuickRollback", wFixed),
                      Field(&P::RunAsService, "RunAsService", wFixed),
                      Field(&P::Params, "Params", wString));
  }
};

// Coordinator settings and state.

// Request for the coordinator's settings.
class TCoordSettingsRequestPacket : public TPacketT<TCoordSettingsRequestPacket, TCommPacket> {
  CM_PACKET(TCoordSettingsRequestPacket, TCommPacket, "{665C03B5-D4F0-4A9C-B328-6F64802C5D8D}")
 public:
  bool Reserved = false;

  static constexpr auto Fields() {
    using P = TCoordSettingsRequestPacket;
    return FieldTable(Field(&P::Reserved, "Reserved", wFixed));
  }
};

// The coordinator's settings, with its defaults; unauthenticated like every order of the family.
class TCoordSettingsPacket : public TPacketT<TCoordSettingsPacket, TCommPacket> {
  CM_PACKET(TCoordSettingsPacket, TCommPacket, "{2F69F120-4684-4F2B-8268-0E1DAA3BD48B}")
 public:
  double MinIdleLevel = 0;
  int32_t ReportInterval = 0;
  int32_t MaxWorkers = 0;
  bool AutoSubscribe = false;
  std::string UnsubscribedAgents;
  bool UpdateVersionOnSubscribe = false;
  // UseIP_Obsolete keeps this name both as a member and as a name string. TQueryStateReplyPacket
  // carries a field of the same name.
  bool UseIP_Obsolete = false;
  bool AllowSystemStandby = false;
  int32_t MinDiskFree = 0;
  int32_t MinVirtualMem = 0;
  int32_t MinPhysicalMem = 0;
  std::string IgnoreProcesses;
  bool IgnoreFirewall = false;
  std::string OtherCoordHost;
  // OtherCoordPort starts at 0 in a new object, while its table entry lists -1. Changing one of
  // them leaves the other as it was.
  int32_t OtherCoordPort = 0;
  std::string OtherCoordDisplay;
  int32_t Port = 0;
  std::string BackupCoordNames;
  std::string BackupCoordPorts;
  // BackupCoordNames, BackupCoordPorts and BackupCoordIPs are three separate strings; the ports
  // are text here, not an int32_t like Port. How entries line up across the three is not set in
  // this class.
  std::string BackupCoordIPs;
  bool UpdateVersionAlways = false;
  bool CheckForUpdatesOnline = false;

  static constexpr auto Fields() {
    using P = TCoordSettingsPacket;
    // Entries with a fourth argument list a default: MinIdleLevel 0.3, ReportInterval 10,
    // MaxWorkers 150, MinDiskFree 500, MinVirtualMem 200, and true for AutoSubscribe,
    // UpdateVersionOnSubscribe and CheckForUpdatesOnline. Entries without one, such as
    // MinPhysicalMem, list none. The member initializers above are kept apart from these values.
    return FieldTable(Field(&P::MinIdleLevel, "MinIdleLevel", wFixed, 0.3),
                      Field(&P::ReportInterval, "ReportInterval", wFixed, 10),
                      Field(&P::MaxWorkers, "MaxWorkers", wFixed, 150),
                      Field(&P::AutoSubscribe, "AutoSubscribe", wFixed, true),
                      Field(&P::UnsubscribedAgents, "UnsubscribedAgents", wString),
                      Field(&P::UpdateVersionOnSubscribe, "UpdateVersionOnSubscribe", wFixed, true),
                      Field(&P::UseIP_Obsolete, "UseIP_Obsolete", wFixed),
                      Field(&P::AllowSystemStandby, "AllowSystemStandby", wFixed),
                      Field(&P::MinDiskFree, "MinDiskFree", wFixed, 500),
                      Field(&P::MinVirtualMem, "MinVirtualMem", wFixed, 200),
                      Field(&P::MinPhysicalMem, "MinPhysicalMem", wFixed),
                      Field(&P::IgnoreProcesses, "IgnoreProcesses", wString),
                      Field(&P::IgnoreFirewall, "IgnoreFirewall", wFixed),
                      Field(&P::OtherCoordHost, "OtherCoordHost", wString),
                      Field(&P::OtherCoordPort, "OtherCoordPort", wFixed, -1),
                      Field(&P::OtherCoordDisplay, "OtherCoordDisplay", wString),
                      Field(&P::Port, "Port", wFixed, 217),
                      Field(&P::BackupCoordNames, "BackupCoordNames", wString),
                      Field(&P::BackupCoordPorts, "BackupCoordPorts", wString),
                      Field(&P::BackupCoordIPs, "BackupCoordIPs", wString),
                      Field(&P::UpdateVersionAlways, "UpdateVersionAlways", wFixed),
                      Field(&P::CheckForUpdatesOnline, "CheckForUpdatesOnline", wFixed, true));
  }
};

// The agent ID is shutting down.
class TAgentShuttingDownPacket : public TPacketT<TAgentShuttingDownPacket, TCommPacket> {
  CM_PACKET(TAgentShuttingDownPacket, TCommPacket, "{6A880748-A3F2-44F6-9853-DCEB9C09B7AE}")
 public:
  // ID is this packet's only field.
  std::string ID;

  static constexpr auto Fields() {
    using P = TAgentShuttingDownPacket;
    return FieldTable(Field(&P::ID, "ID", wString));
  }
};

// A coordinator's state, with its defaults; the subscriber bytes are opaque here.
class TQueryStateReplyPacket : public TPacketT<TQueryStateReplyPacket, TCommPacket> {
  CM_PACKET(TQueryStateReplyPacket, TCommPacket, "{50BFF459-25D2-4010-A40B-8113F11B4CB4}")
 public:
  bool AutoSubscribe = false;
  double FreeBonus = 0;
  std::string IgnoreProcesses;
  int32_t MaxWorkers = 0;
  int32_t MinDiskFree = 0;
  double MinIdleLevel = 0;
  int32_t MinPhysicalMem = 0;
  int32_t MinVirtualMem = 0;
  // RAMBonus is a string, while FreeBonus, ScreenSaverBonus and StayBonus are doubles.
  std::string RAMBonus;
  int32_t ReportInterval = 0;
  double ScreenSaverBonus = 0;
  double StayBonus = 0;
  std::string UnsubscribedAgents;
  bool UseIP_Obsolete = false;
  // The subscriber bytes are the only wBytes field, and they come last in both the members and the
  // table.
  TVirtualStream CoordSubscriber;

  static constexpr auto Fields() {
    using P = TQueryStateReplyPacket;
    // AutoSubscribe true, MaxWorkers 150, MinDiskFree 500, MinIdleLevel 0.3, MinVirtualMem 200 and
    // ReportInterval 10 repeat the defaults in TCoordSettingsPacket's table. Editing one table
    // leaves the other unchanged. FreeBonus lists 1.25 and ScreenSaverBonus 1.5, while StayBonus
    // lists none.
    return FieldTable(Field(&P::AutoSubscribe, "AutoSubscribe", wFixed, true),
                      Field(&P::FreeBonus, "FreeBonus", wFixed, 1.25),
                      Field(&P::IgnoreProcesses, "IgnoreProcesses", wString),
                      Field(&P::MaxWorkers, "MaxWorkers", wFixed, 150),
                      Field(&P::MinDiskFree, "MinDiskFree", wFixed, 500),
                      Field(&P::MinIdleLevel, "MinIdleLevel", wFixed, 0.3),
                      Field(&P::MinPhysicalMem, "MinPhysicalMem", wFixed),
                      Field(&P::MinVirtualMem, "MinVirtualMem", wFixed, 200),
                      Field(&P::RAMBonus, "RAMBonus", wString),
                      Field(&P::ReportInterval, "ReportInterval", wFixed, 10),
                      Field(&P::ScreenSaverBonus, "ScreenSaverBonus", wFixed, 1.5),
                      Field(&P::StayBonus, "StayBonus", wFixed),
                      Field(&P::UnsubscribedAgents, "UnsubscribedAgents", wString),
                      Field(&P::UseIP_Obsolete, "UseIP_Obsolete", wFixed),
                      Field(&P::CoordSubscriber, "CoordSubscriber", wBytes));
  }
};

// Sets a registry value on an agent: Key in Section to Value. An order with no proof of origin: a
// receiver must check the sender and keep Section and Key to the values it lets others set.
class TSetAgentRegistryPacket : public TPacketT<TSetAgentRegistryPacket, TCommPacket> {
  CM_PACKET(TSetAgentRegistryPacket, TCommPacket, "{CA3C2E57-FA45-40D7-BAC8-35813678C55C}")
 public:
  std::string Key;
  std::string Value;
  std::string Section;

  static constexpr auto Fields() {
    using P = TSetAgentRegistryPacket;
    // Key, Value and Section are all plain strings, and the table lists Section last, as the class
    // does.
    return FieldTable(Field(&P::Key, "Key", wString),
                      Field(&P::Value, "Value", wString),
                      Field(&P::Section, "Section", wString));
  }
};

// Unsubscribes the agents a mask selects.
class TUnsubscribeWildcardAgentsPacket : public TPacketT<TUnsubscribeWildcardAgentsPacket, TCommPacket> {
  CM_PACKET(TUnsubscribeWildcardAgentsPacket, TCommPacket, "{5392CA74-A34B-4902-8768-1B55FE016AC2}")
 public:
  std::string AgentMask;
  // Same shape as TResetAutoSubscribePacket, with a different identifier string.
  bool CompleteSubcribeControlRequired = false;

  static constexpr auto Fields() {
    using P = TUnsubscribeWildcardAgentsPacket;
    return FieldTable(Field(&P::AgentMask, "AgentMask", wString),
                      Field(&P::CompleteSubcribeControlRequired, "CompleteSubcribeControlRequired", wFixed));
  }
};

// The family's registration, in declaration order.
void RegisterCoordServicePackets();
// The module's start-up step (registers on its first run) and shut-down step.
void InitializeCoordServicePackets();
// Adds one to the counter. A call with no matching InitializeCoordServicePackets before it turns 0
// into 1. The next start-up then sees 1, leaves 0 and does not register.
void FinalizeCoordServicePackets();
