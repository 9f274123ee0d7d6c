// The virtual environment messages: every class through the table test; handle fields in every
// read path and their duplication; the optional forwarding context; the reservation map; the
// context's one default; the file cache buffers; the request-kind names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "../cm/core/PacketTableTest.h"
#include "VEPackets.h"

using namespace packet_table;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {


// Every field gets a non-default value; `RemoveSysWow64FromPath` is set false because its default
// is true.
void FillContext(TVEContextPacket& c) {
  c.ComputerName = "BUILD01";
  c.WindowsDir = "C:\\Windows";
  c.SystemDir = "C:\\Windows\\system32";
  c.SystemWindowsDir = "C:\\Windows";
  c.TempDir = "C:\\Temp";
  c.UserName = "builder";
  c.UserSecurityID = "S-1-5-21-1-2-3-1001";
  // An explicit length of 24 keeps both zero terminators of the environment block.
  c.Env = std::string("PATH=C:\\bin\0TMP=C:\\Temp\0", 24);
  c.InternetCacheDir = "C:\\Cache";
  c.CookiesDir = "C:\\Cookies";
  c.HistoryDir = "C:\\History";
  c.Win32MajorVersion = 10;
  // A negative minor version checks the sign of the second 32-bit integer.
  c.Win32MinorVersion = -1;
  c.SystemDllMasks.Add("kernel32.dll");
  c.SystemDllMasks.Add("*.sys");
  c.DriveMap = 0x0C;
  c.DriveTypes = "33";
  c.RemoveSysWow64FromPath = false;
  c.VEAlloc_MaxSpace = 1 << 30;
  c.VLTempDir = "C:\\Temp\\VL";
}
void FillReserve(TVEReservePacket& r) {
  r.FreeTrigger = static_cast<TVEFreeTrigger>(2);
  r.Path = "*\\cl.exe";
  // One key above 32 bits with a negative value, and one negative key with a value above 16 bits,
  // cover both halves of a map record.
  r.Map.Add(0x7FFF00001000, -5);
  r.Map.Add(-2, 70000);
  r.PathContainsWildcards = true;
  r.Redundant = true;
  r.BasedOnPath = "c1xx.dll";
}
void FillPatch(TVEPatchPacket& p) {
  p.Position = 0x400;
  p.Size = 3;
  p.Content = std::string("\0\x01\x02", 3);
}
void FillPatchFile(TVEPatchFilePacket& f) {
  f.Path = "C:\\bin\\cl.exe";
  for (int i = 0; i < 3; ++i) {
    auto p = std::make_unique<TVEPatchPacket>();
    p->Position = 16 * i;
    // Each patch gets a one-byte content and a position of 16*i, so both order and contents can be
    // checked after a round trip.
    p->Content = std::string(1, static_cast<char>('a' + i));
    f.Patches.Add(std::move(p));
  }
}
void FillSession(TVESessionPacket& s) {
  FillContext(s.Context);
  s.LogOnly = true;
  s.InstanceIndex = 2;
  s.SessionProcessID = 4242;
  s.VECacheDir = "C:\\VE";
  s.FileCacheDir = "C:\\VE\\files";
  s.ModuleCacheDir = "C:\\VE\\modules";
  s.ReclaimLockHandle.Value = 0x1A4;
  s.CreateProcessMutex.Value = 0x1A8;
  s.StreamGroupID = kGuidA;
  s.CacheStreamGroupID = kGuidB;
  // 0xFFFFFFF0 has the top bit set, which tests that the accessors treat the handle as unsigned;
  // `HandleSizesInEveryReadPath` expects "4294967280".
  s.ExampleFileHandle.Value = 0xFFFFFFF0;
  s.SessionUserSID = "S-1-5-18";
  // A wide user name with characters outside the Western code pages.
  s.SessionUserNameEx2 = u"\u65E5\u672C\\builder";
  s.SystemVolumeSerialNumber = 0xDEADBEEF;
  s.AllowInjectionIntoMSPDBSRV = true;
}
void FillHandle(TVEHandlePacket& h) {
  h.Handle.Value = 0x1A4;
  h.Token = 7;
  // A stream ID above 32 bits checks the 64-bit field.
  h.StreamID = 0x123456789AB;
}
void FillForwarder(TPdbForwarderContextPacket& c) {
  auto f = std::make_unique<TPdbForwarderFileContextPacket>();
  f->Filename = "vc.pdb";
  f->FileRevision = 4;
  c.Files.Add(std::move(f));
  c.ActionStreamID = kGuidB;
  c.StringBindingPrefix = "ncalrpc:";
}
void FillProcess(TVEProcessPacket& p) {
  p.JobID = 17;
  p.ProcessArrayHandle.Value = 0x200;
  p.TerminateEventHandle.Value = 0x204;
  auto file = std::make_unique<TVEPatchFilePacket>();
  FillPatchFile(*file);
  p.PatchFiles.Add(std::move(file));
  auto reserve = std::make_unique<TVEReservePacket>();
  FillReserve(*reserve);
  p.ReserveList.Add(std::move(reserve));
  // A second, default reserve item follows the filled one, so an empty item inside the list is
  // also round-tripped.
  p.ReserveList.Add(std::make_unique<TVEReservePacket>());
  p.CompilerHeapAddress = 0x80000000;
  p.CmdLine = "cl.exe /c a.cpp";
  p.CurrentDir = "C:\\src";
  p.SavedPathVariable = "C:\\bin";
  p.AppName = "C:\\bin\\cl.exe";
  p.SkipReserve = true;
  p.ProcessIndex = 3;
  auto h = std::make_unique<TVEHandlePacket>();
  FillHandle(*h);
  p.FileHandles.Add(std::move(h));
  p.DivideSleepTime = 10;
  // Signed fields get negative values to check their sign handling.
  p.ParentLogID_Obsolete = -1;
  p.WaitForSyncOnSleep = true;
  p.ParentCurDirHandle = -2;
  p.IsDebugged = true;
  p.SyncServerID = kGuidA;
  p.PatchClExeConfig = true;
  p.CompleteExitProcess = true;
  // `EnsurePdbForwarderContext` creates the optional member and returns it, so the process message
  // is saved with the context present.
  FillForwarder(p.EnsurePdbForwarderContext());
  p.PossibleInputSharedHeapGUID = kGuidB;
}
// Uses the same top-bit value as `ExampleFileHandle`.
void FillPreload(TVEPreloadPacket& p) { p.ProcessHandleInSession = 0xFFFFFFF0; }
void FillFileCache(TVEFileCachePacket& c) {
  SetBytes(c.FileTableStream, "abc");
  // A 70000-byte buffer is longer than any 16-bit length can describe, next to a three-byte one.
  SetBytes(c.StorageTableStream, std::string(70000, '\x5A'));
}
void FillFileInfo(TVEFileInfoPacket& f) {
  f.Size = -1;
  // A 64-bit time with high bits set; `Size` and `LastWriteTime` are -1.
  f.CreationTime = 0x01D0000000000000;
  f.LastWriteTime = -1;
  f.IsDir = true;
  f.Name = "Long Name.txt";
  f.ShortName = "LONGNA~1.TXT";
  f.IsSystem = true;
  f.IsReadOnly = true;
}
void FillDirInfo(TVEDirInfoPacket& d) {
  d.DirIndex = 12;
  d.DirVersion = 3;
  d.DirExists = true;
  d.UseKnownVersion = true;
  d.ShortName = "PROGRA~1";
  d.LongName = "Program Files";
  // The names are added out of alphabetical order, so a reader that sorted the entries would fail
  // the comparison.
  for (const char* name : {"b.txt", "a.txt"}) {
    auto f = std::make_unique<TVEFileInfoPacket>();
    f->Name = name;
    d.Files.Add(std::move(f));
  }
  d.DirCaseSensitive = true;
}

// Clear keeps a present forwarding context, emptied.
std::unique_ptr<TPacket> ProcessWithEmptyForwarder() {
  // The row's third maker gives a process message whose forwarding context is present but empty,
  // the state that `Clear` leaves a present member in.
  auto p = std::make_unique<TVEProcessPacket>();
  p->EnsurePdbForwarderContext();
  return p;
}

// The size byte 4 followed by the value in little-endian, the form writers use for handles.
std::string Handle4(uint32_t v) { return "\x04" + Le(v); }

// A new context's body: eleven strings, two integers, the masks, ..., RemoveSysWow64FromPath True.
std::string NewContextBody() { return Zeros(11 + 8 + 1 + 4 + 1) + "\x01" + Zeros(4 + 1); }

class VEPackets : public ::testing::Test {
 protected:
  // The forwarding packets are registered first because `TVEProcessPacket` nests a
  // `TPdbForwarderContextPacket`.
  static void SetUpTestSuite() {
    PacketsInitialize();
    RegisterPdbForwarderPackets();
    RegisterVEPackets();
  }
};

TEST_F(VEPackets, EveryClassFollowsItsTable) {
  constexpr TPacketFieldType S = pftString, I = pftInteger, B = pftBoolean, O = pftOther, M = pftObject;
  // A new context's body is built once and used twice: for the context row, and nested after its
  // own header inside the session row.
  const std::string context = NewContextBody();
  CheckClassRows({
      {TVEContextPacket::StaticClass(), "{8B924D93-EF4A-42C5-8366-791AE71BCE4F}",
       {{"ComputerName", S}, {"WindowsDir", S}, {"SystemDir", S}, {"SystemWindowsDir", S}, {"TempDir", S},
        {"UserName", S}, {"UserSecurityID", S}, {"Env", S}, {"InternetCacheDir", S}, {"CookiesDir", S},
        {"HistoryDir", S}, {"Win32MajorVersion", I}, {"Win32MinorVersion", I}, {"SystemDllMasks", M},
        {"DriveMap", I}, {"DriveTypes", S}, {"RemoveSysWow64FromPath", B}, {"VEAlloc_MaxSpace", I},
        {"VLTempDir", S}},
       context, &Make<TVEContextPacket, FillContext>},
      {TVEReservePacket::StaticClass(), "{5742BCF1-EE3A-4DE6-9062-575F7EE42491}",
       {{"FreeTrigger", O}, {"Path", S}, {"Map", M}, {"PathContainsWildcards", B}, {"Redundant", B},
        {"PathContainsFilenameOnly", B}, {"BasedOnPath", S}},
       std::string("\x01", 1) + Zeros(7), &Make<TVEReservePacket, FillReserve>},
      {TVEPatchPacket::StaticClass(), "{B4C7C307-B52E-4C99-8502-C32F78B8F3E6}",
       {{"Position", I}, {"Size", I}, {"Content", S}}, Zeros(9), &Make<TVEPatchPacket, FillPatch>},
      {TVEPatchFilePacket::StaticClass(), "{8E48896C-8499-4917-9598-E22599EF7D4C}", {{"Path", S}, {"Patches", M}},
       Zeros(5), &Make<TVEPatchFilePacket, FillPatchFile>},
      // The context nests as a whole message; handles are sized 4.
      {TVESessionPacket::StaticClass(), "{961A0591-8237-4810-9412-0CA5FC870BAF}",
       {{"Context", M}, {"LogOnly", B}, {"InstanceIndex", I}, {"SessionProcessID", I}, {"VECacheDir", S},
        {"FileCacheDir", S}, {"ModuleCacheDir", S}, {"ReclaimLockHandle", I}, {"CreateProcessMutex", I},
        {"StreamGroupID", O}, {"CacheStreamGroupID", O}, {"ExampleFileHandle", I}, {"SessionUserSID", S},
        {"SessionUserNameEx2", S}, {"SystemVolumeSerialNumber", I}, {"AllowInjectionIntoMSPDBSRV", B}},
       Header(TVEContextPacket::StaticClass(), context.size()) + context + Zeros(1 + 8 + 3) + Handle4(0) +
           Handle4(0) + Zeros(32) + Handle4(0) + Zeros(1 + 1 + 4 + 1),
       &Make<TVESessionPacket, FillSession>},
      {TVEHandlePacket::StaticClass(), "{7F66A6AB-FD02-4EBC-939C-4E7D27739E76}",
       {{"Handle", I}, {"Token", I}, {"StreamID", I}}, Handle4(0) + Zeros(12), &Make<TVEHandlePacket, FillHandle>},
      {TVEProcessPacket::StaticClass(), "{0D82F548-CC66-4CFC-939B-6901623811CF}",
       {{"JobID", I}, {"ProcessArrayHandle", I}, {"TerminateEventHandle", I}, {"PatchFiles", M},
        {"ReserveList", M}, {"CompilerHeapAddress", I}, {"CmdLine", S}, {"CurrentDir", S},
        {"SavedPathVariable", S}, {"AppName", S}, {"SkipReserve", B}, {"ProcessIndex", I}, {"FileHandles", M},
        {"DivideSleepTime", I}, {"ParentLogID_Obsolete", I}, {"WaitForSyncOnSleep", B},
        {"ParentCurDirHandle", I}, {"IsDebugged", B}, {"SyncServerID", O}, {"PatchClExeConfig", B},
        {"CompleteExitProcess", B}, {"PdbForwarderContext", M}, {"PossibleInputSharedHeapGUID", O}},
       Zeros(4) + Handle4(0) + Handle4(0) + Zeros(8 + 4 + 4 + 1 + 4 + 4 + 4 + 4 + 1 + 8 + 1 + 16 + 2) +
           Zeros(1) + Zeros(16),
       &Make<TVEProcessPacket, FillProcess>, &ProcessWithEmptyForwarder},
      {TVEPreloadPacket::StaticClass(), "{72C7B217-E4B9-4618-B2D5-2174D857DC6F}",
       {{"ProcessHandleInSession", I}}, Zeros(4), &Make<TVEPreloadPacket, FillPreload>},
      {TVEFileCachePacket::StaticClass(), "{9E10CEF5-C011-4F5B-9132-11E95A0408F2}",
       {{"FileTableStream", M}, {"StorageTableStream", M}}, Zeros(8), &Make<TVEFileCachePacket, FillFileCache>},
      {TVEFileInfoPacket::StaticClass(), "{57B0FB32-D8EC-40FF-B0E1-A51D7C0005B7}",
       {{"Size", I}, {"CreationTime", I}, {"LastWriteTime", I}, {"IsDir", B}, {"Name", S}, {"ShortName", S},
        {"IsSystem", B}, {"IsReadOnly", B}},
       Zeros(25), &Make<TVEFileInfoPacket, FillFileInfo>},
      {TVEDirInfoPacket::StaticClass(), "{7881AE0D-3551-48C6-8529-E11DD3A6FB03}",
       {{"DirIndex", I}, {"DirVersion", I}, {"DirExists", B}, {"UseKnownVersion", B}, {"ShortName", S},
        {"LongName", S}, {"Files", M}, {"DirCaseSensitive", B}},
       Zeros(17), &Make<TVEDirInfoPacket, FillDirInfo>},
  });
  // The typed lists are checked apart from the rows, each against the class of its items.
  EXPECT_EQ(TVEReservePacketList().ItemClass(), TVEReservePacket::StaticClass());
  EXPECT_EQ(TVEPatchPacketList().ItemClass(), TVEPatchPacket::StaticClass());
  EXPECT_EQ(TVEPatchFilePacketList().ItemClass(), TVEPatchFilePacket::StaticClass());
  EXPECT_EQ(TVEHandlePacketList().ItemClass(), TVEHandlePacket::StaticClass());
  EXPECT_EQ(TVEFileInfoPacketList().ItemClass(), TVEFileInfoPacket::StaticClass());
  // The three communication messages answer TPacket's class data through their base.
  EXPECT_EQ(TVESessionPacket::StaticClass()->Base, TPacket::StaticClass());
}

TEST_F(VEPackets, RemoveSysWow64FromPathStartsAndClearsTrue) {
  TVEContextPacket c;
  std::string text;
  // Index 16 is `RemoveSysWow64FromPath`: eleven strings, two integers, the masks, `DriveMap` and
  // `DriveTypes` come before it.
  c.GetFieldAsText(16, text);
  EXPECT_EQ(text, "True");
  // Setting it through the integer accessor gives a value that differs from a new context in this
  // field only.
  c.SetFieldAsInteger(16, 0);
  EXPECT_FALSE(c.RemoveSysWow64FromPath);
  EXPECT_FALSE(c.IsEqual(TVEContextPacket())) << "differs in that field alone";
  // `Clear` returns the field to its true default instead of zeroing it.
  c.Clear();
  EXPECT_TRUE(c.RemoveSysWow64FromPath);

  // A writer that stopped before the field leaves it True in a new message.
  TVEContextPacket older;
  older.ComputerName = "OLD";
  std::string bytes = Saved(older);
  // Keeps the header, eleven count bytes plus "OLD"'s three characters, the two 4-byte integers,
  // the empty masks count, `DriveMap` and `DriveTypes`; everything from `RemoveSysWow64FromPath`
  // on is cut.
  bytes.resize(32 + 11 + older.ComputerName.size() + 8 + 1 + 4 + 1);
  bytes.replace(4, 4, Le(static_cast<uint32_t>(bytes.size())));
  // Sixteen fields written: indexes 0 to 15.
  bytes.replace(8, 4, Le<uint32_t>(16));
  for (TReadPath path : {TReadPath::Memory, TReadPath::NotInMemory}) {
    TVEContextPacket read;
    LoadThrough(path, bytes, read, nullptr);
    EXPECT_EQ(read.ComputerName, "OLD");
    EXPECT_TRUE(read.RemoveSysWow64FromPath);
  }

  // A new session already holds its context; the dump shows the nested fields.
  TVESessionPacket session;
  TStringListEx dump;
  session.DumpToStrings(dump);
  EXPECT_THAT(dump.GetText(), HasSubstr("RemoveSysWow64FromPath"));
  const std::string all = dump.GetText();
  const size_t at = all.find("RemoveSysWow64FromPath");
  // The search for "True" starts at the field's name, so the match must belong to this field or to
  // something after it.
  EXPECT_NE(all.find("True", at), std::string::npos) << all;
  session.Context.RemoveSysWow64FromPath = false;
  // `Clear` on the session reaches the nested context and restores its true default.
  session.Clear();
  EXPECT_TRUE(session.Context.RemoveSysWow64FromPath);
}

// 4 is what writers write; 8 comes from 64-bit writers (the high half skipped); anything else is
// refused as the damaged input it is, in every read path.
TEST_F(VEPackets, HandleSizesInEveryReadPath) {
  TVEHandlePacket h;
  FillHandle(h);
  struct Case {
    const char* name;
    std::string stored;  // the size byte and what follows it
    bool ok;
  };
  // Each case replaces the handle's size byte and value; an 8-byte form carries 0xFFFFFFFF in its
  // high half, which the reader must skip, so the result still equals `h`.
  const Case cases[] = {
      {"4", std::string("\x04\xA4\x01\x00\x00", 5), true},
      {"8", std::string("\x08\xA4\x01\x00\x00\xFF\xFF\xFF\xFF", 9), true},
      {"2", std::string("\x02\xA4\x01", 3), false},
      {"0", std::string("\x00", 1), false},
      {"16", std::string("\x10", 1) + std::string(16, '\x01'), false},
  };
  for (TReadPath path : kReadPaths) {
    TStreamingContext w;
    const std::string written = Saved(h, WithContext(path) ? &w : nullptr);
    // The offset of the size byte 4 and the value 0x1A4 is found in each path's bytes, because the
    // header length can differ between read paths.
    const size_t at = written.find(std::string("\x04\xA4\x01\x00\x00", 5));
    ASSERT_NE(at, std::string::npos);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(PathName(path)) + ", size " + c.name);
      std::string bytes = written;
      bytes.replace(at, 5, c.stored);
      // Only the paths without a streaming context have their total-size field at offset 4 patched
      // to the new length.
      if (!WithContext(path)) bytes.replace(4, 4, Le(static_cast<uint32_t>(bytes.size())));
      TStreamingContext r;
      TVEHandlePacket read;
      if (c.ok) {
        LoadThrough(path, bytes, read, WithContext(path) ? &r : nullptr);
        EXPECT_TRUE(read.IsEqual(h));
      } else {
        EXPECT_THAT([&] { LoadThrough(path, bytes, read, WithContext(path) ? &r : nullptr); },
                    ThrowsMessage<EReadError>(HasSubstr("Invalid handle size in stream: " + std::string(c.name))));
      }
    }
  }
  // Through the accessors a handle is an unsigned 32-bit integer.
  TVESessionPacket s;
  FillSession(s);
  std::string text;
  // Index 11 is `ExampleFileHandle`, 0xFFFFFFF0, which reads back as an unsigned value in both the
  // string and the double accessor.
  s.GetFieldAsString(11, text);
  EXPECT_EQ(text, "4294967280");
  EXPECT_EQ(s.GetFieldAsDouble(11), 4294967280.0);
}

