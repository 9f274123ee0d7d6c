// A read that fails ends with the library's errors, whatever path it takes, and leaves its
// streaming context as it was; a reading context records no class that could never be referred to,
// so that one fed the same input again and again holds no more than one read leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>

#include "FailureText.h"
#include "ListsTestSupport.h"
#include "PacketTableTest.h"
#include "PacketTestClasses.h"
#include "ReadShapes.h"
#include "TestMemory.h"

namespace {

namespace fs = std::filesystem;
using read_shapes::TBudgetList;

// What making a TFailingPacket throws, while set: the run time's failures of an allocation.
void (*g_MakeFailure)() = nullptr;

struct TFailingMember {
  TFailingMember() {
    if (g_MakeFailure) g_MakeFailure();
  }
};

class TFailingPacket : public TPacketT<TFailingPacket> {
  CM_PACKET(TFailingPacket, TPacket, "{9A4D5E6F-7081-4293-A4B5-C6D7E8F90A1B}")
 public:
  TFailingMember Failing;
  int32_t Value = 0;
  static constexpr auto Fields() { return FieldTable(Field(&TFailingPacket::Value, "Value", wFixed)); }
};
CM_PACKET_DEFINE(TFailingPacket)

class ReadFailure : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterTestPackets();
    read_shapes::RegisterShapePackets();
    RegisterPacketClass(TFailingPacket::StaticClass());
  }
  void TearDown() override { g_MakeFailure = nullptr; }
};

std::unique_ptr<TBudgetList> ListOfTwo() {
  auto p = std::make_unique<TBudgetList>();
  auto inner = std::make_unique<TInnerPacket>();
  inner->Value = 5;
  inner->Text = "first";
  p->Items.Add(std::move(inner));
  p->Items.Add(std::make_unique<TFailingPacket>());
  return p;
}

// The reads of the paths below: the bytes' stream, the reading context and the bytes' file.
using TReadFn = void (*)(TStream&, TStreamingContext*, const std::string&);
void LoadList(TStream& s, TStreamingContext* c, const std::string&) { TBudgetList().LoadFromStream(s, c); }
void CreateAny(TStream& s, TStreamingContext* c, const std::string&) { TPacket::CreateFromStream(s, c); }
void LoadCompressed(TStream& s, TStreamingContext* c, const std::string&) {
  TBudgetList().LoadFromStream(s, c, poDecompress);
}
void LoadShared(TStream& s, TStreamingContext*, const std::string&) {
  bool freed = false;
  auto& memory = static_cast<TCustomMemoryStream&>(s);
  const std::string bytes(static_cast<const char*>(memory.Memory()), static_cast<size_t>(memory.GetSize()));
  TSharedMemoryRef shared(new TTestMemory(bytes, freed));
  TBudgetList().LoadFromSharedMemory(*shared);
}
void LoadFile(TStream&, TStreamingContext*, const std::string& file) { TBudgetList().LoadFromFile(file); }
void LoadMapped(TStream&, TStreamingContext*, const std::string& file) { TBudgetList().LoadFromMappedFile(file); }
void LoadBareList(TStream& s, TStreamingContext* c, const std::string&) { TCustomPacketList().LoadFromStream(s, c); }

enum TSource { FromMemory, NotInMemory, FromFile };

// One read path: where the bytes come from, how they were written, and what reads them.
struct TPath {
  const char* name;
  TSource source;
  bool context;
  bool compressed;
  bool bareList;  // the list alone, not a message holding it
  TReadFn read;
};

