// The message framework's Windows seams: loading from a file and duplicating handle fields.
#include <gtest/gtest.h>

#include <windows.h>

#include "Objects.h"
#include "PacketFields.h"
#include "StreamUtils.h"

namespace {

// THandlePacket has two handle fields and a string, and its Fields table lists all three for
// serialization; the tests rely on None staying zero to show that a zero handle is left alone by
// DuplicateHandles.
class THandlePacket : public TPacketT<THandlePacket> {
  CM_PACKET(THandlePacket, TPacket, "{3E4F5A6B-7C8D-4E9F-A0B1-C2D3E4F5A6B7}")
 public:
  THandleValue Event;
  THandleValue None;
  std::string Name;
  static constexpr auto Fields() {
    return FieldTable(Field(&THandlePacket::Event, "Event", wSized), Field(&THandlePacket::None, "None", wSized),
                      Field(&THandlePacket::Name, "Name", wString));
  }
};
CM_PACKET_DEFINE(THandlePacket)

class PacketFiles : public ::testing::Test {
 protected:
  // Initialization and class registration run once for the suite, before any test here saves or
  // loads a THandlePacket.
  static void SetUpTestSuite() {
    PacketsInitialize();
    RegisterPacketClass(THandlePacket::StaticClass());
  }
  void SetUp() override {
    // The process id in the name keeps concurrent runs from sharing one file; TearDown deletes it
    // after each test.
    path_ = GetTempDirectory() + "packet_" + std::to_string(GetCurrentProcessId()) + ".dat";
  }
  void TearDown() override { DeleteFileA(path_.c_str()); }
  std::string path_;
};

TEST_F(PacketFiles, LoadFromFileAndItsContext) {
  THandlePacket p;
  p.Name = "saved";
  {
    // The inner scope closes the stream before LoadFromFile opens the same file.
    TFileStreamEx file(path_, fmCreate);
    p.SaveToStream(file);
  }
  THandlePacket q;
  q.LoadFromFile(path_);
  EXPECT_EQ(q.Name, "saved");

  // Held open without sharing: the failure carries the context and keeps its class and code.
  HANDLE busy = CreateFileA(path_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // busy was opened with share mode 0, so every other open fails with ERROR_SHARING_VIOLATION
  // until CloseHandle below.
  ASSERT_NE(busy, INVALID_HANDLE_VALUE);
  try {
    q.LoadFromFile(path_);
    ADD_FAILURE() << "a file held without sharing was opened";
  } catch (const EWin32Error& e) {
    // rfind with position 0 returns 0 only when the message starts with the context text, so the
    // prefix is checked and the system text after it may vary.
    EXPECT_EQ(e.Message().rfind("Failed to load packet THandlePacket from file " + path_ + "\r\nCannot open file: ", 0),
              0u)
        << e.Message();
    EXPECT_EQ(e.ErrorCode, static_cast<uint32_t>(ERROR_SHARING_VIOLATION));
  }
  CloseHandle(busy);
  try {
    q.LoadFromFile(path_ + ".missing");
    ADD_FAILURE();
  } catch (const EWin32Error& e) {
    EXPECT_EQ(e.ErrorCode, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
  }
}

TEST_F(PacketFiles, DuplicateHandlesMakesNewHandlesAndLeavesZero) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  THandlePacket p;
  // Value holds 32 bits, so the HANDLE goes through uintptr_t and is narrowed to uint32_t.
  p.Event.Value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event));
  p.DuplicateHandles(GetCurrentProcess(), GetCurrentProcess());
  EXPECT_NE(p.Event.Value, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event)));
  EXPECT_EQ(p.None.Value, 0u);
  HANDLE duplicate = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(p.Event.Value));
  SetEvent(event);
  // Signalling the original and finding the duplicate signalled shows that both refer to the same
  // event object.
  EXPECT_EQ(WaitForSingleObject(duplicate, 0), WAIT_OBJECT_0);
  CloseHandle(duplicate);
  CloseHandle(event);
  THandlePacket bad;
  // This value is not expected to name an open handle, so duplication fails and surfaces as
  // EWin32Error.
  bad.Event.Value = 0x7FFFFFF0;
  EXPECT_THROW(bad.DuplicateHandles(GetCurrentProcess(), GetCurrentProcess()), EWin32Error);
}

}  // namespace