TEST_F(VEPackets, OptionalForwardingContext) {
  TVEProcessPacket absent;
  // Presence byte 0, nothing else, before the last identifier.
  const std::string absentBytes = Saved(absent);
  // Seventeen bytes from the end: the presence byte, then the 16-byte
  // `PossibleInputSharedHeapGUID`.
  EXPECT_EQ(absentBytes.substr(absentBytes.size() - 17, 1), std::string(1, '\0'));
  std::string text;
  // Index 21 is `PdbForwarderContext`; when it is absent its text is "(null)" rather than an
  // error.
  EXPECT_EQ(absent.GetFieldAsText(21, text), ftkSingleLine);
  EXPECT_EQ(text, "(null)");
  const std::string uninitialized =
      "Attempt to access uninitialized member object: TVEProcessPacket.PdbForwarderContext";
  // Both the typed getter and the object accessor throw on an absent member instead of creating
  // it.
  EXPECT_THAT([&] { absent.GetPdbForwarderContext(); }, ThrowsMessage<Exception>(StrEq(uninitialized)));
  EXPECT_THAT([&] { absent.GetFieldAsObject(21); }, ThrowsMessage<Exception>(StrEq(uninitialized)));
  // An absent member matches null only.
  EXPECT_TRUE(absent.SamePdbForwarderContext(nullptr));
  absent.Clear();
  EXPECT_FALSE(absent.PdbForwarderContext.Present()) << "Clear keeps an absent member absent";

  // Set keeps a copy of its own.
  TPdbForwarderContextPacket mine;
  FillForwarder(mine);
  TVEProcessPacket p;
  p.SetPdbForwarderContext(&mine);
  // After the source is changed, the member still holds the old prefix, which shows it was copied.
  mine.StringBindingPrefix = "changed";
  EXPECT_EQ(p.GetPdbForwarderContext().StringBindingPrefix, "ncalrpc:");
  EXPECT_FALSE(p.SamePdbForwarderContext(&mine));
  EXPECT_FALSE(p.SamePdbForwarderContext(nullptr));
  EXPECT_FALSE(absent.SamePdbForwarderContext(&mine));
  EXPECT_FALSE(p.IsEqual(absent));
  const std::string presentBytes = Saved(p);
  // The bytes before the presence byte are the same in both messages, so the absent message's
  // offset finds the same byte here.
  EXPECT_EQ(presentBytes[absentBytes.size() - 17], '\x01');

  for (TReadPath path : kReadPaths) {
    SCOPED_TRACE(PathName(path));
    TStreamingContext w1, w2;
    const std::string present = Saved(p, WithContext(path) ? &w1 : nullptr);
    const std::string none = Saved(absent, WithContext(path) ? &w2 : nullptr);
    // The offset is taken from the absent form, since every byte before the presence byte has the
    // same length in both forms.
    const size_t at = none.size() - 17;
    // Any byte but 0 means present.
    std::string two = present;
    // A presence byte of 2 is still read as present, and the message that is read equals `p`.
    two[at] = '\x02';
    TStreamingContext r1, r2;
    TVEProcessPacket read;
    LoadThrough(path, two, read, WithContext(path) ? &r1 : nullptr);
    EXPECT_TRUE(read.IsEqual(p));
    // A stream without it frees the member.
    LoadThrough(path, none, read, WithContext(path) ? &r2 : nullptr);
    EXPECT_FALSE(read.PdbForwarderContext.Present());
    EXPECT_TRUE(read.IsEqual(absent));
  }

  // Clear keeps a present member and clears it; Free and Set(null) make it absent.
  p.Clear();
  ASSERT_TRUE(p.PdbForwarderContext.Present());
  // After `Clear` the member is still present and equals a new forwarding context.
  EXPECT_TRUE(p.GetPdbForwarderContext().IsEqual(TPdbForwarderContextPacket()));
  p.FreePdbForwarderContext();
  EXPECT_FALSE(p.PdbForwarderContext.Present());
  p.EnsurePdbForwarderContext();
  // `Set(nullptr)` frees the member that `Ensure` just created.
  p.SetPdbForwarderContext(nullptr);
  EXPECT_FALSE(p.PdbForwarderContext.Present());
}

