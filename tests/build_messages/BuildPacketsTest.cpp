// The build messages: every class's table, its bytes, its read paths and its defaults, then the
// cases where the family's fields behave in a way of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "../install/NotInMemoryStream.h"
#include "BuildPackets.h"

#ifdef _WIN32
#include <windows.h>
// FileInfo is stored as a raw record, so on Windows it must match the size of the system's
// file-information structure.
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == sizeof(TByHandleFileInfo));
#endif

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

// Copies the whole content whatever the current position, since Memory and GetSize span the full
// buffer.
std::string Bytes(TCustomMemoryStream& s) {
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.GetSize()));
}

// Saved gives a complete stand-alone message with its 32-byte header, while Body gives only what
// WriteFields writes, which is what the rows' body sizes measure.
std::string Saved(const TPacket& p, TStreamingContext* context = nullptr) {
  TMemoryStream s;
  p.SaveToStream(s, context);
  return Bytes(s);
}

std::string Body(const TPacket& p, TStreamingContext* context = nullptr) {
  TMemoryStream s;
  p.WriteFields(s, context);
  return Bytes(s);
}

// Truncates first, so that shorter bytes leave no tail of the old content, and rewinds so the next
// read starts at the new bytes.
void SetBytes(TVirtualStream& s, const std::string& bytes) {
  s.SetSize(0);
  s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  s.SetPosition(0);
}

