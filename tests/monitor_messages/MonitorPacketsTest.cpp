// The build monitor's messages: every class's table and wire bytes, filled round trips in every
// read path, older and newer writers, Clear, the typed accessors and the text dump.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "../install/NotInMemoryStream.h"
#include "../install/SavedPacket.h"
#include "MonitorPackets.h"
#include "NetworkConfigPackets.h"

using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

// "02 47 ..." as bytes; blanks are only for reading.
std::string Hex(std::string_view text) {
  // Two hex digits make one byte, high digit first; OR-ing 0x20 folds 'A'-'F' to lower case, so
  // "0A" and "0a" both give 0*16+10 = 10.
  std::string out;
  int digits = 0, value = 0;
  for (char c : text) {
    if (c == ' ') continue;
    value = value * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    // Each second digit completes a byte and resets both counters, so a digit left unpaired at the
    // end never reaches the output.
    if (++digits == 2) {
      out += static_cast<char>(value);
      digits = value = 0;
    }
  }
  return out;
}

std::string Le32(uint32_t v) {
  // Least significant byte first: Le32(36) gives 24 00 00 00, the form every header word takes.
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

// The 16 stored bytes of "{D1-D2-D3-D4a-D4b}": the first three groups little-endian.
std::string GuidBytes(std::string_view text) {
  std::string digits;
  for (char c : text) {
    // Only braces and dashes are dropped, leaving the 32 hex digits that Hex turns into 16 bytes
    // in text order.
    if (c != '{' && c != '}' && c != '-') digits += c;
  }
  std::string raw = Hex(digits);
  // Reversing the 4-byte first group and each 2-byte group after it gives the stored order:
  // {F161EDA3-3C2E-47C2-...} starts A3 ED 61 F1 2E 3C C2 47, as the sample case expects; the last
  // eight bytes stay as written.
  std::swap(raw[0], raw[3]);
  std::swap(raw[1], raw[2]);
  std::swap(raw[4], raw[5]);
  std::swap(raw[6], raw[7]);
  return raw;
}

// Goes through the display text, so the stored GUID is rebuilt from the same text the table rows
// compare against.
std::string GuidOf(TPacketClass cls) { return GuidBytes(packet_detail::GuidDisplayText(cls->GUID)); }

// A stand-alone message of cls as a writer with fieldCount fields stores it.
std::string Stored(TPacketClass cls, uint32_t fieldCount, const std::string& body) {
  // The header is four words plus the GUID, 32 bytes, and its size word counts the header too: a
  // four-byte body gives 32 + 4 = 36. The field count is the writer's, which lets tests forge
  // messages from older and newer writers.
  return Hex("02 00 00 00") + Le32(static_cast<uint32_t>(32 + body.size())) + Le32(fieldCount) + Le32(0) +
         GuidOf(cls) + body;
}

template <class T>
std::string SavedNew() {
  // A message in its default state, in the same stored form a nested member takes inside an outer
  // body.
  return Saved(T());
}

// Puts a value unlike the default into every field that reflection reaches, items into lists
// and a filled message into nested ones; seed makes two fills differ.
void FillByReflection(TPacket& p, int seed) {
  // Indices run over the runtime field count, so every field of every class gets a value without
  // being named; the round-trip test checks with CompareFields that none was missed.
  for (int32_t i = 0; i < p.FieldCount(); ++i) {
    switch (p.FieldType(i)) {
      case pftString: p.SetFieldAsString(i, "text " + std::to_string(seed) + "." + std::to_string(i)); break;
      // With seed 1, field i gets 101 + i: never 0, and different for each field.
      case pftInteger: p.SetFieldAsInteger(i, 100 * seed + i + 1); break;
      // Flipping the current value differs from the default whatever it is, which matters for
      // fields such as CreateRegion that start true.
      case pftBoolean: p.SetFieldAsInteger(i, 1 - p.GetFieldAsInteger(i)); break;
      case pftFloat: p.SetFieldAsDouble(i, 41395.5 + seed); break;  // 2013-05-01 12:00
      case pftObject: {
        TFieldObject obj = p.GetFieldAsObject(i);
        if (auto* list = std::get_if<TCustomPacketList*>(&obj)) {
          // Two items per list, seeded 10 and 11 when seed is 1, so item order becomes observable
          // and the equality test can swap them.
          for (int k = 0; k < 2; ++k) {
            std::unique_ptr<TPacket> item = (*list)->ItemClass()->Create();
            FillByReflection(*item, seed * 10 + k);
            (*list)->Add(std::move(item));
          }
        } else if (auto* nested = std::get_if<TPacket*>(&obj)) {
          // The nested message gets seed + 1, so its text and numbers differ from the outer ones.
          FillByReflection(**nested, seed + 1);
        } else if (auto* records = std::get_if<TCustomList*>(&obj)) {
          // The reference cast throws std::bad_cast for any other kind of record list, so a new
          // list type stops the fill instead of staying empty.
          auto& values = dynamic_cast<TIntegerList&>(**records);
          // Besides the seed: a negative value, one above the 16-bit range and the largest int32.
          for (int32_t v : {seed, -7, 70000, 2147483647}) values.Add(v);
        }
        break;
      }
      case pftOther: break;  // raw values: FillRaw
    }
  }
}

// The raw values that reflection does not reach.
void FillRaw(TPacket& p) {
  // Every byte of this GUID is nonzero and distinct, so a swapped group or a partial copy shows up
  // as a difference.
  const TGUID guid{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  if (auto* s = dynamic_cast<TMonitorEventStartedPacket*>(&p)) {
    s->ID = guid;
    // The first and last bits of the four flag bytes.
    s->BuildFlags.Include(0);
    s->BuildFlags.Include(31);
  } else if (auto* b = dynamic_cast<TMonitorEventBeginStepPacket*>(&p)) {
    b->CmdGUID = guid;
  } else if (auto* set = dynamic_cast<TGraphSetDefPacket*>(&p)) {
    set->Flags.Include(6);
    // The graphs exist only after FillByReflection has added them, which is why Filled calls the
    // two in that order.
    for (int i = 0; i < set->Graphs.GetCount(); ++i) FillRaw(*set->Graphs[i]);
  } else if (auto* g = dynamic_cast<TGraphDefPacket*>(&p)) {
    // Any value unlike the default 0 will do.
    g->Color = static_cast<TGraphColor>(200);
    g->Flags.Include(1);
  } else if (auto* e = dynamic_cast<TMonitorEventAddGraphSetPacket*>(&p)) {
    // The set definition is a member rather than a list item, so its raw fields are reached only
    // through this branch.
    FillRaw(e->SetDefinitionPacket);
  }
}

// A message of cls with every field moved off its default. The fill is deterministic, so two calls
// give equal messages, which ClearAndCopies relies on.
std::unique_ptr<TPacket> Filled(TPacketClass cls) {
  std::unique_ptr<TPacket> p = cls->Create();
  FillByReflection(*p, 1);
  FillRaw(*p);
  return p;
}

class MonitorPackets : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. Class lookup by GUID and the consecutive stream ids
  // checked below depend on these registrations and on their order, graph messages before monitor
  // events.
  static void SetUpTestSuite() {
    PacketsInitialize();
    RegisterNetworkConfigPackets();
    RegisterReportAgentPackets();
    RegisterGridGraphPackets();
    RegisterMonitorPackets();
  }
};

// One row per class, in registration order: identifier, fields with their kinds, and the body of
// a new message as it is stored.
struct ClassRow {
  TPacketClass cls;
  // Braced display text, compared with GuidDisplayText of the registered GUID.
  const char* guid;
  // Field names and kinds in field-index order.
  std::vector<std::pair<const char*, TPacketFieldType>> fields;
  // The body only; Stored adds the 32-byte header.
  std::string body;
};

// One-letter aliases keep the table rows short; X marks the raw values that reflection cannot set.
const auto S = pftString;
const auto I = pftInteger;
const auto B = pftBoolean;
const auto F = pftFloat;
const auto O = pftObject;
const auto X = pftOther;

// Each body holds every field in index order, so a changed default or a reordered field shows up
// as a byte mismatch.
std::vector<ClassRow> GraphRows() {
  return {
      {TGraphDefPacket::StaticClass(), "{7818CC3F-04D2-4DA8-A00D-4BD7916AD414}",
       {{"DisplayName", S}, {"Description", S}, {"Units", S}, {"DivideBy", I}, {"DefaultScale", I}, {"Color", X},
        {"Flags", X}},
       Hex("00 00 00 00000000 00000000 01 00 01 00")},
      {TGraphSetDefPacket::StaticClass(), "{AB4749D3-69EA-4EB1-B96E-20BACE20CFF4}",
       {{"SetID", I}, {"DisplayName", S}, {"Graphs", O}, {"Flags", X}},
       Hex("00000000 00 00000000 01 00")},
      {TGraphSamplePacket::StaticClass(), "{F161EDA3-3C2E-47C2-936F-7F1C930F1103}",
       {{"SetID", I}, {"Values", O}},
       Hex("00000000 00")},
  };
}

std::vector<ClassRow> MonitorRows() {
  // The sixteen zero bytes are the raw GUID fields ID and CmdGUID. StaticInfo, SetDefinitionPacket
  // and SamplePacket appear as complete saved messages, each with its own header, inside the body.
  // The count event's Errors and Warnings default to -1, hence the all-ones words.
  return {
      {TMonitorEventStartedPacket::StaticClass(), "{2B1EDE84-8DFA-4D06-B3D1-8499AB4EA592}",
       {{"ms", I}, {"StartTime", F}, {"BuildFlags", X}, {"Caption", S}, {"PrimaryFileName", S}, {"ID", X},
        {"ComputerName", S}, {"IsMSBuilsProject", B}},
       Hex("00000000 0000000000000000 04 00000000 00 00") + std::string(16, '\0') + Hex("00 00")},
      {TMonitorEventCompletePacket::StaticClass(), "{1A69A620-5579-4A3F-88B0-ACCA61FCB796}",
       {{"ms", I}, {"Cancel", B}, {"Summary", S}, {"Success", B}, {"SystemWarningCount", I},
        {"SystemErrorCount", I}, {"ErrorCount", I}, {"WarningCount", I}},
       Hex("00000000 00 00 00 00 00 00 00")},
      {TMonitorEventCountPacket::StaticClass(), "{FDAFDDC3-45C6-4906-ADE8-9D572EA400B5}",
       {{"ms", I}, {"Built", I}, {"Skipped", I}, {"Errors", I}, {"Warnings", I}},
       Hex("00000000 00000000 00000000 FFFFFFFF FFFFFFFF")},
      {TMonitorEventProjectCountPacket::StaticClass(), "{6A1A523C-8E43-45AB-9313-3AA6FD16CB5E}",
       {{"ms", I}, {"ProjectIndex", I}, {"Built", I}, {"Skipped", I}, {"Errors", I}, {"Warnings", I}},
       Hex("00000000 00 00000000 00000000 00000000 00000000")},
      {TMonitorEventMessagePacket::StaticClass(), "{0842413D-FFCD-48A7-8E27-644DA45AA919}",
       {{"ms", I}, {"Kind", I}, {"Now", F}, {"Message", S}, {"Text", S}, {"Agent", S}, {"Project", S},
        {"Code", I}},
       Hex("00000000 00000000 0000000000000000 00 00 00 00 00000000")},
      {TMonitorEventOutputPacket::StaticClass(), "{DCF0DAA3-40C7-4D28-AF9B-9B0C43BCBE70}",
       {{"ms", I}, {"Text", S}, {"TaskID", I}, {"ErrorCount", I}, {"WarningCount", I}, {"CreateRegion", B}},
       Hex("00000000 00 00000000 00000000 00000000 01")},
      {TMonitorEventProjectOutputPacket::StaticClass(), "{82BBFB93-E4BF-4740-8A2A-3E587D67902C}",
       {{"ms", I}, {"ProjectIndex", I}, {"Text", S}, {"TaskID", I}, {"ErrorCount", I}, {"WarningCount", I},
        {"CreateRegion", B}},
       Hex("00000000 00 00 00000000 00 00 01")},
      {TMonitorEventProjectCompletePacket::StaticClass(), "{6FFCCF27-8329-4B27-8DEB-4C7403F0A0B3}",
       {{"ms", I}, {"ProjectIndex", I}},
       Hex("00000000 00")},
      {TMonitorEventProjectPacket::StaticClass(), "{17F6523D-832A-466D-A9B6-6F63B2A13DB7}",
       {{"Name", S}, {"Filename", S}, {"TaskCount", I}, {"Skip", B}},
       Hex("00 00 00 00")},
      {TMonitorEventProjectListPacket::StaticClass(), "{77C96357-0D76-4161-BDEA-C3B27781D7D6}",
       {{"ms", I}, {"TaskCount", I}, {"Hidden", B}, {"List", O}},
       Hex("00000000 00 00 00000000")},
      {TMonitorEventEmployPacket::StaticClass(), "{F63DBBA1-16A4-4D8A-B772-6A4138F877CC}",
       {{"ms", I}, {"ID", S}, {"RowIndex", I}, {"StaticInfo", O}, {"Caption", S}, {"Host", S}, {"Local", B}},
       Hex("00000000 00 00000000") + SavedNew<TStaticPacket>() + Hex("00 00 00")},
      {TMonitorEventUnemployPacket::StaticClass(), "{5CDE534D-B7B3-40F7-B0D4-B2BC04C90FF4}",
       {{"ms", I}, {"ID", S}, {"RowIndex", I}},
       Hex("00000000 00 00")},
      {TMonitorEventBeginStepPacket::StaticClass(), "{8D6F4346-BC8D-47F2-8370-E2A71FF89B01}",
       {{"ms", I}, {"WorkerID", S}, {"Hint", S}, {"Name", S}, {"TaskID", I}, {"CmdGUID", X}, {"Source", S},
        {"DetailedLog", B}, {"Remote", B}, {"Status", S}},
       Hex("00000000 00 00 00 00000000") + std::string(16, '\0') + Hex("00 00 00 00")},
      {TMonitorEventEndStepPacket::StaticClass(), "{8052D420-74D9-4218-91FF-CF9A8BE2A6A7}",
       {{"ms", I}, {"WorkerID", S}, {"Errors", I}, {"Warnings", I}, {"Double", B}, {"ExitCodeExists", B},
        {"ExitCode", I}},
       Hex("00000000 00 00 00 00 00 00000000")},
      {TMonitorEventStepFailedPacket::StaticClass(), "{AB5B11B2-3EB4-481B-8D1B-BBFACCC94D54}",
       {{"ms", I}, {"WorkerID", S}},
       Hex("00000000 00")},
      {TMonitorEventModifyBarHintPacket::StaticClass(), "{E86CDCAF-C0DC-4681-9B1C-E4F44CBAE841}",
       {{"ms", I}, {"TaskID", I}, {"NewHintText", S}, {"InsertAtLine", I}},
       Hex("00000000 00000000 00 00000000")},
      {TMonitorEventBeginBarPacket::StaticClass(), "{5BC1C6E8-A4F7-40C4-A655-19FEB7BF7722}",
       {{"ms", I}, {"RowID", S}, {"RowCaption", S}, {"Name", S}, {"Hint", S}},
       Hex("00000000 00 00 00 00")},
      {TMonitorEventEndBarPacket::StaticClass(), "{D8E8C761-B673-4D8F-86A3-D07ED712B11F}",
       {{"ms", I}, {"RowID", S}},
       Hex("00000000 00")},
      {TMonitorEventAddGraphRowPacket::StaticClass(), "{6CC7BED0-9940-446F-8409-13D91945855E}",
       {{"ms", I}, {"RowID", S}, {"DisplayName", S}, {"DefaultHeight", I}, {"FollowRowID", S}},
       Hex("00000000 00 00 00 00")},
      {TMonitorEventAddGraphSetPacket::StaticClass(), "{94F07939-3CE8-44D8-AFE0-86ACE5CFBA04}",
       {{"ms", I}, {"RowID", S}, {"SetDefinitionPacket", O}},
       Hex("00000000 00") + SavedNew<TGraphSetDefPacket>()},
      {TMonitorEventAddGraphSamplePacket::StaticClass(), "{47DFD582-41CE-471A-ADD0-B78DB6D2C40E}",
       {{"ms", I}, {"RowID", S}, {"SamplePacket", O}},
       Hex("00000000 00") + SavedNew<TGraphSamplePacket>()},
      {TMonitorEventCloseBrowseDBPacket::StaticClass(), "{D2FE15B2-9767-46CB-8450-800C16FD7B79}",
       {{"ms", I}},
       Hex("00000000")},
  };
}

// Graph classes first, then monitor events: 3 + 22 = 25 classes, in registration order.
std::vector<TPacketClass> AllClasses() {
  std::vector<TPacketClass> out;
  for (const auto& rows : {GraphRows(), MonitorRows()}) {
    for (const ClassRow& r : rows) out.push_back(r.cls);
  }
  return out;
}

TEST_F(MonitorPackets, EveryClassIsItsTable) {
  // Both tables are built once here, so the pointers the loop takes stay valid.
  const std::vector<ClassRow> graph = GraphRows(), monitor = MonitorRows();
  EXPECT_EQ(graph.size(), 3u);
  EXPECT_EQ(monitor.size(), 22u);
  for (const std::vector<ClassRow>* rows : {&graph, &monitor}) {
    for (size_t n = 0; n < rows->size(); ++n) {
      const ClassRow& r = (*rows)[n];
      SCOPED_TRACE(r.cls->Name);
      EXPECT_EQ(packet_detail::GuidDisplayText(r.cls->GUID), r.guid);
      EXPECT_EQ(FindPacketClass(r.cls->GUID), r.cls);
      EXPECT_EQ(r.cls->Base, TPacket::StaticClass());
      // Registered in this order; the monitor events right after the graph messages.
      if (n > 0) {
        // Neighbouring rows must have neighbouring stream ids, so inserting or reordering a
        // registration breaks this check.
        EXPECT_EQ(r.cls->ClassStreamId(), (*rows)[n - 1].cls->ClassStreamId() + 1);
      }
      // ASSERT rather than EXPECT, because the loop below indexes the table by the class's field
      // count.
      ASSERT_EQ(r.cls->FieldCount(), static_cast<int32_t>(r.fields.size()));
      for (int32_t i = 0; i < r.cls->FieldCount(); ++i) {
        const auto& [name, kind] = r.fields[static_cast<size_t>(i)];
        EXPECT_EQ(r.cls->FieldName(i), name);
        EXPECT_EQ(r.cls->FieldType(i), kind) << name;
        // Looking a field up by name must give back the same index, which ties names, kinds and
        // order together.
        EXPECT_EQ(r.cls->IndexOfField(name), i);
      }
      std::unique_ptr<TPacket> fresh = r.cls->Create();
      // A fresh message must match byte for byte what Stored builds with the table's field count
      // as the writer's count.
      EXPECT_EQ(Saved(*fresh), Stored(r.cls, static_cast<uint32_t>(r.fields.size()), r.body));
    }
  }
  // The last graph class and the first monitor class are consecutive too, so the two groups form
  // one id range.
  EXPECT_EQ(monitor.front().cls->ClassStreamId(), graph.back().cls->ClassStreamId() + 1);
  // Header plus five four-byte integers: 32 + 20 = 52.
  EXPECT_EQ(SavedNew<TMonitorEventCountPacket>().size(), 52u);
  // Header plus four four-byte words and two single bytes: 32 + 18 = 50.
  EXPECT_EQ(SavedNew<TMonitorEventOutputPacket>().size(), 50u);
  // Only ms, four bytes: 32 + 4 = 36.
  EXPECT_EQ(SavedNew<TMonitorEventCloseBrowseDBPacket>().size(), 36u);
  EXPECT_EQ(TGraphSetDefPacket::StaticClass()->IndexOfField("graphs"), -1) << "names match case-sensitively";
  // Unlike the event classes, the project list item has no ms field.
  EXPECT_EQ(TMonitorEventProjectPacket::StaticClass()->IndexOfField("ms"), -1);
}

// Filled messages as they are stored, byte for byte.
TEST_F(MonitorPackets, FilledMessagesStoreTheirWireForms) {
  // Each case builds and saves its message inside a lambda, so one table shows each input beside
  // its expected bytes.
  struct Case {
    const char* name;
    std::function<std::string()> save;
    std::string expected;
  };
  const Case cases[] = {
      {"sample",
       [] {
         // The header's size word counts the whole stored message, header included.
         TGraphSamplePacket p;
         p.SetID = 7;
         for (int v : {10, 20, 30}) p.Values.Add(v);
         return Saved(p);
       },
       Hex("02000000 31000000 02000000 00000000 A3ED61F1 2E3C C247 936F 7F1C930F1103 07000000 06 "
           "0A000000 14000000 1E000000")},
      {"project list",
       [] {
         TMonitorEventProjectListPacket p;
         p.TaskCount = 2;
         // Add takes ownership of the item, and the item is stored as a full message with its own
         // header inside the list.
         auto project = std::make_unique<TMonitorEventProjectPacket>();
         project->Name = "A";
         project->TaskCount = 2;
         p.List.Add(std::move(project));
         return Saved(p);
       },
       Hex("02000000 4F000000 04000000 00000000 5763C977 760D 6141 BDEA C3B27781D7D6 00000000 04 00 01000000 "
           "02000000 25000000 04000000 00000000 3D52F617 2A83 6D46 A9B6 6F63B2A13DB7 0241 00 04 00")},
      {"add graph sample",
       [] {
         TMonitorEventAddGraphSamplePacket p;
         p.RowID = "G";
         // The nested sample is stored after RowID as a complete message with its own size word
         // and GUID.
         p.SamplePacket.SetID = 1;
         p.SamplePacket.Values.Add(5);
         return Saved(p);
       },
       Hex("02000000 4F000000 03000000 00000000 82D5DF47 CE41 1A47 ADD0 B78DB6D2C40E 00000000 0247 "
           "02000000 29000000 02000000 00000000 A3ED61F1 2E3C C247 936F 7F1C930F1103 01000000 02 05000000")},
      {"complete, error count 200",
       [] {
         TMonitorEventCompletePacket p;
         p.ErrorCount = 200;
         // substr(32) drops the header so that only the body is compared.
         return Saved(p).substr(32);
       },
       Hex("00000000 00 00 00 00 00 91010000 00")},
      {"complete, error count 5",
       [] {
         TMonitorEventCompletePacket p;
         p.ErrorCount = 5;
         // Against the case above, the same field takes fewer bytes for 5 than for 200, since
         // compact values vary in width.
         return Saved(p).substr(32);
       },
       Hex("00000000 00 00 00 00 00 0A 00")},
      {"project output",
       [] {
         TMonitorEventProjectOutputPacket p;
         p.ProjectIndex = 3;
         p.ErrorCount = 130;
         return Saved(p).substr(32);
       },
       Hex("00000000 06 00 00000000 05010000 00 01")},
      {"end step",
       [] {
         TMonitorEventEndStepPacket p;
         p.Errors = 1;
         // 0xC0000005 as int32 is 3221225477 - 4294967296 = -1073741819, the value the typed
         // access test prints.
         p.ExitCode = static_cast<int32_t>(0xC0000005u);
         p.ExitCodeExists = true;
         return Saved(p).substr(32);
       },
       Hex("00000000 00 02 00 00 01 050000C0")},
      {"started",
       [] {
         TMonitorEventStartedPacket p;
         // Bit 9 is bit 1 of the second byte, giving 00 02 00 00 in the four flag bytes.
         p.BuildFlags.Include(9);
         p.IsMSBuilsProject = true;
         p.Caption = "a";
         return Saved(p).substr(32);
       },
       Hex("00000000 0000000000000000 04 00020000 0261 00") + std::string(16, '\0') + Hex("00 01")},
      {"graph set",
       [] {
         TGraphSetDefPacket p;
         p.Flags.Include(0);
         auto g = std::make_unique<TGraphDefPacket>();
         // The graph inside the set is stored whole, with Stored's header and TGraphDefPacket's
         // writer count of 7.
         g->Color = static_cast<TGraphColor>(2);
         g->Units = "%";
         p.Graphs.Add(std::move(g));
         return Saved(p).substr(32);
       },
       Hex("00000000 00 01000000") +
           Stored(TGraphDefPacket::StaticClass(), 7, Hex("00 00 0225 00000000 00000000 01 02 01 00")) + Hex("01 01")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.save(), c.expected) << c.name;
  }
}

// Every class filled, through every read path, two messages in a row.
TEST_F(MonitorPackets, FilledMessagesRoundTripInEveryReadPath) {
  // The two context paths share one TStreamingContext for both writes and another for both reads,
  // so the second message may depend on what the first recorded.
  enum class Path { Memory, NotInMemory, ContextMemory, ContextNotInMemory };
  for (TPacketClass cls : AllClasses()) {
    std::unique_ptr<TPacket> original = Filled(cls);
    std::vector<int32_t> differs;
    // Against a fresh message every field must be reported as different; a field the fill missed
    // would lower the count.
    EXPECT_FALSE(original->CompareFields(*cls->Create(), [&](int32_t f) { differs.push_back(f); }));
    EXPECT_EQ(differs.size(), static_cast<size_t>(cls->FieldCount())) << cls->Name << ": the fill reaches every field";
    for (Path path : {Path::Memory, Path::NotInMemory, Path::ContextMemory, Path::ContextNotInMemory}) {
      SCOPED_TRACE(std::string(cls->Name) + " path " + std::to_string(static_cast<int>(path)));
      const bool context = path == Path::ContextMemory || path == Path::ContextNotInMemory;
      TStreamingContext writeContext, readContext;
      TMemoryStream stored;
      // Two messages back to back show that each read stops exactly at the end of its own message.
      original->SaveToStream(stored, context ? &writeContext : nullptr);
      original->SaveToStream(stored, context ? &writeContext : nullptr);
      const int64_t size = stored.GetSize();
      stored.SetPosition(0);
      // The wrapper reads through stored and moves its position, so the final position check
      // covers the wrapped paths as well.
      TNotInMemory plain(stored);
      TStream& from = path == Path::Memory || path == Path::ContextMemory ? static_cast<TStream&>(stored) : plain;
      for (int i = 0; i < 2; ++i) {
        std::unique_ptr<TPacket> read = TPacket::CreateFromStream(from, context ? &readContext : nullptr);
        EXPECT_STREQ(read->ClassName(), cls->Name);
        EXPECT_TRUE(read->IsEqual(*original));
      }
      // The two reads together must consume exactly what the two writes produced.
      EXPECT_EQ(stored.GetPosition(), size);
    }
  }
}

TEST_F(MonitorPackets, ClearAndCopies) {
  for (TPacketClass cls : AllClasses()) {
    SCOPED_TRACE(cls->Name);
    std::unique_ptr<TPacket> p = Filled(cls);
    // Clone must copy deeply: after the source is cleared, the copy still equals a newly filled
    // message, which holds because Filled is deterministic.
    std::unique_ptr<TPacket> copy = p->Clone();
    EXPECT_TRUE(copy->IsEqual(*p));
    p->Clear();
    // Clear must return every field to the state Create gives, checked both by equality and by the
    // stored bytes.
    EXPECT_TRUE(p->IsEqual(*cls->Create()));
    EXPECT_EQ(Saved(*p), Saved(*cls->Create()));
    EXPECT_TRUE(copy->IsEqual(*Filled(cls))) << "the copy shares nothing with its source";
  }
  TMonitorEventAddGraphSetPacket set;
  // The address is kept to show that Clear resets the nested member in place instead of replacing
  // it.
  const TGraphSetDefPacket* nested = &set.SetDefinitionPacket;
  FillByReflection(set, 1);
  set.Clear();
  EXPECT_EQ(&set.SetDefinitionPacket, nested);
  EXPECT_EQ(set.SetDefinitionPacket.Graphs.GetCount(), 0);
  TMonitorEventEmployPacket employ;
  const TStaticPacket* info = &employ.StaticInfo;
  employ.StaticInfo.Host = "agent17";
  // AllowDisable starts true, so false is a change that Clear must undo.
  employ.StaticInfo.AllowDisable = false;
  employ.Clear();
  EXPECT_EQ(&employ.StaticInfo, info);
  EXPECT_TRUE(employ.StaticInfo.IsEqual(TStaticPacket()));
  EXPECT_TRUE(employ.StaticInfo.AllowDisable) << "cleared to the nested class's own defaults";
}

// Order matters in lists, and every bit of a value counts.
TEST_F(MonitorPackets, EqualityIsExact) {
  TGraphSetDefPacket a, b;
  FillByReflection(a, 1);
  // Assign copies deeply, including the two graph items the fill added.
  b.Assign(a);
  ASSERT_TRUE(a.IsEqual(b));
  // The clone is taken before Clear destroys the items; the list then holds item 1 before item 0.
  std::unique_ptr<TPacket> second = b.Graphs.GetPacket(1)->Clone();
  b.Graphs.Clear();
  b.Graphs.Add(std::move(second));
  b.Graphs.Add(a.Graphs.GetPacket(0)->Clone());
  EXPECT_FALSE(a.IsEqual(b));

  TGraphSamplePacket s1, s2;
  for (int v : {1, 2}) s1.Values.Add(v);
  for (int v : {2, 1}) s2.Values.Add(v);
  EXPECT_FALSE(s1.IsEqual(s2));

  TMonitorEventMessagePacket m1, m2;
  m1.Now = 41395.5;
  // The next representable double above 41395.5, so doubles are compared exactly, with no
  // tolerance.
  m2.Now = std::nextafter(41395.5, 1e9);
  EXPECT_FALSE(m1.IsEqual(m2));

  TMonitorEventStartedPacket f1, f2;
  f2.BuildFlags.Include(31);
  std::vector<int32_t> diffs;
  EXPECT_FALSE(f1.CompareFields(f2, [&](int32_t f) { diffs.push_back(f); }));
  // Only BuildFlags, index 2, differs; raw fields are compared bit by bit too.
  EXPECT_EQ(diffs, std::vector<int32_t>{2});

  TMonitorEventEmployPacket e1, e2;
  e2.StaticInfo.ConnectionInfo.Assign(*Filled(TNetworkConnectionInfoPacket::StaticClass()));
  diffs.clear();
  EXPECT_FALSE(e1.CompareFields(e2, [&](int32_t f) { diffs.push_back(f); }));
  // A difference deep inside StaticInfo is reported once, under the outer field's index 3.
  EXPECT_EQ(diffs, std::vector<int32_t>{3});
}

// Messages of writers with fewer or more fields, and sized values of other lengths.
TEST_F(MonitorPackets, OlderAndNewerWriters) {
  struct Case {
    const char* name;
    std::string bytes;
    std::function<void(TPacket&)> check;
  };
  // Casts without a check; the bytes of each case that uses it carry TGraphDefPacket's GUID.
  const auto Graph = [](TPacket& p) -> TGraphDefPacket& { return static_cast<TGraphDefPacket&>(p); };
  const Case cases[] = {
      {"graph of five fields", Stored(TGraphDefPacket::StaticClass(), 5, Hex("0261 00 00 05000000 06000000")),
       [&](TPacket& p) {
         // Five fields end at DefaultScale, so Color and Flags keep their defaults.
         EXPECT_EQ(Graph(p).DisplayName, "a");
         EXPECT_EQ(Graph(p).DefaultScale, 6);
         EXPECT_EQ(static_cast<int>(Graph(p).Color), 0);
         EXPECT_FALSE(Graph(p).Flags.Contains(0));
       }},
      {"graph of nine fields",
       Stored(TGraphDefPacket::StaticClass(), 9, Hex("00 00 00 00000000 00000000 01 03 01 01 FFFF 0278")),
       [&](TPacket& p) {
         // The two fields beyond the seventh are skipped, and the position check after the read
         // proves they were consumed.
         EXPECT_EQ(static_cast<int>(Graph(p).Color), 3);
         EXPECT_TRUE(Graph(p).Flags.Contains(0));
       }},
      {"colour of two bytes, flags of none",
       Stored(TGraphDefPacket::StaticClass(), 7, Hex("00 00 00 00000000 00000000 02 0507 00")),
       [&](TPacket& p) {
         // Color arrives sized at two bytes and Flags at none; the reader still takes 5 and stops
         // at the end of the message.
         EXPECT_EQ(static_cast<int>(Graph(p).Color), 5);
         EXPECT_TRUE(p.IsEqual(p)) << "read to the end";
       }},
      {"count of three fields", Stored(TMonitorEventCountPacket::StaticClass(), 3, Hex("01000000 02000000 03000000")),
       [](TPacket& p) {
         auto& c = static_cast<TMonitorEventCountPacket&>(p);
         // A three-field writer stops after Skipped, so Errors and Warnings keep their -1
         // defaults.
         EXPECT_EQ(c.Skipped, 3);
         EXPECT_EQ(c.Errors, -1);
         EXPECT_EQ(c.Warnings, -1);
       }},
      {"output without CreateRegion",
       Stored(TMonitorEventOutputPacket::StaticClass(), 5, Hex("00000000 00 00000000 00000000 00000000")),
       [](TPacket& p) { EXPECT_TRUE(static_cast<TMonitorEventOutputPacket&>(p).CreateRegion); }},
      {"project output without CreateRegion",
       Stored(TMonitorEventProjectOutputPacket::StaticClass(), 6, Hex("00000000 00 00 00000000 00 00")),
       [](TPacket& p) { EXPECT_TRUE(static_cast<TMonitorEventProjectOutputPacket&>(p).CreateRegion); }},
      {"begin step of eight fields",
       Stored(TMonitorEventBeginStepPacket::StaticClass(), 8,
              Hex("00000000 0277 00 00 09000000") + std::string(16, '\0') + Hex("00 01")),
       [](TPacket& p) {
         auto& b = static_cast<TMonitorEventBeginStepPacket&>(p);
         // Eight fields end at DetailedLog, so Remote and Status keep their defaults.
         EXPECT_EQ(b.WorkerID, "w");
         EXPECT_TRUE(b.DetailedLog);
         EXPECT_FALSE(b.Remote);
         EXPECT_EQ(b.Status, "");
       }},
      {"build flags of two bytes",
       Stored(TMonitorEventStartedPacket::StaticClass(), 3, Hex("00000000 0000000000000000 02 FF01")),
       [](TPacket& p) {
         const auto& f = static_cast<TMonitorEventStartedPacket&>(p).BuildFlags;
         // Only two flag bytes arrive; the other two of the four stay zero.
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.Bytes), 4), Hex("FF010000"));
       }},
      {"build flags of six bytes",
       Stored(TMonitorEventStartedPacket::StaticClass(), 4, Hex("00000000 0000000000000000 06 01020304 0506 0278")),
       [](TPacket& p) {
         auto& s = static_cast<TMonitorEventStartedPacket&>(p);
         // Of six flag bytes the first four are kept and the rest skipped, so Caption is still
         // read from the byte after them.
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.BuildFlags.Bytes), 4), Hex("01020304"));
         EXPECT_EQ(s.Caption, "x");
       }},
      {"graph set event of two fields", Stored(TMonitorEventAddGraphSetPacket::StaticClass(), 2, Hex("01000000 0252")),
       [](TPacket& p) {
         auto& e = static_cast<TMonitorEventAddGraphSetPacket&>(p);
         EXPECT_EQ(e.RowID, "R");
         // A writer that stops before SetDefinitionPacket leaves the nested message at its
         // defaults.
         EXPECT_TRUE(e.SetDefinitionPacket.IsEqual(TGraphSetDefPacket()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is read twice, straight from memory and through TNotInMemory, and both reads must
    // end at the last byte.
    TPointerStream memory(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
    TNotInMemory plain(memory);
    for (TStream* s : {static_cast<TStream*>(&memory), static_cast<TStream*>(&plain)}) {
      s->SetPosition(0);
      std::unique_ptr<TPacket> p = TPacket::CreateFromStream(*s);
      EXPECT_EQ(s->GetPosition(), static_cast<int64_t>(c.bytes.size()));
      c.check(*p);
    }
  }
}

// Within a streaming context the class definition gives the writer's field count: fewer fields
// leave the rest at their defaults, more fail.
TEST_F(MonitorPackets, OlderAndNewerWritersWithinAContext) {
  const auto Definition = [](TPacketClass cls, uint16_t fields) {
    // Two bytes, then the writer's field count as a 16-bit little-endian number, then the class
    // GUID: a count of 5 gives 05 00.
    return Hex("00 00") + std::string{static_cast<char>(fields), static_cast<char>(fields >> 8)} + GuidOf(cls);
  };
  // Inside a context a body carries no 32-byte header, only the fields.
  const std::string output = Hex("07000000 0261 00000000 00000000 00000000");
  const std::string count = Hex("01000000 02000000 03000000");
  // Two messages of each class: the definition, then a reference to it.
  const std::string older = Definition(TMonitorEventOutputPacket::StaticClass(), 5) + output +
                            Definition(TMonitorEventCountPacket::StaticClass(), 3) + count + Hex("02") + output +
                            Hex("04") + count;
  // Each class's second message is a single reference byte rather than a definition, so the
  // context must keep the field count that the definition recorded.
  TPointerStream memory(older.data(), static_cast<int64_t>(older.size()));
  TNotInMemory plain(memory);
  for (TStream* s : {static_cast<TStream*>(&memory), static_cast<TStream*>(&plain)}) {
    s->SetPosition(0);
    TStreamingContext context;
    for (int i = 0; i < 2; ++i) {
      std::unique_ptr<TPacket> o = TPacket::CreateFromStream(*s, &context);
      auto& out = dynamic_cast<TMonitorEventOutputPacket&>(*o);
      EXPECT_EQ(out.ms, 7);
      EXPECT_EQ(out.Text, "a");
      // The writer had five fields, so CreateRegion, the sixth, keeps its default true.
      EXPECT_TRUE(out.CreateRegion);
      std::unique_ptr<TPacket> c = TPacket::CreateFromStream(*s, &context);
      auto& counts = dynamic_cast<TMonitorEventCountPacket&>(*c);
      EXPECT_EQ(counts.Skipped, 3);
      EXPECT_EQ(counts.Errors, -1);
      EXPECT_EQ(counts.Warnings, -1);
    }
    // Both messages of both classes are read with nothing left over.
    EXPECT_EQ(s->GetPosition(), static_cast<int64_t>(older.size()));
  }
  // Seven fields is more than the class's six. Here the reader refuses, where outside a context
  // extra fields were skipped, and the error gives the count as the version.
  const std::string newer = Definition(TMonitorEventOutputPacket::StaticClass(), 7) + output + Hex("01 01");
  TPointerStream newerStream(newer.data(), static_cast<int64_t>(newer.size()));
  TStreamingContext context;
  EXPECT_THAT([&] { TPacket::CreateFromStream(newerStream, &context); },
              ThrowsMessage<Exception>(StrEq("Unsupported version of packet class: TMonitorEventOutputPacket (version 7)")));
}

TEST_F(MonitorPackets, BadInputIsRefused) {
  // A nested message of another class.
  std::string wrongNested = Hex("00000000 00") + SavedNew<TGraphSetDefPacket>();
  // The outer message claims three fields, as TMonitorEventAddGraphSamplePacket has, but its
  // nested message is a TGraphSetDefPacket.
  wrongNested = Stored(TMonitorEventAddGraphSamplePacket::StaticClass(), 3, wrongNested);
  // A sample whose value count reaches past the message.
  const std::string longCount = Stored(TGraphSamplePacket::StaticClass(), 2, Hex("00000000 0A 01000000"));
  for (const std::string* bytes : {static_cast<const std::string*>(&wrongNested), &longCount}) {
    TPointerStream memory(bytes->data(), static_cast<int64_t>(bytes->size()));
    TNotInMemory plain(memory);
    for (TStream* s : {static_cast<TStream*>(&memory), static_cast<TStream*>(&plain)}) {
      s->SetPosition(0);
      // Both read paths must refuse each input with Exception.
      EXPECT_THROW(TPacket::CreateFromStream(*s), Exception);
    }
  }
  TPointerStream memory(wrongNested.data(), static_cast<int64_t>(wrongNested.size()));
  // The error names the class that was found, then the expected GUID and class name.
  EXPECT_THAT([&] { TPacket::CreateFromStream(memory); },
              ThrowsMessage<Exception>(StrEq("Incompatible packet class: {AB4749D3-69EA-4EB1-B96E-20BACE20CFF4} "
                                             "({F161EDA3-3C2E-47C2-936F-7F1C930F1103}, TGraphSamplePacket expected)")));
}

// A negative value in a compact field, here or nested, fails the write and writes nothing.
TEST_F(MonitorPackets, NegativeCompactValuesAreNotWritten) {
  // Each message holds a negative value in a different compact field: a top-level field, one at
  // the minimum int32, and one inside a list item.
  TMonitorEventAddGraphRowPacket row;
  row.DefaultHeight = -1;
  TMonitorEventUnemployPacket unemploy;
  unemploy.RowIndex = -5;
  TMonitorEventEndStepPacket endStep;
  endStep.Warnings = std::numeric_limits<int32_t>::min();
  TMonitorEventProjectListPacket list;
  list.List.Add(std::make_unique<TMonitorEventProjectPacket>());
  // The item is reached through the list after Add has taken ownership of it.
  list.List[0]->TaskCount = -1;
  for (const TPacket* p : {static_cast<TPacket*>(&row), static_cast<TPacket*>(&unemploy),
                           static_cast<TPacket*>(&endStep), static_cast<TPacket*>(&list)}) {
    SCOPED_TRACE(p->ClassName());
    for (bool context : {false, true}) {
      TStreamingContext ctx;
      TMemoryStream s;
      // The write must fail before any byte reaches the stream, with or without a context, so the
      // size stays 0.
      EXPECT_THROW(p->SaveToStream(s, context ? &ctx : nullptr), Exception);
      EXPECT_EQ(s.GetSize(), 0);
    }
  }
}

TEST_F(MonitorPackets, TypedAccess) {
  const auto Fails = [](const std::string& text) { return ThrowsMessage<Exception>(StrEq(text)); };
  std::string s;
  TMonitorEventStartedPacket started;
  // Field 7 is IsMSBuilsProject; the text "true" sets it and "yes" clears it.
  started.SetFieldAsString(7, "true");
  EXPECT_TRUE(started.IsMSBuilsProject);
  started.SetFieldAsString(7, "yes");
  EXPECT_FALSE(started.IsMSBuilsProject);
  started.SetFieldAsDouble(1, 41395.5);
  EXPECT_EQ(started.StartTime, 41395.5);
  // Float fields accept text too, parsed as a plain number.
  started.SetFieldAsString(1, "2.25");
  EXPECT_EQ(started.GetFieldAsDouble(1), 2.25);
  // The raw GUID field has no string access, though GetFieldAsText below renders it.
  EXPECT_THAT([&] { started.GetFieldAsString(5, s); },
              Fails("Cannot get field as string: TMonitorEventStartedPacket.ID"));
  EXPECT_THAT([&] { started.GetFieldAsInteger(2); },
              Fails("Cannot get field as integer: TMonitorEventStartedPacket.BuildFlags"));
  // Raw flags have no text form and report ftkNone; the GUID gives one line in braced form.
  EXPECT_EQ(started.GetFieldAsText(2, s), ftkNone);
  EXPECT_EQ(started.GetFieldAsText(5, s), ftkSingleLine);
  EXPECT_EQ(s, "{00000000-0000-0000-0000-000000000000}");

  TMonitorEventOutputPacket output;
  output.CreateRegion = false;
  // Any nonzero integer sets a boolean, which then reads back as 1, not as the 2 that was passed.
  output.SetFieldAsInteger(5, 2);
  EXPECT_TRUE(output.CreateRegion);
  EXPECT_EQ(output.GetFieldAsInteger(5), 1);

  TMonitorEventEndStepPacket endStep;
  endStep.ExitCode = static_cast<int32_t>(0xC0000005u);
  // Field 6 is ExitCode, printed as a signed number.
  endStep.GetFieldAsString(6, s);
  EXPECT_EQ(s, "-1073741819");
  // A field named Double is still a boolean.
  EXPECT_EQ(endStep.FieldType(endStep.IndexOfField("Double")), pftBoolean);

  TMonitorEventBeginStepPacket begin;
  EXPECT_THAT([&] { begin.GetFieldAsInteger(5); },
              Fails("Cannot get field as integer: TMonitorEventBeginStepPacket.CmdGUID"));
  // Text that is not a number cannot set TaskID, field 4.
  EXPECT_THAT([&] { begin.SetFieldAsString(4, "four"); }, ::testing::Throws<Exception>());

  TGraphDefPacket graph;
  graph.SetFieldAsString(3, "12");
  EXPECT_EQ(graph.DivideBy, 12);
  // DefaultScale, an integer field, reads back as a double.
  EXPECT_EQ(graph.GetFieldAsDouble(4), 0);
  EXPECT_EQ(graph.GetFieldAsText(5, s), ftkNone);
  EXPECT_THAT([&] { graph.SetFieldAsInteger(6, 1); }, Fails("Cannot set field as integer: TGraphDefPacket.Flags"));
  EXPECT_THAT([&] { graph.GetFieldAsObject(0); }, Fails("Cannot get field as object: TGraphDefPacket.DisplayName"));

  TGraphSamplePacket sample;
  sample.Values.Add(1);
  s = "as passed";
  EXPECT_EQ(sample.GetFieldAsText(1, s), ftkSingleLine);
  EXPECT_EQ(s, "as passed");
  EXPECT_THAT([&] { sample.GetFieldAsString(1, s); }, Fails("Cannot get field as string: TGraphSamplePacket.Values"));
  // Object access returns the member's own address, so changes made through it reach the message.
  EXPECT_EQ(std::get<TCustomList*>(sample.GetFieldAsObject(1)), &sample.Values);

  TMonitorEventAddGraphSetPacket set;
  EXPECT_EQ(std::get<TPacket*>(set.GetFieldAsObject(2)), &set.SetDefinitionPacket);
  // Nested access chains down to the graph list of the set inside the event.
  EXPECT_EQ(std::get<TCustomPacketList*>(set.SetDefinitionPacket.GetFieldAsObject(2)),
            &set.SetDefinitionPacket.Graphs);
}

// Collects the lines that DumpFields passes to its callback, one element per line.
std::vector<std::string> Dump(const TPacket& p) {
  std::vector<std::string> lines;
  p.DumpFields([&](const std::string& line) { lines.push_back(line); });
  return lines;
}

TEST_F(MonitorPackets, TextDump) {
  TMonitorEventStartedPacket started;
  started.ms = -3;
  started.StartTime = 41395.5;
  started.BuildFlags.Include(1);
  // The explicit length 9 keeps the embedded NUL, which the dump shows as a space.
  started.Caption = std::string("it's\0here", 9);
  started.PrimaryFileName = "C:\\src\\a.sln";
  started.ID = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 0xAB, 0xCD}};
  started.IsMSBuilsProject = true;

  TMonitorEventAddGraphSetPacket set;
  set.ms = 5;
  set.RowID = "cpu";
  set.SetDefinitionPacket.SetID = 2;
  set.SetDefinitionPacket.DisplayName = "CPU";
  auto graph = std::make_unique<TGraphDefPacket>();
  graph->DisplayName = "Load";
  graph->Units = "%";
  graph->DivideBy = 10;
  graph->DefaultScale = 100;
  set.SetDefinitionPacket.Graphs.Add(std::move(graph));

  TMonitorEventAddGraphSamplePacket sample;
  sample.SamplePacket.Values.Add(5);

  TMonitorEventProjectListPacket projects;

  struct Case {
    const TPacket& packet;
    std::vector<std::string> lines;
  };
  // Dates print day first with seconds, raw flags and colours print as (?), strings are
  // single-quoted with inner quotes left as they are, and booleans print as True or False.
  const Case cases[] = {
      {started,
       {"(TMonitorEventStartedPacket)", "  ms = -3", "  StartTime = 01/05/2013 12:00:00", "  BuildFlags = (?)",
        "  Caption = 'it's here'", "  PrimaryFileName = 'C:\\src\\a.sln'",
        "  ID = {11223344-5566-7788-0102-03040506ABCD}", "  ComputerName = ''", "  IsMSBuilsProject = True"}},
      {set,
       {"(TMonitorEventAddGraphSetPacket)",
        "  ms = 5",
        "  RowID = 'cpu'",
        "  SetDefinitionPacket = ",
        "    (TGraphSetDefPacket)",
        "      SetID = 2",
        "      DisplayName = 'CPU'",
        "      Graphs = ",
        "        [1/1]",
        "        (TGraphDefPacket)",
        "          DisplayName = 'Load'",
        "          Description = ''",
        "          Units = '%'",
        "          DivideBy = 10",
        "          DefaultScale = 100",
        "          Color = (?)",
        "          Flags = (?)",
        "        ",
        "      Flags = (?)",
        "    "}},
      {sample,
       {"(TMonitorEventAddGraphSamplePacket)", "  ms = 0", "  RowID = ''", "  SamplePacket = ",
        "    (TGraphSamplePacket)", "      SetID = 0", "      Values = ", "    "}},
      {projects,
       {"(TMonitorEventProjectListPacket)", "  ms = 0", "  TaskCount = 0", "  Hidden = False", "  List = ",
        "    (empty list)"}},
  };
  // Each nesting level indents two more spaces. List items carry [n/count] before their class
  // line, each nested message or list ends with a line of just its indent, and an empty packet
  // list prints (empty list).
  for (const Case& c : cases) {
    EXPECT_EQ(Dump(c.packet), c.lines) << c.packet.ClassName();
  }
}

}  // namespace