// The map's list block: a compact count and the 16-byte records.
TEST_F(VEPackets, ReservationMapListBlock) {
  TVEReservePacket empty;
  // Offset 35 follows the 32-byte header, `FreeTrigger`'s size and value bytes, and the empty
  // `Path`'s count byte; an empty map has count byte 0.
  EXPECT_EQ(Saved(empty).substr(32 + 3, 1), std::string(1, '\0'));
  TVEReservePacket two;
  two.Map.Add(0x1122334455667788, -1);
  two.Map.Add(1, 2);
  // 33 bytes: the count byte and two 16-byte records.
  const std::string block = Saved(two).substr(32 + 3, 33);
  // The count byte 0x04 is twice the two records; each record is an 8-byte key, a 4-byte value and
  // 4 zero bytes.
  EXPECT_EQ(block, "\x04" + Le<int64_t>(0x1122334455667788) + Le<int32_t>(-1) + Zeros(4) + Le<int64_t>(1) +
                       Le<int32_t>(2) + Zeros(4));
  ExpectRoundTrips(two);
  ExpectRoundTrips(empty);

  // Equal keys with another value are another rule set.
  TVEReservePacket other;
  other.Map.Add(0x1122334455667788, -1);
  other.Map.Add(1, 3);
  // The comparison is checked in both directions, since either side could be the one that compares
  // only keys.
  EXPECT_FALSE(other.IsEqual(two));
  EXPECT_FALSE(two.IsEqual(other));
  other.Map.SetValues(1, 2);
  EXPECT_TRUE(other.IsEqual(two));

  // A count that promises more records than the stream holds, and one that cannot be a count.
  const std::string good = Saved(two);
  std::string hostile = good;
  // A count of 0x06 means three records, but only two follow, so the reader runs out of bytes.
  hostile[32 + 3] = '\x06';  // 3 records, 2 there: the rest of the message is too short
  // Two 0xFF bytes take the count byte's place and lengthen the message by one; the size at offset
  // 4 is patched so that only the count is wrong.
  std::string huge = good.substr(0, 32 + 3) + "\xFF\xFF" + good.substr(32 + 4);
  huge.replace(4, 4, Le(static_cast<uint32_t>(huge.size())));
  for (TReadPath path : {TReadPath::Memory, TReadPath::NotInMemory}) {
    SCOPED_TRACE(PathName(path));
    for (const std::string* bytes : {&hostile, &huge}) {
      TVEReservePacket read;
      EXPECT_THROW(LoadThrough(path, *bytes, read, nullptr), EReadError);
    }
  }
  std::string text;
  EXPECT_THAT([&] { two.GetFieldAsString(2, text); },
              ThrowsMessage<Exception>(StrEq("Cannot get field as string: TVEReservePacket.Map")));
  // The map is exposed through the object accessor as a list pointer, while the string accessor
  // refuses it.
  EXPECT_TRUE(std::holds_alternative<TCustomList*>(two.GetFieldAsObject(2)));
}