// The object's in-memory bytes, used to compare identifiers, sets and raw records with what a
// stream holds.
template <class T>
std::string Raw(const T& v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// The 32-byte header of a stand-alone message of this class, with the whole message's size.
std::string Header(TPacketClass cls, uint32_t size, uint32_t fieldCount) {
  // The size counts the header too, so callers pass 32 plus the body length.
  const TPacketHeader h{PacketFormatVersion, size, fieldCount, 0, cls->GUID};
  return Raw(h);
}

// Each seed shifts D1 and all eight D4 bytes, so messages filled with different seeds get
// different identifiers; seed 0 gives {10203040-5060-7080-9091-929394959697}, the text seen in the
// dump test.
TGUID GuidOf(int seed) {
  TGUID g{};
  g.D1 = 0x10203040u + static_cast<uint32_t>(seed);
  g.D2 = 0x5060;
  g.D3 = 0x7080;
  for (int i = 0; i < 8; ++i) g.D4[i] = static_cast<uint8_t>(0x90 + i + seed);
  return g;
}

std::vector<int32_t> Diffs(const TPacket& a, const TPacket& b) {
  std::vector<int32_t> out;
  // Indices are kept in the order CompareFields reports them, so a result can be compared directly
  // with Range.
  a.CompareFields(b, [&](int32_t field) { out.push_back(field); });
  return out;
}

// Half-open: Range(4, 9) gives 4 to 8, and Range(n, n) is empty.
std::vector<int32_t> Range(int32_t from, int32_t to) {
  std::vector<int32_t> out;
  for (int32_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

// The fields that the accessors cannot reach: identifiers, sets, raw records, and 64-bit values
// beyond what the integer accessor takes.
void FillOther(TPacket& p, int seed) {
  // Exactly one branch runs per message; a class that matches none of these is left as it is.
  if (auto* c = dynamic_cast<TBuildCommandPacket*>(&p)) {
    c->BuildID = GuidOf(seed);
    c->Flags.Include(0);
    c->Flags.Include(31);
    // A value beyond 32 bits, so that a read through the 32-bit integer path would lose it.
    c->InjectBase = 0x123456789ALL + seed;
  } else if (auto* m = dynamic_cast<TMetaBuildPacket*>(&p)) {
    m->ID = GuidOf(seed);
    m->BuildFlags.Include(9);
    m->BuildFlags.Include(31);
  } else if (auto* f = dynamic_cast<TExecuteIncrementalFilePacket*>(&p)) {
    // 52 is the record's byte count; with seed 1 every byte is non-zero, so each one differs from
    // a new message's zeros.
    for (int i = 0; i < 52; ++i) f->FileInfo.Bytes[i] = static_cast<uint8_t>(i + seed);
  } else if (auto* r = dynamic_cast<TExecuteResultPacket*>(&p)) {
    // Both values exceed 32 bits and UserTime is negative, so a read that truncates either value
    // or drops its sign would show up as a difference.
    r->KernelTime = (1LL << 40) + seed;
    r->UserTime = -(1LL << 36) - seed;
  } else if (auto* e = dynamic_cast<TParentProcessIDPacket*>(&p)) {
    e->Timestamp = 0x0123456789ABCDEFLL + seed;
  } else if (auto* s = dynamic_cast<TBuildStatusPacket*>(&p)) {
    s->BuildID = GuidOf(seed);
    s->Flags.Include(3);
    s->Flags.Include(30);
  } else if (auto* a = dynamic_cast<TAttachToBuildPacket*>(&p)) {
    a->BuildID = GuidOf(seed);
  }
}

// Something other than the default in every field, through the accessors and the members they
// hand out; big puts more than 64 KiB into the message's own strings and buffers.
void Fill(TPacket& p, int seed, bool big) {
  // Filling goes by field type, so every field that the accessors reach moves off its default;
  // pftOther fields are left to FillOther.
  for (int32_t i = 0; i < p.FieldCount(); ++i) {
    const std::string tag = p.FieldName(i) + "#" + std::to_string(seed);
    switch (p.FieldType(i)) {
      case pftString:
        // Big strings pass 64 KiB so that a 16-bit length would fail; small ones carry a control
        // byte and a byte above 0x7F.
        p.SetFieldAsString(i, big ? tag + std::string(70000, 'x') : tag + " \x01\xE9");
        break;
      case pftInteger:
        p.SetFieldAsInteger(i, 100 + 7 * i + seed);
        break;
      case pftBoolean:
        // Booleans are set through the integer accessor; 1 gives true, the opposite of a new
        // message's default.
        p.SetFieldAsInteger(i, 1);
        break;
      case pftFloat:
        // A fractional value, so that a path that drops the fraction would fail the round trip.
        p.SetFieldAsDouble(i, 41395.25 + i + seed);
        break;
      case pftObject: {
        // The variant holds pointers into the message itself, so filling through them changes its
        // members directly.
        TFieldObject obj = p.GetFieldAsObject(i);
        // Three lines, one of them empty, so that an empty line dropped on the way shows up as a
        // difference.
        if (auto* lines = std::get_if<TStringListEx*>(&obj)) {
          (*lines)->Add(tag);
          (*lines)->Add("");
          (*lines)->Add("second " + tag);
        } else if (auto* buffer = std::get_if<TVirtualStream*>(&obj)) {
          // A zero byte and 0xFF make the buffer binary, so it cannot pass as text.
          SetBytes(**buffer, big ? std::string(70000, '\xA5') : tag + std::string("\0\xFF", 2));
        } else if (auto* list = std::get_if<TCustomPacketList*>(&obj)) {
          for (int k = 0; k < 2; ++k) {
            // Items come from the list's own item class and get later seeds, so the two items
            // differ from each other and from their parent.
            std::unique_ptr<TPacket> item = (*list)->ItemClass()->Create();
            Fill(*item, seed + 1 + k, false);
            (*list)->Add(std::move(item));
          }
        } else if (auto* nested = std::get_if<TPacket*>(&obj)) {
          Fill(**nested, seed + 1, false);
        } else {
          // A new object kind without a filler fails the test instead of quietly staying at its
          // default.
          ADD_FAILURE() << "no filler for " << p.QualifiedFieldName(i);
        }
        break;
      }
      case pftOther:
        break;
    }
  }
  FillOther(p, seed);
}

// What every class's row gives.
struct ClassRow {
  TPacketClass cls;
  const char* guid;
  const char* fields;  // "Name:kind" per field, in stream order
  size_t body;         // a new message's body without a context
  size_t contextBody;  // and within a streaming context
  std::vector<std::pair<size_t, std::string>> nonZero;  // the bytes of a new body that are not 0
};

// The header of a nested build command when it is written without a context: 107 is 32 header
// bytes plus the command's 75-byte body, and 43 is its field count.
std::string CommandHeader() { return Header(TBuildCommandPacket::StaticClass(), 107, 43); }

const std::vector<ClassRow>& Rows() {
  // Rows follow registration order, which the first test checks through consecutive stream ids.
  // Kinds are FieldType's integer values. Each 3-byte gap between body and contextBody is one
  // buffer whose length takes 1 byte instead of 4 within a context, e.g. 35 to 29 for the result's
  // two buffers. The record's nested command shows up at offset 86 as a full header, and its own
  // non-zero bytes sit at the same offsets, 16 and 57, as in a stand-alone command.
  static const std::vector<ClassRow> rows = {
      {TBuildCommandProjectPacket::StaticClass(), "{95CC18AF-747B-4B8C-A35D-16047EF6C6EA}",
       "Name:1 Config:1 RelativePath_Optional:1 MSBuildName:1 IdeName:1", 5, 5, {}},
      {TBuildCommandPacket::StaticClass(), "{26B22475-8588-4603-BBCE-844F30AEDD55}",
       "BuildID:0 Flags:0 BuildClass:1 Caption:1 PrimaryFilename:1 EnvBlock:1 WorkspaceAsStr:1 LocalAppDataDir:1 "
       "SelectedSources:5 LoadedProjectPaths:5 Obsolete_ActiveProjects:5 CompilerParamsAdd:5 CompilerParamsSub:5 "
       "LinkerParamsAdd:5 LinkerParamsSub:5 ShouldBuildProjectPaths:5 AllowRemote:5 AllowIntercept:5 CurDir:1 "
       "Command:1 ProfileFilename:1 BuildToolCommandLine:1 MonitorFilename:1 EVC4_CeConfig:1 "
       "OverrideMaxHelpersPerJob:2 ActiveProjects:5 BoundsCheckerInstrumentedProjects:5 IntelCompilerVersion:1 "
       "MinWinVer_Major:2 MinWinVer_Minor:2 MaxWinVer_Major:2 MaxWinVer_Minor:2 OverrideLogLevel:2 ForcedEnv:5 "
       "Obsolete_NintendoProjects:5 LogWarnings:3 InitiatorName:1 KeepNumOfJobs:3 PlugInVer:1 KWJsonName:1 OutDir:1 "
       "UseMSBuild:3 InjectBase:2",
       75, 75, {{16, "\x04"}, {57, "\xFF"}}},
      {TMetaBuildAttachmentPacket::StaticClass(), "{D6DC9F53-9D3A-4187-88B6-E9FC52D0E313}", "Filename:1 Content:5", 5,
       2, {}},
      {TMetaBuildPacket::StaticClass(), "{683B05FD-48F0-4EDB-9A3B-8A823CC9AA68}",
       "ID:0 Caption:1 ComputerName:1 UserName:1 BuildFlags:0 ErrorCount:2 WarningCount:2 SystemErrorCount:2 "
       "SystemWarningCount:2 StartTime:4 Duration:4 Cancelled:3 OldMonitorEvents:5 ProductVersion:2 ProductBuildNum:2 "
       "ProductVersionText:1 SystemAutoRecoveryCount:2 BuildLog:5 ProjectFormat:1 LoggingLevel:2 SegmentedBuildLog:3 "
       "PrimaryFilename:1 Incomplete:3 Command:5 EventLog:5 Attachments:5 Tag:1 MonitorEvents:5 IsSuccess:3",
       // Within a context the four buffers' lengths take a byte each and Command a class definition
       // (a zero byte and 19 bytes) in place of its header.
       207, 207 - 4 * 3 - 32 + 20,
       {{19, "\x04"}, {79, "\xFF\xFF\xFF\xFF"}, {86, CommandHeader()}, {86 + 32 + 16, "\x04"}, {86 + 32 + 57, "\xFF"}}},
      {TMetaBuildCachePacket::StaticClass(), "{B0FB2435-A345-4576-A255-EF6AAE191786}", "Builds:5", 4, 4, {}},
      {TExecuteSearchReplacePacket::StaticClass(), "{C189B6E8-F409-4E32-A8FD-C62CA39B6F02}",
       "CaseSensitive:3 IncludeTerminatingNull:3 SearchForContent:1 ReplaceWithContent:1", 4, 4, {}},
      {TExecuteSearchReplaceFilePacket::StaticClass(), "{D49C7AC2-0A02-41E3-A03C-26F58ECFA45C}", "Path:1 Items:5", 5,
       5, {}},
      {TExecuteIncrementalFilePacket::StaticClass(), "{0AA3D3ED-304C-4426-B5BB-5C2E88F6E406}",
       "Path:1 Content:5 FileInfo:0 ContentValid:3 Revision:2 ContinueWithExistingFile:3 BaseRevision:2", 67, 64, {}},
      {TExecuteDirContentPacket::StaticClass(), "{C50C6014-59F4-4FCF-BD83-8582D8277231}", "DirName:1 DirData:5", 5, 2,
       {}},
      {TExecuteCommonDirPacket::StaticClass(), "{4B8888E4-6EAB-49FC-8783-F75D5AB2B57E}",
       "DirName:1 FileMask:1 ScanOutputText:3 DeleteCached:3 ExistingFiles:5", 5, 5, {}},
      {TExecuteOutputFilePacket::StaticClass(), "{3B342DB4-B61B-4063-B55B-EE93FD78CB9D}",
       "Path:1 Persistent:3 PullAsSinglePart:3 Incremental:3", 4, 4, {}},
      {TExecuteResultPacket::StaticClass(), "{5EE08CD8-5571-42D0-B803-FFEC4BEAB38C}",
       "ExitCode:2 KernelTime:2 UserTime:2 StdOutText:1 IncrementalFiles:5 MetaOutput:5 StdErrText:1 "
       "PdbActionStream:5 PossibleInputFilesAccessed:5",
       35, 29, {}},
      {TParentProcessIDPacket::StaticClass(), "{0438F81F-2E25-4A05-AEFF-F29A67723285}", "PID:2 Timestamp:2", 12, 12,
       {}},
      {TBuildStatusPacket::StaticClass(), "{14F0DF70-FB6B-4D71-90B9-5048EB7CCAC2}",
       "BuildID:0 BuildClass:1 Caption:1 Started:3 DonePercent:2 HelpersNeeded:2 HelperIDs:5 MinWinVer_Major:2 "
       "MinWinVer_Minor:2 RequiredAssemblies:5 BuildErrorCount:2 BuildWarningCount:2 ParentProcessIDs:5 Flags:0 "
       "MaxWinVer_Major:2 MaxWinVer_Minor:2 Only64bitHelpers:3",
       54, 54, {{46, "\x04"}}},
      {TAttachToBuildPacket::StaticClass(), "{6E76799D-6424-41CE-9860-16871B0D5DE9}", "BuildID:0", 16, 16, {}},
  };
  return rows;
}

// Splits on whitespace, then at the first colon; for example, "Filename:1 Content:5" gives
// (Filename, 1) and (Content, 5).
std::vector<std::pair<std::string, int>> ParseFields(const char* text) {
  std::vector<std::pair<std::string, int>> out;
  std::istringstream in(text);
  std::string item;
  while (in >> item) {
    const size_t colon = item.find(':');
    out.emplace_back(item.substr(0, colon), std::stoi(item.substr(colon + 1)));
  }
  return out;
}

class BuildPackets : public ::testing::Test {
 protected:
  // Runs once for the suite before any test, so that every test can create classes and find them
  // by GUID when reading a stream.
  static void SetUpTestSuite() {
    PacketsInitialize();
    RegisterBuildPackets();
  }
};

// For each of the 15 classes this checks the GUID text, the lookup by GUID, consecutive stream ids
// in row order, that no field is inherited, and each field's name, type and index.
TEST_F(BuildPackets, RegisteredInOrderWithTheirTables) {
  const auto& rows = Rows();
  ASSERT_EQ(rows.size(), 15u);
  for (size_t r = 0; r < rows.size(); ++r) {
    const ClassRow& row = rows[r];
    SCOPED_TRACE(row.cls->Name);
    EXPECT_EQ(packet_detail::GuidDisplayText(row.cls->GUID), row.guid);
    EXPECT_EQ(FindPacketClass(row.cls->GUID), row.cls);
    if (r > 0) {
      EXPECT_EQ(row.cls->ClassStreamId(), rows[r - 1].cls->ClassStreamId() + 1);
    }
    const auto fields = ParseFields(row.fields);
    ASSERT_EQ(row.cls->FieldCount(), static_cast<int32_t>(fields.size()));
    EXPECT_EQ(row.cls->InheritedFieldCount(), 0);
    for (int32_t i = 0; i < row.cls->FieldCount(); ++i) {
      EXPECT_EQ(row.cls->FieldName(i), fields[static_cast<size_t>(i)].first) << i;
      EXPECT_EQ(row.cls->FieldType(i), fields[static_cast<size_t>(i)].second) << row.cls->FieldName(i);
      EXPECT_EQ(row.cls->IndexOfField(fields[static_cast<size_t>(i)].first), i);
    }
  }
  // The request derives from the communication base; the rest from TPacket.
  EXPECT_EQ(TAttachToBuildPacket::StaticClass()->Base, TPacket::StaticClass());
  TAttachToBuildPacket attach;
  EXPECT_NE(dynamic_cast<TCommPacket*>(&attach), nullptr);
  const int32_t id = TExecuteResultPacket::StaticClass()->ClassStreamId();
  // A second registration keeps the stream ids already handed out.
  RegisterBuildPackets();
  EXPECT_EQ(TExecuteResultPacket::StaticClass()->ClassStreamId(), id);
}

// The expected body is zeros with the row's runs laid over them; a new build command, for
// instance, is 75 zero bytes except 0x04 at 16 and 0xFF at 57, saved after a header that gives the
// size as 107.
TEST_F(BuildPackets, NewMessagesHaveTheirBytes) {
  for (const ClassRow& row : Rows()) {
    SCOPED_TRACE(row.cls->Name);
    std::unique_ptr<TPacket> p = row.cls->Create();
    std::string expected(row.body, '\0');
    for (const auto& [at, bytes] : row.nonZero) expected.replace(at, bytes.size(), bytes);
    EXPECT_EQ(Body(*p), expected);
    EXPECT_EQ(Saved(*p), Header(row.cls, static_cast<uint32_t>(32 + row.body), row.cls->FieldCount()) + expected);
    TStreamingContext context;
    // Within a context only the length is checked.
    EXPECT_EQ(Body(*p, &context).size(), row.contextBody);
  }
}

TEST_F(BuildPackets, FilledMessagesRoundTripInEveryReadPath) {
  // Only Memory and ContextMemory read the memory stream directly; the other three go through the
  // TNotInMemory wrapper, and the only thing that sets Buffered apart from FieldByField in this
  // test is the big flag.
  enum class Path { Memory, Buffered, FieldByField, ContextMemory, ContextPlain };
  struct Case {
    Path path;
    bool big;
  };
  const Case cases[] = {{Path::Memory, false},         {Path::Memory, true},        {Path::Buffered, false},
                        {Path::FieldByField, true},    {Path::ContextMemory, false}, {Path::ContextMemory, true},
                        {Path::ContextPlain, false},   {Path::ContextPlain, true}};
  for (const ClassRow& row : Rows()) {
    std::unique_ptr<TPacket> fresh = row.cls->Create();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(row.cls->Name) + " path " + std::to_string(static_cast<int>(c.path)) +
                   (c.big ? " big" : " small"));
      std::unique_ptr<TPacket> original = row.cls->Create();
      Fill(*original, 1, c.big);
      // Every index must differ from a new message; otherwise the round trip would not test a
      // field that Fill missed.
      ASSERT_EQ(Diffs(*original, *fresh), Range(0, row.cls->FieldCount())) << "every field is filled";
      const bool context = c.path == Path::ContextMemory || c.path == Path::ContextPlain;
      TStreamingContext writeContext, readContext;
      TMemoryStream stored;
      // Two copies go into one stream through the same context on each side: the first is read
      // into a new message and the second into a reused one, so anything the context records from
      // the first copy is in place for the second.
      original->SaveToStream(stored, context ? &writeContext : nullptr);
      original->SaveToStream(stored, context ? &writeContext : nullptr);
      const int64_t size = stored.GetSize();
      stored.SetPosition(0);
      // Reads through the wrapper advance stored itself, which is why the final position check
      // holds on every path.
      TNotInMemory plain(stored);
      const bool inMemory = c.path == Path::Memory || c.path == Path::ContextMemory;
      TStream& from = inMemory ? static_cast<TStream&>(stored) : plain;
      // A new message of the stream's class, then one that held something else.
      std::unique_ptr<TPacket> created = TPacket::CreateFromStream(from, context ? &readContext : nullptr);
      EXPECT_EQ(created->ClassType(), row.cls);
      EXPECT_TRUE(created->IsEqual(*original));
      std::unique_ptr<TPacket> reused = row.cls->Create();
      // Filled with another seed first, so any field that LoadFromStream fails to overwrite would
      // differ from the original.
      Fill(*reused, 5, false);
      reused->LoadFromStream(from, context ? &readContext : nullptr);
      EXPECT_TRUE(reused->IsEqual(*original)) << ::testing::PrintToString(Diffs(*reused, *original));
      // Both reads together consume exactly the bytes that were written.
      EXPECT_EQ(stored.GetPosition(), size);

      // Clear must return the message to a new message's state, both by equality and byte for
      // byte.
      original->Clear();
      EXPECT_TRUE(original->IsEqual(*fresh));
      EXPECT_EQ(Saved(*original), Saved(*fresh));
    }
  }
}

// A writer of an earlier version wrote only the first fields: the others keep a new message's
// defaults (OverrideLogLevel and LoggingLevel -1 among them).
TEST_F(BuildPackets, OlderWriterLeavesLaterFieldsAtTheirDefaults) {
  struct Case {
    TPacketClass cls;
    int32_t fields;
  };
  // Each count is how many leading fields the earlier writer stored, e.g. 32 of the command's 43.
  const Case cases[] = {{TBuildStatusPacket::StaticClass(), 5},
                        {TBuildCommandPacket::StaticClass(), 32},
                        {TMetaBuildPacket::StaticClass(), 19},
                        {TExecuteResultPacket::StaticClass(), 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls->Name);
    std::unique_ptr<TPacket> source = c.cls->Create();
    Fill(*source, 1, false);
    // Where field c.fields begins in the body.
    const std::string body = Body(*source);
    TPointerStream bodyStream(body.data(), static_cast<int64_t>(body.size()));
    int32_t left = c.fields;
    // Reading only the first c.fields fields into a throwaway message leaves the position where
    // the cut belongs.
    c.cls->Create()->ReadFieldsFromStream(bodyStream, left, nullptr);
    const auto cut = static_cast<size_t>(bodyStream.GetPosition());
    // The shorter message's header announces only c.fields fields and a size of 32 plus the cut.
    const std::string older = Header(c.cls, static_cast<uint32_t>(32 + cut), static_cast<uint32_t>(c.fields)) +
                              body.substr(0, cut);
    std::unique_ptr<TPacket> fresh = c.cls->Create();
    TPointerStream memory(older.data(), static_cast<int64_t>(older.size()));
    TNotInMemory plain(memory);
    for (TStream* s : {static_cast<TStream*>(&memory), static_cast<TStream*>(&plain)}) {
      s->SetPosition(0);
      std::unique_ptr<TPacket> read = c.cls->Create();
      read->LoadFromStream(*s);
      // On both stream kinds the reader stops at the end of the shorter message.
      EXPECT_EQ(s->GetPosition(), static_cast<int64_t>(older.size()));
      // The written fields match the source and the rest match a new message, so each Diffs call
      // reports exactly the other range.
      EXPECT_EQ(Diffs(*read, *source), Range(c.fields, c.cls->FieldCount()));
      EXPECT_EQ(Diffs(*read, *fresh), Range(0, c.fields));
    }
  }
  TBuildCommandPacket command;
  EXPECT_EQ(command.OverrideLogLevel, -1);
  TMetaBuildPacket record;
  EXPECT_EQ(record.LoggingLevel, -1);
}

// The compact fields carry 0 to 2^31 - 1; a negative one is refused before a byte is written,
// also where the build command is nested in a build record.
TEST_F(BuildPackets, CompactVersionBounds) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<TPacket>(int32_t)> make;
    size_t at;  // where the field sits in a new message's body
  };
  const Case cases[] = {
      {"command MaxWinVer_Minor",
       [](int32_t v) {
         auto p = std::make_unique<TBuildCommandPacket>();
         p->MaxWinVer_Minor = v;
         return std::unique_ptr<TPacket>(std::move(p));
       },
       56},
      {"command MinWinVer_Major",
       [](int32_t v) {
         auto p = std::make_unique<TBuildCommandPacket>();
         p->MinWinVer_Major = v;
         return std::unique_ptr<TPacket>(std::move(p));
       },
       53},
      {"status MaxWinVer_Major",
       [](int32_t v) {
         auto p = std::make_unique<TBuildStatusPacket>();
         p->MaxWinVer_Major = v;
         return std::unique_ptr<TPacket>(std::move(p));
       },
       51},
      {"record's command MaxWinVer_Major",
       [](int32_t v) {
         auto p = std::make_unique<TMetaBuildPacket>();
         p->Command.MaxWinVer_Major = v;
         return std::unique_ptr<TPacket>(std::move(p));
       },
       86 + 32 + 55},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The encoding traces through these bytes: 127 is the single byte 0xFE (2 × 127), and 128 is
    // the four little-endian bytes 01 01 00 00, which is 257 (2 × 128 + 1).
    EXPECT_EQ(Body(*c.make(127)).substr(c.at, 1), "\xFE");
    const std::string body128 = Body(*c.make(128));
    EXPECT_EQ(body128.substr(c.at, 4), std::string("\x01\x01\x00\x00", 4));
    // The default 0 takes one byte, so 128 adds three bytes; 0x7FFFFFFF still fits in four bytes,
    // since 2 × 0x7FFFFFFF + 1 is 0xFFFFFFFF.
    EXPECT_EQ(body128.size(), Body(*c.make(0)).size() + 3);
    EXPECT_EQ(Body(*c.make(0x7FFFFFFF)).size(), body128.size());

    // Both with and without a context, SaveToStream throws before it writes anything: the stream
    // still holds only "prefix" and the context has recorded no class.
    for (int32_t bad : {-1, INT32_MIN}) {
      std::unique_ptr<TPacket> p = c.make(bad);
      for (bool context : {false, true}) {
        TMemoryStream s;
        s.WriteBuffer("prefix", 6);
        TStreamingContext ctx;
        EXPECT_THAT([&] { p->SaveToStream(s, context ? &ctx : nullptr); },
                    ThrowsMessage<EAssertionFailed>(StartsWith("Assertion failure (")));
        EXPECT_EQ(Bytes(s), "prefix") << "nothing written";
        EXPECT_TRUE(ctx.ClassMap.empty());
      }
    }
  }
}

