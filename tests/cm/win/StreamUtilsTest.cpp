#include "StreamUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Classes.h"
#include "Strings.h"

namespace fs = std::filesystem;

namespace {

// A fresh folder per test, removed with everything in it afterwards.
class StreamFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("cm_streams_" + std::to_string(::GetCurrentProcessId()) + "_" + std::to_string(++counter));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    for (auto& entry : fs::recursive_directory_iterator(dir_, ec))
      ::SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Bytes that differ from position to position, so misplaced pieces show.
  static std::string Pattern(size_t size, uint32_t seed = 1) {
    std::string s(size, '\0');
    uint32_t x = seed;
    for (auto& c : s) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    return s;
  }

  fs::path dir_;
};

// Counts the waits between open tries instead of sleeping.
int g_waits = 0;
void CountWait(uint32_t ms) {
  EXPECT_EQ(ms, 50u);
  ++g_waits;
}
struct CountedWaits {
  CountedWaits() {
    g_waits = 0;
    old = SetFileOpenRetryWait(CountWait);
  }
  ~CountedWaits() { SetFileOpenRetryWait(old); }
  TOpenRetryWait old;
};

HANDLE OpenUnshared(const std::string& path) {
  return ::CreateFileW(reinterpret_cast<LPCWSTR>(AnsiToWide(path).c_str()), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

template <class Fn>
EWin32Error CatchWin32(Fn fn) {
  try {
    fn();
  } catch (const EWin32Error& e) {
    return e;
  }
  ADD_FAILURE() << "no EWin32Error";
  return EWin32Error("", 0);
}

template <class Fn>
std::string CatchMessage(Fn fn) {
  try {
    fn();
  } catch (const Exception& e) {
    return e.Message();
  }
  ADD_FAILURE() << "no Exception";
  return {};
}

}  // namespace

// ---- TFileStreamEx: opening, retrying, wording ----

TEST_F(StreamFilesTest, MissingFileOrPathFailsAtOnceDespiteRetryTime) {
  struct Case {
    std::string name;
    uint16_t mode;
    uint32_t code;
    const char* text;
  } cases[] = {
      {"missing.bin", fmOpenRead, ERROR_FILE_NOT_FOUND, "Cannot open file: "},
      {"no\\such\\folder\\file.bin", fmOpenReadWrite, ERROR_PATH_NOT_FOUND, "Cannot open file: "},
      {"no\\such\\folder\\file.bin", fmCreate, ERROR_PATH_NOT_FOUND, "Cannot create file: "},
  };
  CountedWaits waits;
  for (const auto& c : cases) {
    const std::string path = Path(c.name);
    EWin32Error e = CatchWin32([&] { TFileStreamEx f(path, c.mode, 4); });
    EXPECT_EQ(e.ErrorCode, c.code) << c.name;
    EXPECT_TRUE(StartsWith(e.Message(), c.text + path + ": ")) << e.Message();
    EXPECT_NE(e.Message().find(" (" + std::to_string(c.code) + ")"), std::string::npos) << e.Message();
  }
  EXPECT_EQ(g_waits, 0);
}

TEST_F(StreamFilesTest, FileHeldWithoutSharingIsRetriedForTheGivenTime) {
  const std::string path = Path("held.bin");
  WriteFile(path, "x");
  HANDLE held = OpenUnshared(path);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  CountedWaits waits;
  for (int seconds : {0, 1, 4}) {
    g_waits = 0;
    EWin32Error e = CatchWin32([&] { TFileStreamEx f(path, fmOpenRead | fmShareDenyNone, seconds); });
    EXPECT_EQ(e.ErrorCode, static_cast<uint32_t>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(StartsWith(e.Message(), "Cannot open file: " + path + ": ")) << e.Message();
    // seconds * 20 waits between seconds * 20 + 1 tries.
    EXPECT_EQ(g_waits, seconds * 20);
  }
  ::CloseHandle(held);
  g_waits = 0;
  TFileStreamEx f(path, fmOpenRead, 1);
  EXPECT_EQ(g_waits, 0);  // opened at the first try
}

TEST_F(StreamFilesTest, RetryStopsWhenTheFileIsReleased) {
  const std::string path = Path("released.bin");
  WriteFile(path, "abc");
  static HANDLE held;
  held = OpenUnshared(path);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  g_waits = 0;
  TOpenRetryWait old = SetFileOpenRetryWait([](uint32_t) {
    if (++g_waits == 3) ::CloseHandle(held);
  });
  TFileStreamEx f(path, fmOpenRead, 4);
  SetFileOpenRetryWait(old);
  EXPECT_EQ(g_waits, 3);
  EXPECT_EQ(f.GetSize(), 3);
}

TEST_F(StreamFilesTest, MissingFoldersAreCreatedOnlyWithTheFlag) {
  const std::string path = Path("a\\b\\c\\new.bin");
  EWin32Error e = CatchWin32([&] { TFileStreamEx f(path, fmCreate); });
  EXPECT_EQ(e.ErrorCode, static_cast<uint32_t>(ERROR_PATH_NOT_FOUND));
  EXPECT_TRUE(StartsWith(e.Message(), "Cannot create file: " + path + ": ")) << e.Message();
  EXPECT_FALSE(fs::exists(dir_ / "a"));

  {
    TFileStreamEx f(path, fmCreate, 0, sfForceDirectories);
    f.WriteBuffer("hi", 2);
  }
  EXPECT_EQ(ReadFile(path), "hi");

  // An open that may create the file makes its folders as well.
  const std::string opened = Path("d\\e\\opened.bin");
  { TFileStreamEx f(opened, fmOpenReadWrite, 0, sfForceDirectories | sfOpenAlways); }
  EXPECT_TRUE(fs::exists(opened));
  // A plain open of a missing file in an existing folder still fails after the folder try.
  e = CatchWin32([&] { TFileStreamEx f(Path("a\\missing.bin"), fmOpenRead, 0, sfForceDirectories); });
  EXPECT_EQ(e.ErrorCode, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST_F(StreamFilesTest, ReadOnlyFileIsNotOverwrittenAndSaysSo) {
  const std::string path = Path("ro.bin");
  WriteFile(path, "keep");
  const std::u16string wide = AnsiToWide(path);
  ASSERT_TRUE(::SetFileAttributesW(reinterpret_cast<LPCWSTR>(wide.c_str()), FILE_ATTRIBUTE_READONLY));
  HANDLE probe = ::CreateFileW(reinterpret_cast<LPCWSTR>(wide.c_str()), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                               nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    ::CloseHandle(probe);
    GTEST_SKIP() << "this system lets the user write read-only files (Wine run as root)";
  }
  struct Case {
    uint16_t mode;
    const char* text;
  } cases[] = {
      {fmCreate, "Cannot overwrite a read-only file: "},
      {fmOpenWrite, "Cannot open a read-only file for writing: "},
      {fmOpenReadWrite | fmShareDenyNone, "Cannot open a read-only file for writing: "},
  };
  for (const auto& c : cases) {
    EWin32Error e = CatchWin32([&] { TFileStreamEx f(path, c.mode, 0); });
    EXPECT_EQ(e.ErrorCode, static_cast<uint32_t>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(StartsWith(e.Message(), c.text + path + ": ")) << e.Message();
  }
  TFileStreamEx reader(path, fmOpenRead);
  EXPECT_EQ(reader.GetSize(), 4);
  EXPECT_EQ(ReadFile(path), "keep");
}

TEST_F(StreamFilesTest, CreatedFileIsSharedWithNobodyUntilClosed) {
  const std::string path = Path("exclusive.bin");
  WriteFile(path, "old contents");
  TFileStreamEx f(path, fmCreate);
  EXPECT_EQ(f.GetSize(), 0);  // truncated
  HANDLE other = ::CreateFileW(reinterpret_cast<LPCWSTR>(AnsiToWide(path).c_str()), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
  EXPECT_EQ(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (other != INVALID_HANDLE_VALUE) ::CloseHandle(other);
  f.Close();
  TFileStreamEx again(path, fmOpenRead | fmShareDenyWrite);
}

TEST_F(StreamFilesTest, InvalidOpenModeFailsWithoutRetry) {
  const std::string path = Path("mode.bin");
  WriteFile(path, "x");
  CountedWaits waits;
  for (uint16_t mode : {uint16_t{3}, uint16_t{fmOpenRead | 0x50}}) {
    EWin32Error e = CatchWin32([&] { TFileStreamEx f(path, mode, 4); });
    EXPECT_EQ(e.ErrorCode, static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(StartsWith(e.Message(), "Cannot open file: " + path)) << e.Message();
  }
  EXPECT_EQ(g_waits, 0);
}

// ---- TFileStreamEx: reading and writing ----

TEST_F(StreamFilesTest, ReadAtEndOfFileIsShortWithoutFailure) {
  const std::string path = Path("eof.bin");
  TFileStreamEx f(path, fmCreate);
  f.WriteBuffer("0123456789", 10);
  f.SetPosition(6);
  char buffer[16] = {};
  ::SetLastError(ERROR_ALREADY_EXISTS);  // left over from an earlier call that succeeded
  EXPECT_EQ(f.Read(buffer, 16), 4);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(f.Read(buffer, 16), 0);
}

TEST_F(StreamFilesTest, ShortReadAndWriteNameFileCountAndPosition) {
  const std::string path = Path("short.bin");
  WriteFile(path, "0123456789");
  char buffer[10];
  {
    TFileStreamEx writeOnly(path, fmOpenWrite);
    writeOnly.SetPosition(3);
    const std::string m = CatchMessage([&] { writeOnly.Read(buffer, 10); });
    EXPECT_TRUE(StartsWith(m, "Failed to read from file '" + path + "' (10 bytes at position 3): ")) << m;
    EXPECT_EQ(m.find(" (5)"), std::string::npos) << "no code number: " << m;
    EXPECT_GT(m.size(), ("Failed to read from file '" + path + "' (10 bytes at position 3): ").size());
  }
  {
    TFileStreamEx readOnly(path, fmOpenRead);
    const std::string m = CatchMessage([&] { readOnly.WriteBuffer("abcd", 4); });
    EXPECT_TRUE(StartsWith(m, "Failed to write to file '" + path + "' (4 bytes at position 0): ")) << m;
  }
  EXPECT_EQ(ReadFile(path), "0123456789");
}

TEST_F(StreamFilesTest, HandleStreamSeeksAndCutsTheFile) {
  const std::string path = Path("cut.bin");
  TFileStreamEx f(path, fmCreate);
  f.WriteBuffer("0123456789", 10);
  EXPECT_EQ(f.Seek(-4, TSeekOrigin::soEnd), 6);
  EXPECT_EQ(f.Seek(-2, TSeekOrigin::soCurrent), 4);
  f.SetSize(5);
  EXPECT_EQ(f.GetSize(), 5);
  EXPECT_EQ(f.Seek(0, TSeekOrigin::soEnd), 5);
  f.Close();
  EXPECT_EQ(ReadFile(path), "01234");

  // Cutting a file opened for reading is refused as a Windows error.
  TFileStreamEx reader(path, fmOpenRead);
  EWin32Error e = CatchWin32([&] { reader.SetSize(2); });
  EXPECT_NE(e.ErrorCode, 0u);
  EXPECT_TRUE(StartsWith(e.Message(), "Failed to set end of file for handle 0x0")) << e.Message();
}

TEST_F(StreamFilesTest, LastWriteTimeIsSetAndReadBack) {
  const std::string path = Path("time.bin");
  TMemoryStream data;
  data.WriteBuffer("saved", 5);
  const uint64_t time = 0x01D0000012345670ull;  // a date in 2014
  SaveMemoryStreamToFile(data, path, 0, time);
  EXPECT_EQ(ReadFile(path), "saved");
  TFileStreamEx f(path, fmOpenRead | fmShareDenyNone);
  FILETIME got = f.GetLastWriteTime();
  EXPECT_EQ((uint64_t{got.dwHighDateTime} << 32) | got.dwLowDateTime, time);
  EXPECT_EQ(f.GetFileInformation().nFileSizeLow, 5u);

}

TEST_F(StreamFilesTest, FailedSetFileTimeKeepsTheInnerErrorBelowTheContext) {
  const std::string path = Path("time-fail.bin");
  TFileStreamEx f(path, fmCreate, 0, sfNotOwnHandle);
  ::CloseHandle(f.Handle());  // the stream goes on with a dead handle it will not close
  FILETIME time{1, 1};
  EWin32Error e = CatchWin32([&] { f.SetLastWriteTime(time); });
  EXPECT_EQ(e.ErrorCode, static_cast<uint32_t>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(StartsWith(e.Message(), "Failed to set file time: " + path + "\r\nFailed to set file time: "))
      << e.Message();
  EXPECT_TRUE(e.Message().ends_with(" (6)")) << e.Message();
}

TEST_F(StreamFilesTest, SaveMemoryStreamReplacesTheFileAndKeepsItsTimeWhenZero) {
  const std::string path = Path("save.bin");
  WriteFile(path, "a much longer old content");
  TMemoryStream empty;
  SaveMemoryStreamToFile(empty, path);
  EXPECT_EQ(fs::file_size(path), 0u);
  TMemoryStream data;
  const std::string bytes = Pattern(70000);
  data.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  SaveMemoryStreamToFile(data, path, sfForceDirectories);
  EXPECT_EQ(ReadFile(path), bytes);
}

TEST_F(StreamFilesTest, SameContentComparesSizeAndEveryView) {
  const std::string path = Path("same.bin");
  std::string bytes = Pattern((1 << 20) + 1000);
  WriteFile(path, bytes);
  TFileStreamEx f(path, fmOpenRead);
  EXPECT_TRUE(f.SameContent(bytes.data(), static_cast<int64_t>(bytes.size())));
  EXPECT_FALSE(f.SameContent(bytes.data(), static_cast<int64_t>(bytes.size()) - 1));
  std::string other = bytes;
  other[(1 << 20) + 999] ^= 1;  // last byte, in the second view
  EXPECT_FALSE(f.SameContent(other.data(), static_cast<int64_t>(other.size())));

  const std::string emptyPath = Path("empty.bin");
  WriteFile(emptyPath, "");
  TFileStreamEx e(emptyPath, fmOpenRead);
  EXPECT_TRUE(e.SameContent(nullptr, 0));
  EXPECT_FALSE(e.SameContent("x", 1));
}

TEST_F(StreamFilesTest, StreamThatDoesNotOwnItsHandleLeavesItOpen) {
  const std::string path = Path("owned.bin");
  HANDLE handle;
  {
    TFileStreamEx f(path, fmCreate, 0, sfNotOwnHandle);
    handle = f.Handle();
  }
  BY_HANDLE_FILE_INFORMATION info;
  EXPECT_NO_THROW(GetFileInformationChecked(handle, info));
  CloseHandleChecked(handle);
}

// ---- TMappedViewCache ----

TEST(MappedViewCacheTest, KeepsTheMostRecentViewsAndCutsAtViewEnds) {
  constexpr uint32_t kView = 1u << 16;
  TOwnedHandle mapping(CreateFileMappingChecked(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, true, {}, 4 * kView));
  std::vector<int64_t> mapped;
  TMappedViewCache cache(16, 2, [&](int64_t offset, uint32_t size) {
    mapped.push_back(offset);
    return MapViewOfFileChecked(mapping.Get(), FILE_MAP_WRITE, static_cast<uint64_t>(offset), size);
  });
  const int64_t streamSize = 4 * kView;

  int32_t count = 100;
  EXPECT_NE(cache.GetView(count, streamSize, 10), nullptr);
  EXPECT_EQ(count, 100);  // within view 0: not cut
  count = 100;
  auto* p = static_cast<uint8_t*>(cache.GetView(count, streamSize, kView - 30));
  EXPECT_EQ(count, 30);  // cut at the end of view 0
  p[29] = 0x5A;
  count = 1;
  auto* q = static_cast<uint8_t*>(cache.GetView(count, streamSize, kView + 5));  // view 1
  count = 1;
  EXPECT_EQ(*static_cast<uint8_t*>(cache.GetView(count, streamSize, kView - 1)), 0x5A);  // view 0, cached
  *q = 0x11;
  count = 1;
  cache.GetView(count, streamSize, 2 * kView);  // view 2 evicts view 1, the least recently used
  count = 1;
  cache.GetView(count, streamSize, 0);  // view 0 still cached
  count = 1;
  EXPECT_EQ(*static_cast<uint8_t*>(cache.GetView(count, streamSize, kView + 5)), 0x11);  // view 1 mapped again
  EXPECT_EQ(mapped, (std::vector<int64_t>{0, kView, 2 * kView, kView}));
  EXPECT_EQ(cache.ViewCount(), 2u);

  count = 0;
  EXPECT_EQ(cache.GetView(count, streamSize, 0), nullptr);
  cache.Clear();
  EXPECT_EQ(cache.ViewCount(), 0u);
}

TEST(MappedViewCacheTest, PositionsOutsideTheStreamAreRefused) {
  TMappedViewCache cache(16, 2, [](int64_t, uint32_t) -> void* {
    ADD_FAILURE() << "nothing may be mapped";
    return nullptr;
  });
  struct Case {
    int32_t count;
    int64_t position;
    const char* text;
  } cases[] = {
      {10, 95, "(position = 95, size = 10, stream size = 100)"},
      {1, 100, "(position = 100, size = 1, stream size = 100)"},
      {5, -1, "(position = -1, size = 5, stream size = 100)"},
      {-3, 0, "(position = 0, size = -3, stream size = 100)"},
  };
  for (const auto& c : cases) {
    int32_t count = c.count;
    const std::string m = CatchMessage([&] { cache.GetView(count, 100, c.position); });
    EXPECT_EQ(m, std::string("Cannot map view of mapped stream: Invalid position/size requested ") + c.text);
  }
}

// ---- TMappedFileStream ----

TEST_F(StreamFilesTest, MappedStreamWrittenWithTenBytesLeavesTenBytes) {
  const std::string path = Path("ten.bin");
  TMappedFileStream f(path, fmCreate);
  EXPECT_TRUE(f.Writable());
  EXPECT_EQ(f.GetSize(), 0);
  f.WriteBuffer("0123456789", 10);
  EXPECT_EQ(f.GetSize(), 10);
  EXPECT_EQ(f.MappingSize(), 262144u);  // grown in whole views
  f.Close();
  EXPECT_EQ(fs::file_size(path), 10u);
  EXPECT_EQ(ReadFile(path), "0123456789");
}

TEST_F(StreamFilesTest, MappedStreamWritesAndReadsAcrossViews) {
  const std::string path = Path("views.bin");
  const std::string bytes = Pattern(3 * 262144 + 777);
  {
    TMappedFileStream f(path, fmCreate);
    // One write that spans four views, more than the cache holds.
    f.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(f.ViewCache().ViewCount(), 2u);
    // A small write and a read across the first boundary.
    f.SetPosition(262144 - 3);
    f.WriteBuffer("ABCDEF", 6);
    f.SetPosition(262144 - 5);
    char back[10];
    f.ReadBuffer(back, 10);
    EXPECT_EQ(std::string(back, 10), bytes.substr(262144 - 5, 2) + "ABCDEF" + bytes.substr(262144 + 3, 2));
    f.Close();
  }
  std::string expected = bytes;
  expected.replace(262144 - 3, 6, "ABCDEF");
  EXPECT_EQ(ReadFile(path), expected);

  TMappedFileStream r(path, fmOpenRead | fmShareDenyWrite);
  EXPECT_FALSE(r.Writable());
  EXPECT_EQ(r.GetSize(), static_cast<int64_t>(expected.size()));
  std::string all(expected.size(), '\0');
  r.ReadBuffer(all.data(), static_cast<int64_t>(all.size()));
  EXPECT_EQ(all, expected);
}

TEST_F(StreamFilesTest, ReadOnlyMappedStreamStopsAtItsSize) {
  const std::string path = Path("hundred.bin");
  const std::string bytes = Pattern(100);
  WriteFile(path, bytes);
  TMappedFileStream f(path, fmOpenRead);
  EXPECT_EQ(f.GetSize(), 100);
  EXPECT_EQ(f.Seek(-5, TSeekOrigin::soEnd), 95);
  char buffer[100];
  EXPECT_EQ(f.Read(buffer, 100), 5);
  EXPECT_EQ(std::string(buffer, 5), bytes.substr(95));
  EXPECT_EQ(f.Read(buffer, 100), 0);
  f.Seek(1000, TSeekOrigin::soBeginning);
  EXPECT_EQ(f.Read(buffer, 100), 0);
  EXPECT_EQ(CatchMessage([&] { f.Write("x", 1); }), "Cannot write to a read-only mapped file.");

  // A position before the start fails as a worded read, not a wild access.
  f.Seek(-10, TSeekOrigin::soBeginning);
  const std::string m = CatchMessage([&] { f.Read(buffer, 4); });
  EXPECT_TRUE(StartsWith(m, "Failed to read 4 bytes at -10 from mapped view\r\nCannot map view of mapped stream: "))
      << m;
}

TEST_F(StreamFilesTest, MappedStreamOverAnExistingFileKeepsOrCutsItsSize) {
  const std::string path = Path("existing.bin");
  WriteFile(path, Pattern(1000));
  {
    TMappedFileStream f(path, fmOpenReadWrite);
    EXPECT_EQ(f.GetSize(), 1000);
    f.SetPosition(500);
    f.WriteBuffer("middle", 6);
    EXPECT_EQ(f.GetSize(), 1000);
  }
  std::string expected = Pattern(1000);
  expected.replace(500, 6, "middle");
  EXPECT_EQ(ReadFile(path), expected);

  int sizeEvents = 0;
  {
    TMappedFileStream f(path, fmOpenReadWrite);
    f.OnSize = [&](TMappedFileStream& s) {
      ++sizeEvents;
      EXPECT_EQ(&s, &f);
    };
    f.SetSize64(300000);  // a second view
    f.SetPosition(299990);
    f.WriteBuffer("tail", 4);
    f.SetSize(300);
    EXPECT_EQ(f.MappingSize(), 2u * 262144);  // a smaller size keeps the mapping
    f.Close();
  }
  EXPECT_EQ(sizeEvents, 2);
  EXPECT_EQ(ReadFile(path), expected.substr(0, 300));
}

TEST_F(StreamFilesTest, MappedStreamFlagsForFileSize) {
  const std::string path = Path("flags.bin");
  WriteFile(path, Pattern(100));
  {
    // No size read at open, and the file's size is never set.
    TMappedFileStream f(path, fmOpenReadWrite, 0, sfNoFileSize);
    EXPECT_EQ(f.GetSize(), 0);
    f.WriteBuffer("ab", 2);
  }
  EXPECT_EQ(fs::file_size(path), 262144u);
  {
    TMappedFileStream f(path, fmCreate, 0, sfGrowFileWithMapping);
    f.WriteBuffer("abc", 3);
    EXPECT_EQ(GetFileSize64(f.Handle()), 262144);
    f.SetPosition(262144);
    f.WriteBuffer("d", 1);
    EXPECT_EQ(GetFileSize64(f.Handle()), 2 * 262144);
  }
  EXPECT_EQ(fs::file_size(path), 262145u);
}

TEST_F(StreamFilesTest, MappedStreamSizeLimitsAreAssertions) {
  TMappedFileStream f(Path("limits.bin"), fmCreate);
  EXPECT_THROW(f.SetSize64(-1), EAssertionFailed);
  EXPECT_THROW(f.SetSize64(int64_t{1} << 31), EAssertionFailed);
  f.Seek(int64_t{1} << 31, TSeekOrigin::soBeginning);
  EXPECT_THROW(f.Write("x", 1), EAssertionFailed);
  EXPECT_EQ(f.GetSize(), 0);
}

TEST_F(StreamFilesTest, MappedStreamFlushKeepsWhatWasWritten) {
  const std::string path = Path("flush.bin");
  TMappedFileStream f(path, fmCreate);
  f.WriteBuffer("before", 6);
  f.Flush();
  EXPECT_EQ(f.Mapping(), nullptr);
  EXPECT_EQ(f.ViewCache().ViewCount(), 0u);
  f.WriteBuffer("after", 5);
  f.SetPosition(0);
  char back[11];
  f.ReadBuffer(back, 11);
  EXPECT_EQ(std::string(back, 11), "beforeafter");
  f.Close();
  EXPECT_EQ(ReadFile(path), "beforeafter");
}

// ---- whole-file routines ----

TEST_F(StreamFilesTest, CopyHandleToFileCopiesEveryViewAndReportsProgress) {
  const std::string source = Path("source.bin");
  const std::string bytes = Pattern(2 * (1 << 20) + 12345);
  WriteFile(source, bytes);
  const std::string target = Path("target.bin");
  std::vector<std::pair<int64_t, int64_t>> progress;
  {
    TFileStreamEx in(source, fmOpenRead | fmShareDenyWrite);
    in.SetPosition(100);  // the whole file is copied whatever the position
    CopyHandleToFile(in.Handle(), target, [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });
  }
  EXPECT_EQ(ReadFile(target), bytes);
  const int64_t total = static_cast<int64_t>(bytes.size());
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{0, total}, {1 << 20, total}, {2 << 20, total}}));
  EXPECT_TRUE(SameFiles(source, target));

  const std::string empty = Path("empty.bin");
  WriteFile(empty, "");
  TFileStreamEx in(empty, fmOpenRead);
  in.CopyToFile(Path("empty-copy.bin"));
  EXPECT_EQ(fs::file_size(Path("empty-copy.bin")), 0u);
}

TEST_F(StreamFilesTest, CopyHandleToStreamWritesAtThePosition) {
  const std::string source = Path("piece.bin");
  WriteFile(source, "payload");
  TFileStreamEx in(source, fmOpenRead);
  for (bool mapped : {false, true}) {
    const std::string target = Path(mapped ? "into-mapped.bin" : "into-file.bin");
    std::unique_ptr<TFileStreamEx> out = mapped ? std::make_unique<TMappedFileStream>(target, fmCreate)
                                                : std::make_unique<TFileStreamEx>(target, fmCreate);
    out->WriteBuffer("head:", 5);
    CopyHandleToStream(in.Handle(), *out);
    EXPECT_EQ(out->GetPosition(), 12);
    out->Close();
    EXPECT_EQ(ReadFile(target), "head:payload") << target;
  }
}

TEST_F(StreamFilesTest, SameFilesComparesSizeAndBytes) {
  const std::string bytes = Pattern((1 << 20) + 10);
  std::string changed = bytes;
  changed.back() ^= 0x80;
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"", "", true},
      {bytes, bytes, true},
      {bytes, bytes.substr(0, bytes.size() - 1), false},
      {bytes, changed, false},
      {"x", "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string a = Path(std::to_string(n) + "a.bin");
    const std::string b = Path(std::to_string(n++) + "b.bin");
    WriteFile(a, c.a);
    WriteFile(b, c.b);
    EXPECT_EQ(SameFiles(a, b), c.same) << n;
  }
  EXPECT_THROW(SameFiles(Path("0a.bin"), Path("none.bin")), EWin32Error);
}

TEST_F(StreamFilesTest, MapWholeFileKindsAndEmptyFiles) {
  const std::string path = Path("map.bin");
  WriteFile(path, "mapped bytes");
  const std::string empty = Path("empty.bin");
  WriteFile(empty, "");
  {
    TFileStreamEx f(empty, fmOpenRead);
    EXPECT_FALSE(MapWholeFile(f.Handle(), fmkReadOnly));
  }
  {
    TFileStreamEx f(path, fmOpenReadWrite);
    EXPECT_EQ(CatchMessage([&] { MapWholeFile(f.Handle(), 3); }), "Invalid file map-kind");
    EXPECT_FALSE(MapWholeFile(f.Handle(), 3, false));
    TMappedView view = MapWholeFile(f.Handle(), fmkReadWrite);
    ASSERT_TRUE(view);
    static_cast<char*>(view.Get())[0] = 'M';
  }
  EXPECT_EQ(ReadFile(path), "Mapped bytes");

  BY_HANDLE_FILE_INFORMATION info{};
  TMappedView copy = MapFileByName(path, fmkCopyOnWrite, &info);
  ASSERT_TRUE(copy);
  EXPECT_EQ(info.nFileSizeLow, 12u);
  EXPECT_EQ(std::string(static_cast<char*>(copy.Get()), 12), "Mapped bytes");  // valid after the file closed
  static_cast<char*>(copy.Get())[0] = 'X';
  EXPECT_EQ(ReadFile(path), "Mapped bytes");
  EXPECT_FALSE(MapFileByName(empty, fmkReadOnly));
  EXPECT_EQ(CatchMessage([&] { MapFileByName(path, -1); }), "Invalid file map-kind");
}

// ---- checked wrappers ----

TEST_F(StreamFilesTest, WrappersWordTheirFailures) {
  const std::string path = Path("wrap.bin");
  WriteFile(path, "");
  TFileStreamEx f(path, fmOpenReadWrite);

  EWin32Error e = CatchWin32([&] { CreateFileMappingChecked(f.Handle(), nullptr, PAGE_READWRITE, true, "", 0); });
  EXPECT_TRUE(StartsWith(e.Message(), "Failed to create file mapping for handle 0x" +
                                          IntToHex(reinterpret_cast<uintptr_t>(f.Handle()), 8) + " (0 bytes): "))
      << e.Message();
  EXPECT_EQ(CreateFileMappingChecked(f.Handle(), nullptr, PAGE_READWRITE, false, "", 0), nullptr);

  e = CatchWin32([&] { CreateFileMappingChecked(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, true, "Some%Name", 0); });
  EXPECT_TRUE(StartsWith(e.Message(), "Failed to create file mapping backed by system swapfile (0 bytes), "
                                      "object name is \"Some%Name\": "))
      << e.Message();

  TOwnedHandle mapping(CreateFileMappingChecked(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, true, "", 65536));
  e = CatchWin32([&] { MapViewOfFileChecked(mapping.Get(), FILE_MAP_WRITE, (uint64_t{1} << 32) + 65536, 4096); });
  EXPECT_TRUE(StartsWith(e.Message(), "Failed to map view of file mapping 0x0")) << e.Message();
  EXPECT_NE(e.Message().find(" at position 1:65536 (4096 bytes): "), std::string::npos) << e.Message();
  EXPECT_EQ(MapViewOfFileChecked(mapping.Get(), FILE_MAP_WRITE, 131072, 4096, false), nullptr);

  EXPECT_EQ(GetFileSize64(INVALID_HANDLE_VALUE, false), -1);
  e = CatchWin32([&] { GetFileSize64(INVALID_HANDLE_VALUE); });
  EXPECT_TRUE(StartsWith(e.Message(), "Failed to get file size for handle 0x0")) << e.Message();
  EXPECT_EQ(SetFilePointerChecked(f.Handle(), 10, FILE_BEGIN), 10);
  EXPECT_THROW(SetFilePointerChecked(f.Handle(), -20, FILE_CURRENT), EWin32Error);

  HANDLE h = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  CloseHandleAndZeroChecked(h);
  EXPECT_EQ(h, nullptr);
  CloseHandleAndZero(h);  // nothing for 0
  void* view = nullptr;
  UnmapViewAndNil(view);
  EXPECT_TRUE(IsInvalidHandle(INVALID_HANDLE_VALUE));
  EXPECT_FALSE(IsInvalidHandle(nullptr));
  EXPECT_TRUE(IsWriteOpenMode(fmCreate));
  EXPECT_TRUE(IsWriteOpenMode(fmOpenWrite | fmShareDenyNone));
  EXPECT_TRUE(IsWriteOpenMode(fmOpenReadWrite));
  EXPECT_FALSE(IsWriteOpenMode(fmOpenRead | fmShareExclusive));
}