TEST_F(VEPackets, OlderReserveWriterKeepsTheLaterFields) {
  TVEReservePacket older;
  older.Path = "new path";
  std::string bytes = Saved(older);
  // Keeps `FreeTrigger`'s two bytes and `Path`'s count byte and characters; the map and every
  // later field are cut.
  bytes.resize(32 + 2 + 1 + older.Path.size());
  bytes.replace(4, 4, Le(static_cast<uint32_t>(bytes.size())));
  // Two fields written, `FreeTrigger` and `Path`.
  bytes.replace(8, 4, Le<uint32_t>(2));
  for (TReadPath path : {TReadPath::Memory, TReadPath::NotInMemory}) {
    TVEReservePacket read;
    // The reading message starts filled, so the fields after `Path` hold values that must survive
    // the load.
    FillReserve(read);
    TVEReservePacket before;
    before.Assign(read);
    LoadThrough(path, bytes, read, nullptr);
    EXPECT_EQ(read.Path, "new path");
    EXPECT_TRUE(read.Map.IsEqual(before.Map));
    EXPECT_TRUE(read.PathContainsWildcards);
    EXPECT_TRUE(read.Redundant);
    EXPECT_EQ(read.BasedOnPath, "c1xx.dll");
  }
}

TEST_F(VEPackets, ListsKeepOrderAndCopiesOwnTheirItems) {
  TVEPatchFilePacket f;
  FillPatchFile(f);
  TVEPatchFilePacket copy;
  copy.Assign(f);
  // Changing the copy's item leaves the original's item "b", so `Assign` made new patch messages.
  copy.Patches.GetItem(1)->Content = "changed";
  EXPECT_EQ(f.Patches.GetItem(1)->Content, "b");
  TMemoryStream s;
  f.SaveToStream(s);
  s.SetPosition(0);
  TVEPatchFilePacket read;
  read.LoadFromStream(s);
  ASSERT_EQ(read.Patches.GetCount(), 3);
  // Positions 0, 16 and 32 come back in the order the patches were added.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read.Patches.GetItem(i)->Position, 16 * i);

  TVEDirInfoPacket d;
  FillDirInfo(d);
  TVEDirInfoPacket swapped;
  FillDirInfo(swapped);
  swapped.Files.GetItem(0)->Name = "a.txt";
  swapped.Files.GetItem(1)->Name = "b.txt";
  // `swapped` holds the same entries in reverse order, and that alone makes the messages unequal.
  EXPECT_FALSE(d.IsEqual(swapped)) << "entries compare in order";

  TVEFileInfoPacket info;
  info.Size = -1;
  // `Size` is written as 4 bytes, so -1 becomes four 0xFF bytes right after the header.
  EXPECT_EQ(Saved(info).substr(32, 4), "\xFF\xFF\xFF\xFF");
}