// A set stored with another size: the missing high bytes are 0, a surplus is skipped.
TEST_F(BuildPackets, SetsStoredWithAnotherSize) {
  struct Case {
    TPacketClass cls;
    size_t at;  // the size byte in a new message's body
    const char* field;
  };
  const Case cases[] = {{TBuildStatusPacket::StaticClass(), 46, "Flags"},
                        {TMetaBuildPacket::StaticClass(), 19, "BuildFlags"},
                        {TBuildCommandPacket::StaticClass(), 16, "Flags"}};
  struct Stored {
    std::string bytes;
    std::string expected;
  };
  // A size of 2 with AB CD reads as AB CD 00 00; a size of 6 keeps 01 to 04 and skips 05 06; a
  // size of 0 gives all zeros.
  const Stored stored[] = {{std::string("\x02\xAB\xCD", 3), std::string("\xAB\xCD\0\0", 4)},
                           {std::string("\x06\x01\x02\x03\x04\x05\x06", 7), "\x01\x02\x03\x04"},
                           {std::string("\x00", 1), std::string(4, '\0')}};
  for (const Case& c : cases) {
    const int32_t field = c.cls->IndexOfField(c.field);
    for (const Stored& s : stored) {
      SCOPED_TRACE(std::string(c.cls->Name) + " size " + std::to_string(s.bytes[0]));
      std::string body = Body(*c.cls->Create());
      // A new set takes 5 bytes, the size byte 4 and four bytes, so the replacement shifts every
      // later field by -2, +2 or -4 bytes.
      body.replace(c.at, 5, s.bytes);
      // The last field's last byte set, so that a misplaced read shows.
      body.back() = '\x01';
      const std::string bytes =
          Header(c.cls, static_cast<uint32_t>(32 + body.size()), static_cast<uint32_t>(c.cls->FieldCount())) + body;
      TPointerStream memory(bytes.data(), static_cast<int64_t>(bytes.size()));
      TNotInMemory plain(memory);
      for (TStream* from : {static_cast<TStream*>(&memory), static_cast<TStream*>(&plain)}) {
        from->SetPosition(0);
        // The last field must still read its byte; for InjectBase that byte is the top byte of a
        // little-endian 8-byte value, giving 1 << 56.
        std::unique_ptr<TPacket> read = TPacket::CreateFromStream(*from);
        std::string flags;
        if (auto* st = dynamic_cast<TBuildStatusPacket*>(read.get())) {
          flags = Raw(st->Flags);
          EXPECT_TRUE(st->Only64bitHelpers);
        } else if (auto* m = dynamic_cast<TMetaBuildPacket*>(read.get())) {
          flags = Raw(m->BuildFlags);
          EXPECT_TRUE(m->IsSuccess);
        } else if (auto* cmd = dynamic_cast<TBuildCommandPacket*>(read.get())) {
          flags = Raw(cmd->Flags);
          EXPECT_EQ(cmd->InjectBase, 1LL << 56);
        }
        EXPECT_EQ(flags, s.expected);
        // The last field always differs from a new message, and the set field differs too unless
        // the stored set came out all zeros.
        std::vector<int32_t> expected{read->FieldCount() - 1};
        if (s.expected != std::string(4, '\0')) expected.insert(expected.begin(), field);
        EXPECT_EQ(Diffs(*read, *c.cls->Create()), expected);
      }
    }
  }
}

