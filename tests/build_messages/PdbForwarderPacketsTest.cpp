// The program-database forwarding messages: every class through the table test, the byte forms
// the family leans on, wide strings outside the code page and older writers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../cm/core/PacketTableTest.h"
#include "PdbForwarderPackets.h"

using namespace packet_table;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

// Japanese characters: no equivalent in the Western code pages.
const WideString kOutsideCodePage = u"C:\\src\\\u65E5\u672C.cpp";

// Each field gets a value unlike a new message's default (a negative revision among them), so a
// field that is dropped or misread shows up as a difference.
void FillFile(TPdbForwarderFileContextPacket& f) {
  f.Filename = "obj\\vc140.pdb";
  f.FileGuid = kGuidA;
  f.FileRevision = -7;
}
void FillContext(TPdbForwarderContextPacket& c) {
  // The first file is filled like the standalone one, so `ContextFilesTravelWithTheirFields` can
  // compare its bytes with a separately saved `FillFile` message.
  auto one = std::make_unique<TPdbForwarderFileContextPacket>();
  FillFile(*one);
  c.Files.Add(std::move(one));
  // The second file keeps a default GUID and only sets its name and revision, so two items with
  // different contents sit in the list.
  auto two = std::make_unique<TPdbForwarderFileContextPacket>();
  two->Filename = "second.pdb";
  two->FileRevision = 3;
  c.Files.Add(std::move(two));
  c.ActionStreamID = kGuidB;
  // The enumeration is given a value that is not its zero default; in the saved bytes it shows up
  // as a size byte 1 followed by 3.
  c.ProtocolVersion = static_cast<TPdbForwarderProtocolVersion>(3);
  c.StringBindingPrefix = "ncalrpc:";
}
void FillQuery(TPdbQuerySymbolPacket& p) {
  p.ID = 42;
  // The explicit length 7 keeps the embedded zero byte, which a C-string constructor would cut off
  // at "sym".
  p.Data = std::string("sym\0bol", 7);
}
void FillOpen(TPdbOpenInputFilePacket& p) {
  p.InputFileID = 5;
  // A wide string with characters outside the Western code pages exercises the UTF-16 stream form
  // rather than any code-page conversion.
  p.SourceFilename = kOutsideCodePage;
  p.ObjectFilename = u"a.obj";
}
// A negative ID checks that the 32-bit integer keeps its sign through the stream.
void FillSelect(TPdbSelectInputFilePacket& p) { p.InputFileID = -1; }
void FillBegin(TPdbBeginInputHeaderPacket& p) {
  p.InputFileID = 9;
  p.Filename = u"stdafx.h";
}
// 70000 zero bytes plus "end" is longer than any 16-bit length can describe, and its last bytes
// are not zero, so the stored length and the tail are both checked.
void FillWritePch(TPdbWritePchInfoPacket& p) { p.BinaryData = std::string(70000, '\0') + "end"; }
void FillIntro(TPdbIntroPchPacket& p) {
  p.InputFileID = 1;
  p.StrParam = u"param";
  // A Latin character outside ASCII, next to the plain `StrParam`.
  p.PchFilename = u"pch\u00E9.pch";
}
void FillClose(TPdbCloseInputFilePacket& p) {
  p.InputFileID = 2;
  p.IntParam = -100;
}
void FillAction(TPdbInputFileActionAPacket& p) {
  // The largest positive 32-bit value, checking the top of the integer range.
  p.InputFileID = 0x7FFFFFFF;
  p.IntParam = 6;
}

class PdbForwarderPackets : public ::testing::Test {
 protected:
  // Both calls run once for the suite before any test, so every class's `StaticClass()` is
  // registered when the table is checked.
  static void SetUpTestSuite() {
    PacketsInitialize();
    RegisterPdbForwarderPackets();
  }
};