TEST_F(VEPackets, FileCacheBuffers) {
  TVEFileCachePacket c;
  // A new cache message writes two 4-byte zero lengths.
  EXPECT_EQ(Saved(c).substr(32), Zeros(8));
  TStreamingContext context;
  const std::string inContext = Saved(c, &context);
  EXPECT_EQ(inContext.substr(inContext.size() - 2), Zeros(2));
  // With a streaming context the whole message takes 22 bytes and ends in two zero bytes instead
  // of eight.
  EXPECT_EQ(inContext.size(), 20u + 2);
  std::string text;
  FillFileCache(c);
  c.GetFieldAsText(1, text);
  // The text of a buffer field gives only its size, not its contents.
  EXPECT_EQ(text, "(size = 70000)");
  TVEFileCachePacket read;
  // The 70000-byte buffer is read through the path that does not keep the message in memory.
  LoadThrough(TReadPath::NotInMemory, Saved(c), read, nullptr);
  EXPECT_EQ(Bytes(read.FileTableStream), "abc");
  EXPECT_EQ(read.StorageTableStream.GetSize(), 70000);
  // A length the stream cannot supply.
  std::string cut = Saved(c);
  // Dropping the last byte leaves the second buffer one byte short of its stated length; the total
  // size is patched so that only the buffer length is inconsistent.
  cut.resize(cut.size() - 1);
  cut.replace(4, 4, Le(static_cast<uint32_t>(cut.size())));
  for (TReadPath path : {TReadPath::Memory, TReadPath::NotInMemory}) {
    TVEFileCachePacket bad;
    EXPECT_THROW(LoadThrough(path, cut, bad, nullptr), EReadError);
  }
}