const TPath kPaths[] = {
    {"LoadFromStream, memory", FromMemory, false, false, false, LoadList},
    {"LoadFromStream, not in memory", NotInMemory, false, false, false, LoadList},
    {"CreateFromStream, memory", FromMemory, false, false, false, CreateAny},
    {"CreateFromStream, not in memory", NotInMemory, false, false, false, CreateAny},
    {"compressed", FromMemory, false, true, false, LoadCompressed},
    {"shared memory", FromMemory, false, false, false, LoadShared},
    {"LoadFromFile", FromFile, false, false, false, LoadFile},
    {"LoadFromMappedFile", FromFile, false, false, false, LoadMapped},
    {"a list on its own", FromMemory, false, false, true, LoadBareList},
    {"context, LoadFromStream, memory", FromMemory, true, false, false, LoadList},
    {"context, LoadFromStream, not in memory", NotInMemory, true, false, false, LoadList},
    {"context, CreateFromStream", FromMemory, true, false, false, CreateAny},
    {"context, compressed", NotInMemory, true, true, false, LoadCompressed},
    {"context, a list on its own", NotInMemory, true, false, true, LoadBareList},
};

// A failed allocation anywhere in a read, in every path, ends with the library's "Out of memory"
// (behind the file's context for the file paths); within a context the failed read leaves the
// context's classes as they were, so that the same bytes read again from their start read whole
// and later messages of the stream still find their classes.
TEST_F(ReadFailure, AnAllocationFailureEndsAsTheLibrarysOutOfMemory) {
  const fs::path dir = fs::temp_directory_path() / ("read-failure-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  const std::string file = (dir / "list.pak").string();
  struct Failure {
    const char* name;
    void (*raise)();
  } failures[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }},
      {"bad_array_new_length", [] { throw std::bad_array_new_length(); }},
      {"length_error", [] { throw std::length_error("vector::reserve"); }},
  };
  const std::unique_ptr<TBudgetList> original = ListOfTwo();
  for (const TPath& path : kPaths) {
    // Within a context, a first message defines the classes that a later one refers to.
    TStreamingContext writer, reader;
    TStreamingContext* w = path.context ? &writer : nullptr;
    TStreamingContext* r = path.context ? &reader : nullptr;
    TInnerPacket first;
    TVirtualStream firstBytes, bytes, later;
    first.SaveToStream(firstBytes, w);
    if (path.bareList) original->Items.SaveToStream(bytes, w);
    else original->SaveToStream(bytes, w, path.compressed ? poCompress : 0);
    TFailingPacket last;
    last.Value = 9;
    last.SaveToStream(later, w);
    if (path.source == FromFile) {
      std::ofstream(file, std::ios::binary)
          .write(static_cast<const char*>(bytes.Memory()), static_cast<std::streamsize>(bytes.GetSize()));
    }
    if (r) {
      firstBytes.SetPosition(0);
      TPacket::CreateFromStream(firstBytes, r);
    }
    const size_t classes = reader.ClassList.size();
    const std::string expected =
        path.source == FromFile ? "Exception: Failed to load packet TBudgetList from file " + file + "\r\nOut of memory"
                                : "EOutOfMemory: Out of memory";
    auto read = [&] {
      bytes.SetPosition(0);
      TNotInMemory plain(bytes);
      path.read(path.source == NotInMemory ? static_cast<TStream&>(plain) : bytes, r, file);
    };
    for (const Failure& failure : failures) {
      SCOPED_TRACE(std::string(path.name) + ", " + failure.name);
      g_MakeFailure = failure.raise;
      EXPECT_EQ(MessageOf(read), expected);
      g_MakeFailure = nullptr;
      EXPECT_EQ(reader.ClassList.size(), classes);
    }
    SCOPED_TRACE(path.name);
    EXPECT_EQ(MessageOf(read), "no exception");
    if (r) {
      later.SetPosition(0);
      std::unique_ptr<TPacket> again = TPacket::CreateFromStream(later, r);
      EXPECT_TRUE(again->IsEqual(last));
    }
  }
  std::error_code error;
  fs::remove_all(dir, error);
}

