/*
 * Tests the native NT helpers by calling each one directly and comparing its result, or its raised
 * text caught through FailureText, with an exact string. The helpers covered turn status codes
 * into names and messages, build object-attribute records from ANSI names, read object names from
 * handles, close handles, probe memory and build session object names.
 */
#include "NativeObjects.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "FailureText.h"
#include "Objects.h"
#include "Strings.h"

namespace {

// A code is looked up in the name table built from the system header, and where two names share a
// code the first one wins, so 0 gives STATUS_SUCCESS. A code missing from the table gives the
// passed prefix plus the code as eight upper-case hex digits, so 0x0000ABCD gives "STATUS
// 0x0000ABCD".
TEST(NtStatus, NamesComeFromTheSystemHeaderFirstNameFirst) {
  struct Case {
    uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {0x00000000, "STATUS_SUCCESS"},  // before STATUS_WAIT_0 of the same code
      {0x40000000, "STATUS_OBJECT_NAME_EXISTS"},
      {0x80000005, "STATUS_BUFFER_OVERFLOW"},
      {0xC0000005, "STATUS_ACCESS_VIOLATION"},
      {0xC0000022, "STATUS_ACCESS_DENIED"},
      {0xC0000217, "STATUS_NOT_CLIENT_SESSION"},
      {0xC0020001, "RPC_NT_INVALID_STRING_BINDING"},
      {0xC0020034, "EPT_NT_INVALID_ENTRY"},
      {0xC0DEC0DE, "STATUS 0xC0DEC0DE"},
      {0x0000ABCD, "STATUS 0x0000ABCD"},
  };
  for (const Case& c : cases) EXPECT_EQ(NtStatusText(c.code, "STATUS "), c.text) << std::hex << c.code;
  // An empty prefix leaves only the hex form.
  EXPECT_EQ(NtStatusText(0x12345678, ""), "0x12345678");

  size_t count = 0;
  // The table comes back with its size in count, and each name carries one of the three prefixes
  // the header uses.
  const TNtStatusName* names = NtStatusNames(count);
  EXPECT_GT(count, 1000u);
  for (size_t i = 0; i < count; ++i) {
    const std::string name = names[i].Name;
    EXPECT_TRUE(StartsWith(name, "STATUS_") || StartsWith(name, "RPC_NT_") || StartsWith(name, "EPT_NT_")) << name;
  }
}

TEST(NtStatus, MessageAndCheck) {
  // The status part is appended after a colon as the name and then the hex code in parentheses, so
  // an unknown code shows its hex digits twice.
  EXPECT_EQ(NtStatusMessage(0xC0000022, "Failed to open"), "Failed to open: STATUS_ACCESS_DENIED (0xC0000022)");
  EXPECT_EQ(NtStatusMessage(0xC0DEC0DE, "Failed"), "Failed: STATUS 0xC0DEC0DE (0xC0DEC0DE)");
  // CheckNtStatus raises only for a nonzero status, a warning included. It fills its format from
  // the argument list before adding the status part, so "Failed to open '%s'" with "x" becomes
  // "Failed to open 'x'".
  EXPECT_EQ(FailureText([] { CheckNtStatus(0, "Never %s", {"raised"}); }), "<no failure>");
  EXPECT_EQ(FailureText([] { CheckNtStatus(0xC0000034, "Failed to open '%s'", {"x"}); }),
            "Failed to open 'x': STATUS_OBJECT_NAME_NOT_FOUND (0xC0000034)");
  // A warning is no success either.
  EXPECT_EQ(FailureText([] { CheckNtStatus(0x40000000, "Made", {}); }),
            "Made: STATUS_OBJECT_NAME_EXISTS (0x40000000)");
}

TEST(ObjectAttributes, RecordAndName) {
  TNtObjectAttributes a;
  InitObjectAttributes(a, "\\BaseNamedObjects\\Name", nullptr);
  // The record's own Length field holds the size of the system structure, which is 48 bytes in
  // 64-bit builds and 24 in 32-bit ones.
  EXPECT_EQ(a.Attributes.Length, sizeof(OBJECT_ATTRIBUTES));
  EXPECT_EQ(sizeof(OBJECT_ATTRIBUTES), sizeof(void*) == 8 ? 48u : 24u);
  EXPECT_EQ(a.Attributes.Attributes, kObjCaseInsensitive);
  EXPECT_EQ(a.Attributes.RootDirectory, nullptr);
  EXPECT_EQ(a.Attributes.SecurityDescriptor, nullptr);
  EXPECT_EQ(a.Attributes.SecurityQualityOfService, nullptr);
  // The record carries the counted string and its characters inside itself, so ObjectName and
  // Name.Buffer both point back into it.
  ASSERT_EQ(a.Attributes.ObjectName, &a.Name);
  EXPECT_EQ(a.Name.Buffer, a.NameBuffer);
  EXPECT_EQ(UnicodeStringToWide(&a.Name), u"\\BaseNamedObjects\\Name");

  // Inheritable security attributes add kObjInherit and pass their descriptor through, and a null
  // name leaves ObjectName null.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), GetSharedSecurityDescriptor(), TRUE};
  InitObjectAttributes(a, nullptr, &inherit);
  EXPECT_EQ(a.Attributes.Attributes, kObjCaseInsensitive | kObjInherit);
  EXPECT_EQ(a.Attributes.SecurityDescriptor, GetSharedSecurityDescriptor());
  EXPECT_EQ(a.Attributes.ObjectName, nullptr);
  EXPECT_EQ(UnicodeStringToWide(nullptr), u"");
}

TEST(ObjectAttributes, NameBeyondTheBufferRaises) {
  TNtObjectAttributes a;
  // A name of kObjectNameChars - 1 characters converts whole, while kObjectNameChars + 1
  // characters raise STATUS_BUFFER_OVERFLOW with the name quoted in the message.
  const std::string fits(kObjectNameChars - 1, 'n');
  InitObjectAttributes(a, fits.c_str(), nullptr);
  EXPECT_EQ(UnicodeStringToWide(&a.Name).size(), fits.size());
  const std::string tooLong(kObjectNameChars + 1, 'n');
  EXPECT_EQ(FailureText([&] { InitObjectAttributes(a, tooLong.c_str(), nullptr); }),
            "Failed to convert ansi string to unicode buffer: " + tooLong + ": STATUS_BUFFER_OVERFLOW (0x80000005)");
  // A UNICODE_STRING counts bytes in 16 bits, and 70000 characters need 140000 bytes. Only the
  // start of the message is compared because it repeats the whole name.
  const std::string huge(70000, 'n');  // beyond what a counted string can hold
  wchar_t buffer[4];
  UNICODE_STRING u;
  EXPECT_TRUE(StartsWith(FailureText([&] { AnsiToUnicodeString(huge, buffer, sizeof(buffer), u); }),
                         "Failed to convert ansi string to unicode buffer: nnn"));
}

TEST(ObjectNames, NamedEventAndBadHandle) {
  // The process id keeps the name apart from that of another test process running at the same
  // time.
  const std::string name = "cm_native_event_" + std::to_string(GetCurrentProcessId());
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, W(AnsiToWide(name)));
  ASSERT_NE(event, nullptr);
  // The name comes back as the kernel's full path, which starts with a backslash and ends with a
  // backslash and the given name. The directory part in between is not checked.
  const std::string full = GetObjectName(event);
  EXPECT_TRUE(full.size() > name.size() && full.compare(full.size() - name.size() - 1, std::string::npos, "\\" + name) == 0)
      << full;
  EXPECT_TRUE(StartsWith(full, "\\")) << full;
  CloseHandle(event);