TEST_F(VEPackets, RequestKindNames) {
  const char* expected[] = {"File Synchronization",
                            "Directory Synchronization",
                            "Registry Key Synchronization",
                            "Registry Subkeys Synchronization",
                            "Memory Reservation Requirement",
                            "Exception",
                            "Missing Assembly",
                            "Wait Request",
                            "CryptUnprotectData"};
  // The names are checked by index, so their order in the table matters as well as their text.
  for (int i = 0; i < kVERequestKindCount; ++i) EXPECT_STREQ(VERequestKindNames[i], expected[i]) << i;
}

#ifdef _WIN32

// Handle values are kept as 32 bits, so this truncates the pointer-sized handle.
uint32_t Value(HANDLE h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }
HANDLE Handle(uint32_t v) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v)); }
// A manual-reset, unsignaled, unnamed event, so a signal stays set until `ResetEvent` clears it.
HANDLE NewEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }
// The duplicate refers to the original's object.
bool SameEvent(HANDLE original, uint32_t duplicate) {
  // The event is reset first so that only the `SetEvent` through the duplicate can signal it; the
  // zero-timeout wait then succeeds only if both handles refer to the same object.
  ResetEvent(original);
  SetEvent(Handle(duplicate));
  return WaitForSingleObject(original, 0) == WAIT_OBJECT_0;
}
DWORD HandleCount() {
  DWORD n = 0;
  // Counts the handles open in this process, used to check that no duplicate is left open.
  GetProcessHandleCount(GetCurrentProcess(), &n);
  return n;
}