// The input that once grew a context by a million classes a read, refused reads included: list
// items that each define their class again. Fed the same input again and again, the context holds
// what the first read left, and a failing read leaves it as it was.
TEST_F(ReadFailure, AContextFedTheSameInputAgainAndAgainHoldsWhatOneReadLeaves) {
  const TPacketClass list = TBudgetList::StaticClass(), inner = TInnerPacket::StaticClass();
  using TEntry = decltype(TStreamingContext::ClassList)::value_type;
  struct Case {
    const char* name;
    int32_t items;
    const char* firstFailure;  // the first read's; every later one is refused
    size_t kept;
  } cases[] = {
      {"within the classes a context holds", 20000, "<no failure>", 20001},
      {"past them", 40000, "Invalid streaming context ID: 32768", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = read_shapes::RedefinedList(list, inner, c.items);
    TStreamingContext context;
    size_t capacity = 0;
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(round);
      TPointerStream stream(input.data(), static_cast<int64_t>(input.size()));
      TNotInMemory plain(stream);
      TBudgetList target;
      EXPECT_EQ(FailureText([&] { target.LoadFromStream(round % 2 ? static_cast<TStream&>(plain) : stream, &context); }),
                round == 0 ? c.firstFailure : "Invalid streaming context ID: 32768");
      EXPECT_EQ(context.ClassList.size(), c.kept);
      // The room a refused read grew the list to: no more than the classes a context may hold.
      if (round == 0) capacity = context.ClassList.capacity();
      EXPECT_LE((context.ClassList.capacity() - capacity) * sizeof(TEntry), size_t{1} << 20);
    }
  }
}

// Context IDs run to 32,767, the largest compact word: a definition that would take 32,768 fails,
// the last that fits reads and can be referred to, and a read-only context records none to refuse.
// Each definition a read records counts against that read's budget.
TEST_F(ReadFailure, AClassDefinitionThatCouldNeverBeReferredToIsRefused) {
  const TPacketClass list = TBudgetList::StaticClass(), inner = TInnerPacket::StaticClass();
  const int32_t fits = static_cast<int32_t>(kMaxContextClasses) - 1;  // the list's own definition is one
  auto load = [](const std::string& bytes, TStreamingContext& context) {
    TPointerStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    return FailureText([&] { TPacket::CreateFromStream(stream, &context); });
  };
  TStreamingContext full;
  EXPECT_EQ(load(read_shapes::RedefinedList(list, inner, fits), full), "<no failure>");
  EXPECT_EQ(full.ClassList.size(), kMaxContextClasses);
  // The last ID, the compact word FF FF, and an item of no stored fields.
  EXPECT_EQ(load(std::string("\xFF\xFF", 2), full), "<no failure>");
  EXPECT_EQ(load(read_shapes::Definition(inner, 0), full), "Invalid streaming context ID: 32768");
  EXPECT_EQ(full.ClassList.size(), kMaxContextClasses);

  TStreamingContext fresh;
  EXPECT_EQ(load(read_shapes::RedefinedList(list, inner, fits + 1), fresh), "Invalid streaming context ID: 32768");
  EXPECT_TRUE(fresh.ClassList.empty());
  TStreamingContext readOnly;
  readOnly.ReadOnly = true;
  EXPECT_EQ(load(read_shapes::RedefinedList(list, inner, fits + 1), readOnly), "<no failure>");
  EXPECT_TRUE(readOnly.ClassList.empty());

  // The same items referring to their class where these define it again.
  const int32_t n = 10000;
  TStreamingContext referring, defining;
  ASSERT_EQ(load(read_shapes::ContextList(list, inner, n, ""), referring), "<no failure>");
  const int64_t referred = PacketReadBuilt();
  ASSERT_EQ(load(read_shapes::RedefinedList(list, inner, n), defining), "<no failure>");
  EXPECT_GE(PacketReadBuilt() - referred, int64_t{n - 1} * 2 * static_cast<int64_t>(sizeof(defining.ClassList[0])));
}

}  // namespace