TEST_F(PdbForwarderPackets, EveryClassFollowsItsTable) {
  // Short names for the field types keep the rows below readable; each row gives the class, its
  // identifier, its fields in stream order, the body of a new message and a maker that fills it.
  constexpr TPacketFieldType S = pftString, I = pftInteger, O = pftOther, M = pftObject;
  CheckClassRows({
      {TPdbForwarderFileContextPacket::StaticClass(), "{917380AD-0818-4D2F-8AB3-2FD2DC322566}",
       {{"Filename", S}, {"FileGuid", O}, {"FileRevision", I}}, Zeros(1 + 16 + 4),
       &Make<TPdbForwarderFileContextPacket, FillFile>},
      // An empty list is its 32-bit count; the enumeration is sized.
      {TPdbForwarderContextPacket::StaticClass(), "{5722E016-CDD3-4A10-9F56-987989688EC5}",
       {{"Files", M}, {"ActionStreamID", O}, {"ProtocolVersion", O}, {"StringBindingPrefix", S}},
       Zeros(4 + 16) + std::string("\x01\x00\x00", 3), &Make<TPdbForwarderContextPacket, FillContext>},
      {TPdbQuerySymbolPacket::StaticClass(), "{E49129AB-900E-4EFA-9117-2D919885B642}", {{"ID", I}, {"Data", S}},
       Zeros(5), &Make<TPdbQuerySymbolPacket, FillQuery>},
      {TPdbOpenInputFilePacket::StaticClass(), "{EF8755F2-743D-491E-9CBB-65F1E814233E}",
       {{"InputFileID", I}, {"SourceFilename", S}, {"ObjectFilename", S}}, Zeros(6),
       &Make<TPdbOpenInputFilePacket, FillOpen>},
      {TPdbSelectInputFilePacket::StaticClass(), "{9AD2BD7E-4127-4540-BE0E-D0823B01637E}", {{"InputFileID", I}},
       Zeros(4), &Make<TPdbSelectInputFilePacket, FillSelect>},
      {TPdbBeginInputHeaderPacket::StaticClass(), "{F20660BA-2840-4A6D-8AFB-C5AC679EBC5F}",
       {{"InputFileID", I}, {"Filename", S}}, Zeros(5), &Make<TPdbBeginInputHeaderPacket, FillBegin>},
      {TPdbWritePchInfoPacket::StaticClass(), "{3724745F-1EEC-4D6D-BE9A-4D226007D778}", {{"BinaryData", S}},
       Zeros(1), &Make<TPdbWritePchInfoPacket, FillWritePch>},
      {TPdbIntroPchPacket::StaticClass(), "{3B4AAF6B-0E89-49E4-8A15-0A2F09ED7105}",
       {{"InputFileID", I}, {"StrParam", S}, {"PchFilename", S}}, Zeros(6), &Make<TPdbIntroPchPacket, FillIntro>},
      {TPdbCloseInputFilePacket::StaticClass(), "{723D3066-6532-4324-8453-484D535F8AC0}",
       {{"InputFileID", I}, {"IntParam", I}}, Zeros(8), &Make<TPdbCloseInputFilePacket, FillClose>},
      {TPdbInputFileActionAPacket::StaticClass(), "{E16974D9-1122-4D51-BA9F-DB3973C14DDF}",
       {{"InputFileID", I}, {"IntParam", I}}, Zeros(8), &Make<TPdbInputFileActionAPacket, FillAction>},
  });
  // The typed list names its item class and is no registered class.
  TPdbForwarderFileContextPacketList list;
  // The list's item class is checked directly because the list is not among the registered rows.
  EXPECT_EQ(list.ItemClass(), TPdbForwarderFileContextPacket::StaticClass());
}

TEST_F(PdbForwarderPackets, ContextFilesTravelWithTheirFields) {
  TPdbForwarderContextPacket c;
  FillContext(c);
  // The first 32 bytes are the message header, so `body` starts at the first field.
  const std::string body = Saved(c).substr(32);
  // The count, then each file as a whole message.
  EXPECT_EQ(body.substr(0, 4), Le<uint32_t>(2));
  TPdbForwarderFileContextPacket file;
  FillFile(file);
  // The first item is stored as a complete message, header included, byte for byte as if it were
  // saved on its own.
  EXPECT_EQ(body.substr(4, Saved(file).size()), Saved(file));
  // The last 27 bytes are the 16-byte `ActionStreamID`, the enumeration as size 1 and value 3,
  // then the string's count byte 0x10 (twice its 8 characters) and "ncalrpc:"; 16+1+1+1+8 = 27.
  EXPECT_EQ(body.substr(body.size() - 27), std::string(reinterpret_cast<const char*>(&kGuidB), 16) +
                                            std::string("\x01\x03\x10ncalrpc:", 11));

  // Clear frees the files; Assign copies them.
  TPdbForwarderContextPacket copy;
  copy.AssignFrom(c);
  EXPECT_TRUE(copy.IsEqual(c));
  // Different item pointers show that `AssignFrom` made new file messages rather than sharing the
  // originals.
  EXPECT_NE(copy.Files.GetItem(0), c.Files.GetItem(0));
  // The instance count is read just before `Clear`, so the drop of 2 counts only `c`'s two files;
  // the copy's two stay alive.
  const int before = TPdbForwarderFileContextPacket::StaticClass()->InstanceCount();
  c.Clear();
  EXPECT_EQ(TPdbForwarderFileContextPacket::StaticClass()->InstanceCount(), before - 2);
  // The copy's second file still reads correctly after the originals were freed, which confirms a
  // deep copy.
  EXPECT_EQ(copy.Files.GetItem(1)->Filename, "second.pdb");
}

TEST_F(PdbForwarderPackets, BinaryDataKeepsZeroBytes) {
  TPdbWritePchInfoPacket p;
  p.BinaryData = std::string("\0A\0B\0", 5);
  // Five bytes give a count byte of 0x0A (twice 5), and every zero byte follows it unchanged.
  EXPECT_EQ(Saved(p).substr(32), std::string("\x0A\0A\0B\0", 6));
  std::string text;
  EXPECT_EQ(p.GetFieldAsText(0, text), ftkSingleLine);
  // The text form shows the zero bytes as spaces inside quotes and reports a single line.
  EXPECT_EQ(text, "' A B '");
  std::string s;
  // `GetFieldAsString` returns the raw bytes, zeros included, unlike the text form.
  p.GetFieldAsString(0, s);
  EXPECT_EQ(s, p.BinaryData);
}