TEST_F(VEPackets, DuplicateHandlesWithRealHandles) {
  HANDLE a = NewEvent(), b = NewEvent(), c = NewEvent();
  TVESessionPacket s;
  s.CreateProcessMutex.Value = Value(a);
  s.ExampleFileHandle.Value = Value(b);
  // `DriveMap` is a plain integer, so it must keep the handle's value unduplicated.
  s.Context.DriveMap = Value(c);  // no handle field: left alone
  s.SystemVolumeSerialNumber = Value(c);
  // Duplicating into the same process gives new handle values that still refer to the same events.
  s.DuplicateHandles(GetCurrentProcess(), GetCurrentProcess());
  // A zero handle stays zero rather than being duplicated.
  EXPECT_EQ(s.ReclaimLockHandle.Value, 0u);
  EXPECT_NE(s.CreateProcessMutex.Value, Value(a));
  EXPECT_NE(s.ExampleFileHandle.Value, Value(b));
  EXPECT_TRUE(SameEvent(a, s.CreateProcessMutex.Value));
  EXPECT_TRUE(SameEvent(b, s.ExampleFileHandle.Value));
  EXPECT_EQ(s.Context.DriveMap, static_cast<int32_t>(Value(c)));
  EXPECT_EQ(s.SystemVolumeSerialNumber, Value(c));
  // The duplicates are closed here; the originals are closed at the end.
  CloseHandle(Handle(s.CreateProcessMutex.Value));
  CloseHandle(Handle(s.ExampleFileHandle.Value));

  // The process's own two handles; not the items of FileHandles, not the nested context.
  TVEProcessPacket p;
  p.ProcessArrayHandle.Value = Value(a);
  p.TerminateEventHandle.Value = Value(b);
  auto item = std::make_unique<TVEHandlePacket>();
  item->Handle.Value = Value(c);
  p.FileHandles.Add(std::move(item));
  p.EnsurePdbForwarderContext();
  // `ParentCurDirHandle` is a 64-bit integer, not a handle field, so it must keep its value.
  p.ParentCurDirHandle = Value(c);
  p.DuplicateHandles(GetCurrentProcess(), GetCurrentProcess());
  EXPECT_TRUE(SameEvent(a, p.ProcessArrayHandle.Value));
  EXPECT_TRUE(SameEvent(b, p.TerminateEventHandle.Value));
  // The process's `DuplicateHandles` does not reach into its list items.
  EXPECT_EQ(p.FileHandles.GetItem(0)->Handle.Value, Value(c));
  EXPECT_EQ(p.ParentCurDirHandle, static_cast<int64_t>(Value(c)));
  CloseHandle(Handle(p.ProcessArrayHandle.Value));
  CloseHandle(Handle(p.TerminateEventHandle.Value));

  TVEHandlePacket& own = *p.FileHandles.GetItem(0);
  // The item duplicates its own handle when called directly.
  own.DuplicateHandles(GetCurrentProcess(), GetCurrentProcess());
  EXPECT_TRUE(SameEvent(c, own.Handle.Value));
  CloseHandle(Handle(own.Handle.Value));
  TVEPreloadPacket preload;
  preload.ProcessHandleInSession = Value(c);
  preload.DuplicateHandles(GetCurrentProcess(), GetCurrentProcess());
  // `ProcessHandleInSession` is not duplicated; it keeps its value.
  EXPECT_EQ(preload.ProcessHandleInSession, Value(c));
  for (HANDLE h : {a, b, c}) CloseHandle(h);
}