  // An unnamed object yields an empty string rather than a failure.
  HANDLE unnamed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(GetObjectName(unnamed), "");
  CloseHandle(unnamed);

  // A handle value that names no object raises with STATUS_INVALID_HANDLE, and the handle is shown
  // in hex.
  EXPECT_EQ(FailureText([] { GetObjectName(reinterpret_cast<HANDLE>(0x7FF0)); }),
            "Failed to query object name: 0x07FF0: STATUS_INVALID_HANDLE (0xC0000008)");
}

TEST(ObjectNames, CloseNtHandle) {
  // CloseNtHandle takes the handle by reference, closes it and then nulls it. A null handle is
  // left as it is.
  HANDLE none = nullptr;
  CloseNtHandle(none);  // nothing to close
  EXPECT_EQ(none, nullptr);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE copy = event;
  CloseNtHandle(event);
  EXPECT_EQ(event, nullptr);
  // SetEvent fails on the copy only if the kernel object's handle really went away.
  EXPECT_FALSE(SetEvent(copy));  // really closed
}

TEST(Memory, IsBadMemory) {
  const size_t page = 4096;
  // Three committed pages are set up so the first stays readable, the second becomes a guard page
  // and the third is decommitted. A range can then start in good memory and run into bad.
  auto* block = static_cast<uint8_t*>(VirtualAlloc(nullptr, 3 * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(block, nullptr);
  ASSERT_TRUE(VirtualFree(block + 2 * page, page, MEM_DECOMMIT));
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(block + page, page, PAGE_READWRITE | PAGE_GUARD, &old));
  volatile int local = 0;
  struct Case {
    const void* address;
    size_t size;
    bool bad;
  };
  // A range ending on the first page's last byte is good, and one more byte makes it bad. A
  // zero-size range counts as good, and a range near the top of the address space wraps past zero.
  const Case cases[] = {
      {block, page, false},
      {block + 10, page - 10, false},
      {block + page - 1, 1, false},
      {block + page - 1, 2, true},         // reaches into the guard page
      {block + 2 * page, 1, true},         // decommitted
      {block, 3 * page, true},
      {const_cast<int*>(&local), sizeof(local), false},  // the stack's current page
      {nullptr, 1, true},
      {block, 0, false},                   // no page at all
      {reinterpret_cast<void*>(~uintptr_t{0} - 10), 100, true},  // wraps around
  };
  for (const Case& c : cases) EXPECT_EQ(IsBadMemory(c.address, c.size), c.bad) << c.address << " " << c.size;
  VirtualFree(block, 0, MEM_RELEASE);
  // After the release, the address that was good is bad.
  EXPECT_TRUE(IsBadMemory(block, 1));  // freed
}

TEST(Session, Names) {
  // The id is printed as eight upper-case hex digits, so 0xab becomes 000000AB. GlobalObjectName
  // puts the name in the global namespace, and the session data name also sits under
  // \BaseNamedObjects.
  EXPECT_EQ(SessionThreadName(0x0BADF00D), GlobalObjectName("Tovmar_SessionThread_0BADF00D"));
  EXPECT_EQ(SessionThreadName(0xab), GlobalObjectName("Tovmar_SessionThread_000000AB"));
  EXPECT_EQ(SessionDataObjectName(), "\\BaseNamedObjects\\" + GlobalObjectName("Tovmar_SessionData_0"));
  EXPECT_EQ(GlobalObjectName("x"), "Global\\x");
}

}  // namespace