TEST_F(PdbForwarderPackets, WideStringsOutsideTheCodePageSurviveTheStream) {
  TPdbOpenInputFilePacket p;
  FillOpen(p);
  const std::string body = Saved(p).substr(32);
  // The compact count of code units, then the UTF-16 units.
  EXPECT_EQ(body[4], static_cast<char>(kOutsideCodePage.size() * 2));
  EXPECT_EQ(body.substr(5, kOutsideCodePage.size() * 2),
            std::string(reinterpret_cast<const char*>(kOutsideCodePage.data()), kOutsideCodePage.size() * 2));
  // Every read path is tried; paths with a streaming context get their own writer and reader
  // contexts, and the others pass null.
  for (TReadPath path : kReadPaths) {
    SCOPED_TRACE(PathName(path));
    TStreamingContext w, r;
    TPdbOpenInputFilePacket read;
    LoadThrough(path, Saved(p, WithContext(path) ? &w : nullptr), read, WithContext(path) ? &r : nullptr);
    EXPECT_EQ(read.SourceFilename, kOutsideCodePage);
  }
  // Only the accessors pass through the code page.
  TPdbOpenInputFilePacket copy;
  // `Assign` copies the wide string directly, so no character is lost.
  copy.Assign(p);
  EXPECT_EQ(copy.SourceFilename, kOutsideCodePage);
  std::string s;
  p.GetFieldAsString(1, s);
  // The string accessor converts through the code page, so the expected value is `WideToAnsi`'s
  // result, not the original text.
  EXPECT_EQ(s, WideToAnsi(kOutsideCodePage));
  // Setting through the accessor widens the narrow text into the UTF-16 field.
  p.SetFieldAsString(2, "b.obj");
  EXPECT_EQ(p.ObjectFilename, u"b.obj");
}

TEST_F(PdbForwarderPackets, Accessors) {
  TPdbCloseInputFilePacket p;
  p.SetFieldAsString(1, "-12");
  EXPECT_EQ(p.IntParam, -12);
  // An empty string sets the integer field to 0 rather than throwing.
  p.SetFieldAsString(1, "");
  EXPECT_EQ(p.IntParam, 0);
  // Trailing characters after the digits make the whole value invalid, and an exception is thrown.
  EXPECT_THROW(p.SetFieldAsString(0, "12a"), Exception);
  TPdbForwarderContextPacket c;
  std::string s;
  // Index 2 is `ProtocolVersion`; an enumeration field refuses both the string and the integer
  // accessors, and the message names the class and the field.
  EXPECT_THAT([&] { c.GetFieldAsString(2, s); },
              ThrowsMessage<Exception>(StrEq("Cannot get field as string: TPdbForwarderContextPacket.ProtocolVersion")));
  EXPECT_THAT([&] { c.GetFieldAsInteger(2); },
              ThrowsMessage<Exception>(StrEq("Cannot get field as integer: TPdbForwarderContextPacket.ProtocolVersion")));
  // Index 1, the GUID `ActionStreamID`, is refused the same way.
  EXPECT_THAT([&] { c.GetFieldAsString(1, s); },
              ThrowsMessage<Exception>(StrEq("Cannot get field as string: TPdbForwarderContextPacket.ActionStreamID")));
  // The text accessor does not throw for the enumeration; it reports no text kind instead.
  EXPECT_EQ(c.GetFieldAsText(2, s), ftkNone);
  TStringListEx dump;
  c.DumpToStrings(dump);
  // The dump marks a field it cannot show as text with "(?)".
  EXPECT_THAT(dump.GetText(), HasSubstr("(?)"));
}

// An older writer with one field fewer: the reader leaves IntParam as it was.
TEST_F(PdbForwarderPackets, OlderWriterLeavesTheLaterFieldAlone) {
  TPdbCloseInputFilePacket older;
  older.InputFileID = 77;
  // The full message is saved and then cut down, so the header's other bytes stay those of a real
  // writer.
  std::string bytes = Saved(older);
  // Dropping the last 4 bytes removes `IntParam`, the second 32-bit field.
  bytes.resize(bytes.size() - 4);
  // Offset 4 of the header holds the message's total size, which must match the shortened bytes.
  bytes.replace(4, 4, Le<uint32_t>(static_cast<uint32_t>(bytes.size())));
  // Offset 8 holds the number of fields written; 1 tells the reader to stop after `InputFileID`.
  bytes.replace(8, 4, Le<uint32_t>(1));
  for (TReadPath path : {TReadPath::Memory, TReadPath::NotInMemory}) {
    SCOPED_TRACE(PathName(path));
    TPdbCloseInputFilePacket read;
    // A non-default value set before reading shows that the reader leaves the field it was not
    // sent untouched, rather than zeroing it.
    read.IntParam = 55;
    LoadThrough(path, bytes, read, nullptr);
    EXPECT_EQ(read.InputFileID, 77);
    EXPECT_EQ(read.IntParam, 55);
  }
}

}  // namespace