// A pseudo-handle would hand the target the source's own process or thread: refused. A failure
// part way closes what was made and leaves every field as it was.
TEST_F(VEPackets, DuplicateHandlesRefusesPseudoHandlesAndFailsWhole) {
  HANDLE a = NewEvent();
  // These values are among those refused, as the pseudo-handle comment above the test describes;
  // the error message must name each one.
  const uint32_t refused[] = {0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFC, 0xFFFFFFFB, 0xFFFFFFFA, 0x80000000};
  for (uint32_t value : refused) {
    SCOPED_TRACE(value);
    TVEHandlePacket h;
    h.Handle.Value = value;
    EXPECT_THAT([&] { h.DuplicateHandles(GetCurrentProcess(), GetCurrentProcess()); },
                ThrowsMessage<EWin32Error>(StartsWith("Failed to duplicate handle 0x0" + IntToHex(value, 1) +
                                                      " (with same access rights, from process 0x0")));
    // A refused handle leaves the field unchanged.
    EXPECT_EQ(h.Handle.Value, value);

    TVESessionPacket s;
    FillSession(s);
    s.ReclaimLockHandle.Value = Value(a);
    s.CreateProcessMutex.Value = Value(a);
    // The two earlier handle fields can be duplicated before the refused third one is reached, so
    // the rollback has two duplicates to close.
    s.ExampleFileHandle.Value = value;
    TVESessionPacket before;
    before.Assign(s);
    const DWORD handles = HandleCount();
    EXPECT_THROW(s.DuplicateHandles(GetCurrentProcess(), GetCurrentProcess()), EWin32Error);
    EXPECT_TRUE(s.IsEqual(before));
    // The process's handle count is the same as before the call, so the duplicates made before the
    // failure were closed.
    EXPECT_EQ(HandleCount(), handles) << "the two duplicates made were closed";
  }
  // A handle that does not exist fails the same way, after the first field was duplicated.
  TVEProcessPacket p;
  p.ProcessArrayHandle.Value = Value(a);
  // 0x7FFFFFF0 is not an open handle in this process, so duplicating it fails after
  // `ProcessArrayHandle` was already duplicated.
  p.TerminateEventHandle.Value = 0x7FFFFFF0;
  const DWORD handles = HandleCount();
  EXPECT_THROW(p.DuplicateHandles(GetCurrentProcess(), GetCurrentProcess()), EWin32Error);
  // Both fields keep their original values after the failure, and the handle count is unchanged.
  EXPECT_EQ(p.ProcessArrayHandle.Value, Value(a));
  EXPECT_EQ(p.TerminateEventHandle.Value, 0x7FFFFFF0u);
  EXPECT_EQ(HandleCount(), handles);
  CloseHandle(a);
}

#endif

}  // namespace