std::unique_ptr<TBuildCommandProjectPacket> Project(const std::string& name) {
  auto p = std::make_unique<TBuildCommandProjectPacket>();
  p->Name = name;
  return p;
}

// Every bit, line, item and byte counts, in order.
TEST_F(BuildPackets, EqualityReportsTheFieldThatDiffers) {
  struct Case {
    const char* name;
    std::function<void(TPacket&, bool)> change;  // the second message gets the other variant
    TPacketClass cls;
    int32_t field;
  };
  // Each case changes only one field: lists compare in order, strings compare case by case, and a
  // change inside the nested command is reported as the record's field 23.
  const Case cases[] = {
      {"BuildFlags bit 31",
       [](TPacket& p, bool second) {
         if (second) static_cast<TMetaBuildPacket&>(p).BuildFlags.Include(31);
       },
       TMetaBuildPacket::StaticClass(), 4},
      {"status Flags bit 0",
       [](TPacket& p, bool second) {
         if (second) static_cast<TBuildStatusPacket&>(p).Flags.Include(0);
       },
       TBuildStatusPacket::StaticClass(), 13},
      {"ActiveProjects order",
       [](TPacket& p, bool second) {
         auto& c = static_cast<TBuildCommandPacket&>(p);
         c.ActiveProjects.Add(Project(second ? "b" : "a"));
         c.ActiveProjects.Add(Project(second ? "a" : "b"));
       },
       TBuildCommandPacket::StaticClass(), 25},
      {"HelperIDs order",
       [](TPacket& p, bool second) {
         auto& s = static_cast<TBuildStatusPacket&>(p);
         s.HelperIDs.Add(second ? "h2" : "h1");
         s.HelperIDs.Add(second ? "h1" : "h2");
       },
       TBuildStatusPacket::StaticClass(), 6},
      {"HelperIDs case",
       [](TPacket& p, bool second) { static_cast<TBuildStatusPacket&>(p).HelperIDs.Add(second ? "H1" : "h1"); },
       TBuildStatusPacket::StaticClass(), 6},
      {"FileInfo last byte",
       [](TPacket& p, bool second) {
         if (second) static_cast<TExecuteIncrementalFilePacket&>(p).FileInfo.Bytes[51] = 1;
       },
       TExecuteIncrementalFilePacket::StaticClass(), 2},
      {"nested command",
       [](TPacket& p, bool second) {
         if (second) static_cast<TMetaBuildPacket&>(p).Command.OverrideLogLevel = 0;
       },
       TMetaBuildPacket::StaticClass(), 23},
      {"Timestamp high bit",
       [](TPacket& p, bool second) {
         if (second) static_cast<TParentProcessIDPacket&>(p).Timestamp = INT64_MIN;
       },
       TParentProcessIDPacket::StaticClass(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TPacket> a = c.cls->Create(), b = c.cls->Create();
    c.change(*a, false);
    c.change(*b, true);
    EXPECT_FALSE(a->IsEqual(*b));
    EXPECT_FALSE(b->IsEqual(*a));
    // Exactly one index is reported, and Assign then makes the pair equal again.
    EXPECT_EQ(Diffs(*a, *b), std::vector<int32_t>{c.field});
    b->Assign(*a);
    EXPECT_TRUE(b->IsEqual(*a));
  }
  TExecuteIncrementalFilePacket f;
  FillOther(f, 3);
  // Clear zeroes all 52 bytes of the raw record.
  f.Clear();
  EXPECT_EQ(Raw(f.FileInfo), std::string(52, '\0'));
}

TEST_F(BuildPackets, RecordOwnsItsCommandAttachmentsAndBuffers) {
  TMetaBuildPacket record;
  Fill(record, 1, false);
  record.LoggingLevel = 2;
  record.Command.OverrideLogLevel = 5;
  ASSERT_EQ(record.Attachments.GetCount(), 2);

  // The clone gets its own Command member, its own attachment items and a copy of the buffer's
  // bytes.
  std::unique_ptr<TPacket> clone = record.Clone();
  auto& copy = static_cast<TMetaBuildPacket&>(*clone);
  EXPECT_TRUE(copy.IsEqual(record));
  EXPECT_TRUE(copy.Command.IsEqual(record.Command));
  EXPECT_NE(&copy.Command, &record.Command);
  EXPECT_NE(copy.Attachments.GetItem(0), record.Attachments.GetItem(0));
  EXPECT_EQ(Bytes(copy.BuildLog), Bytes(record.BuildLog));
  // Field 23 hands out a pointer to the record's Command member itself.
  EXPECT_TRUE(std::holds_alternative<TPacket*>(record.GetFieldAsObject(23)));
  EXPECT_EQ(std::get<TPacket*>(record.GetFieldAsObject(23)), &record.Command);

  TMetaBuildPacket assigned;
  assigned.AssignFrom(record);
  EXPECT_TRUE(assigned.IsEqual(record));
  TBuildCommandPacket command;
  command.AssignFrom(record.Command);
  EXPECT_TRUE(command.IsEqual(record.Command));

  // Clear destroys the two attachments that Fill added, so the live count drops by two.
  const int attachments = TMetaBuildAttachmentPacket::StaticClass()->InstanceCount();
  record.Clear();
  EXPECT_EQ(record.LoggingLevel, -1);
  EXPECT_EQ(record.Command.OverrideLogLevel, -1);
  EXPECT_TRUE(record.Attachments.IsEmpty());
  EXPECT_EQ(TMetaBuildAttachmentPacket::StaticClass()->InstanceCount(), attachments - 2);
  EXPECT_TRUE(record.IsEqual(TMetaBuildPacket()));
  // Clearing the original leaves the clone as it was.
  EXPECT_EQ(copy.Attachments.GetCount(), 2) << "the copy keeps its own";
  EXPECT_EQ(copy.LoggingLevel, 2);

  TBuildStatusPacket status;
  Fill(status, 1, false);
  TBuildStatusPacket status2;
  status2.AssignFrom(status);
  EXPECT_TRUE(status2.IsEqual(status));
  // AssignFrom copies list items as new objects rather than sharing them.
  EXPECT_NE(status2.ParentProcessIDs.GetItem(0), status.ParentProcessIDs.GetItem(0));
}

// A nested command must be a build command: a stored message of another class is refused.
TEST_F(BuildPackets, NestedCommandOfAnotherClassIsRefused) {
  std::string bytes = Saved(TMetaBuildPacket());
  // The nested command's GUID sits 16 bytes into its header, after the version, size, field count
  // and zero words; that header starts at body offset 86, after the message's own 32-byte header.
  const size_t guidAt = 32 + 86 + 16;
  ASSERT_EQ(bytes.substr(guidAt, 16), Raw(TBuildCommandPacket::StaticClass()->GUID));
  bytes.replace(guidAt, 16, Raw(TBuildStatusPacket::StaticClass()->GUID));
  TPointerStream memory(bytes.data(), static_cast<int64_t>(bytes.size()));
  TNotInMemory plain(memory);
  for (TStream* from : {static_cast<TStream*>(&memory), static_cast<TStream*>(&plain)}) {
    from->SetPosition(0);
    TMetaBuildPacket read;
    // On both stream kinds the load fails and the message names both the class found and the class
    // expected.
    EXPECT_THAT([&] { read.LoadFromStream(*from); },
                ThrowsMessage<Exception>(HasSubstr("Incompatible packet class: {14F0DF70-FB6B-4D71-90B9-5048EB7CCAC2} "
                                                   "({26B22475-8588-4603-BBCE-844F30AEDD55}, TBuildCommandPacket "
                                                   "expected)")));
  }
}

TEST_F(BuildPackets, FieldConversions) {
  // Matches the exception message exactly.
  const auto Fails = [](const std::string& text) { return ThrowsMessage<Exception>(StrEq(text)); };
  TBuildCommandPacket command;
  TMetaBuildPacket record;
  TBuildStatusPacket status;
  TParentProcessIDPacket parent;
  TExecuteResultPacket result;
  TExecuteIncrementalFilePacket file;
  std::string s;

  // OverrideLogLevel: a signed byte.
  EXPECT_EQ(command.GetFieldAsInteger(32), -1);
  command.GetFieldAsString(32, s);
  EXPECT_EQ(s, "-1");
  EXPECT_EQ(command.GetFieldAsText(32, s), ftkSingleLine);
  EXPECT_EQ(s, "-1");
  struct ByteCase {
    std::function<void()> set;
    int expected;
  };
  // Values wrap into a signed byte: 200 gives -56 (200 - 256), "383" gives 127 (383 - 256), and
  // the empty text gives 0. Doubles round halves to the even neighbour, so 2.5 gives 2 and -3.5
  // gives -4.
  const ByteCase bytes[] = {{[&] { command.SetFieldAsInteger(32, 200); }, -56},
                            {[&] { command.SetFieldAsString(32, ""); }, 0},
                            {[&] { command.SetFieldAsString(32, "383"); }, 127},
                            {[&] { command.SetFieldAsDouble(32, 2.5); }, 2},
                            {[&] { command.SetFieldAsDouble(32, -3.5); }, -4}};
  for (const ByteCase& c : bytes) {
    c.set();
    EXPECT_EQ(command.GetFieldAsInteger(32), c.expected);
  }
  // Field 41, UseMSBuild, is a boolean whose text is "False" by default.
  EXPECT_EQ(command.GetFieldAsText(41, s), ftkSingleLine);
  EXPECT_EQ(s, "False");

  // Started: "True" in any case, anything else False.
  for (const auto& [text, expected] : std::vector<std::pair<std::string, bool>>{
           {"tRuE", true}, {"True", true}, {"", false}, {"yes", false}, {"1", false}, {"True ", false}}) {
    status.Started = !expected;
    status.SetFieldAsString(3, text);
    EXPECT_EQ(status.Started, expected) << text;
  }
  status.GetFieldAsString(3, s);
  EXPECT_EQ(s, "False");
  status.DonePercent = 250;
  // Unlike OverrideLogLevel, DonePercent keeps 250 without wrapping.
  EXPECT_EQ(status.GetFieldAsInteger(4), 250);

  // Int64: the integer accessors take and give 32 bits, the text and double the whole value.
  parent.SetFieldAsString(1, "-5");
  EXPECT_EQ(parent.Timestamp, -5);
  parent.SetFieldAsInteger(1, INT32_MIN);
  EXPECT_EQ(parent.Timestamp, static_cast<int64_t>(INT32_MIN));
  parent.Timestamp = (1LL << 53) + 2;
  // 2^53 + 2 is exactly representable as a double, so the double accessor returns the full value.
  EXPECT_EQ(parent.GetFieldAsDouble(1), 9007199254740994.0);
  result.KernelTime = (1LL << 32) + 7;
  // The integer accessor returns only the low 32 bits, so 2^32 + 7 gives 7, while the text form
  // gives the whole value.
  EXPECT_EQ(result.GetFieldAsInteger(1), 7);
  result.GetFieldAsString(1, s);
  EXPECT_EQ(s, "4294967303");
  result.ExitCode = 3;
  EXPECT_THAT([&] { result.SetFieldAsString(0, "abc"); },
              ThrowsMessage<EConvertError>(StrEq("'abc' is not a valid integer value")));
  // A failed conversion leaves the field unchanged.
  EXPECT_EQ(result.ExitCode, 3);

  // Duration and StartTime: date-time values.
  record.SetFieldAsDouble(10, 0.5);
  EXPECT_EQ(record.Duration, 0.5);
  // A date-time has no integer form; field 19, LoggingLevel, still reads its default of -1.
  EXPECT_THAT([&] { record.GetFieldAsInteger(10); }, Fails("Cannot get field as integer: TMetaBuildPacket.Duration"));
  EXPECT_THAT([&] { record.SetFieldAsString(9, ""); }, ThrowsMessage<EConvertError>(HasSubstr("is not a valid")));
  EXPECT_EQ(record.GetFieldAsInteger(19), -1);

  // Identifiers, sets, raw records and members have no text or number form.
  EXPECT_THAT([&] { record.GetFieldAsString(0, s); }, Fails("Cannot get field as string: TMetaBuildPacket.ID"));
  EXPECT_THAT([&] { record.GetFieldAsString(4, s); }, Fails("Cannot get field as string: TMetaBuildPacket.BuildFlags"));
  EXPECT_THAT([&] { record.SetFieldAsInteger(4, 1); }, Fails("Cannot set field as integer: TMetaBuildPacket.BuildFlags"));
  EXPECT_THAT([&] { record.GetFieldAsString(23, s); }, Fails("Cannot get field as string: TMetaBuildPacket.Command"));
  EXPECT_THAT([&] { command.GetFieldAsString(1, s); }, Fails("Cannot get field as string: TBuildCommandPacket.Flags"));
  EXPECT_THAT([&] { command.GetFieldAsString(25, s); },
              Fails("Cannot get field as string: TBuildCommandPacket.ActiveProjects"));
  EXPECT_THAT([&] { status.GetFieldAsInteger(0); }, Fails("Cannot get field as integer: TBuildStatusPacket.BuildID"));
  EXPECT_THAT([&] { status.GetFieldAsInteger(6); }, Fails("Cannot get field as integer: TBuildStatusPacket.HelperIDs"));
  EXPECT_THAT([&] { file.GetFieldAsString(2, s); },
              Fails("Cannot get field as string: TExecuteIncrementalFilePacket.FileInfo"));
  // GetFieldAsText answers ftkNone for a raw record or a set rather than throwing.
  EXPECT_EQ(file.GetFieldAsText(2, s), ftkNone);
  EXPECT_EQ(status.GetFieldAsText(13, s), ftkNone);
  // Assign between unrelated classes throws an invalid typecast.
  EXPECT_THAT([&] { command.Assign(status); }, ThrowsMessage<EInvalidCast>(StrEq("Invalid class typecast")));
}

TEST_F(BuildPackets, DumpOfACommand) {
  TBuildCommandPacket command;
  command.BuildID = GuidOf(0);
  command.Flags.Include(5);
  command.SelectedSources.Add("a.cpp");
  command.SelectedSources.Add("b.cpp");
  command.LocalAppDataDir = u"C:\\Users\\x";
  TStringListEx lines;
  command.DumpToStrings(lines);
  std::vector<std::string> dump;
  for (int i = 0; i < lines.Count(); ++i) dump.push_back(lines[i]);
  ASSERT_GE(dump.size(), 12u);
  EXPECT_EQ(dump[0], "(TBuildCommandPacket)");
  EXPECT_EQ(dump[1], "  BuildID = {10203040-5060-7080-9091-929394959697}");
  EXPECT_EQ(dump[2], "  Flags = (?)");
  EXPECT_EQ(dump[8], "  LocalAppDataDir = 'C:\\Users\\x'");
  EXPECT_EQ(dump[9], "  SelectedSources = ");
  EXPECT_EQ(dump[10], "    a.cpp");
  EXPECT_EQ(dump[11], "    b.cpp");
  EXPECT_THAT(dump, ::testing::Contains("  OverrideLogLevel = -1"));
  EXPECT_THAT(dump, ::testing::Contains("  InjectBase = 0"));
}

}  // namespace
