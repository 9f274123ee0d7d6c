#include "ExceptionWatcher.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <typeinfo>

#include "EventLog.h"
#include "Log.h"
#include "Objects.h"
#include "Strings.h"
#include "SysUtils.h"
#include "TextUtils.h"

namespace {

constexpr const char* kCrLf = "\r\n";
constexpr const char* kUnknownClass = "Unknown Class";
constexpr const char* kNoMessage = "No Message";

std::atomic<bool> g_installed{false};
std::atomic<TEventLog*> g_sink{nullptr};
void* g_vectoredHandler = nullptr;

// Where each live thrown object was thrown from, for the catches that take it. Kept with the
// object, not per thread: a throw and catch in between (a destructor run by the unwinding, a
// failed report) must leave the outer exception's address alone. An entry goes when the run
// time frees its object; with the table full, slots are reused in turn.
struct TThrowSite {
  void* Object;
  uintptr_t Address;
};
constexpr size_t kThrowSiteSlots = 64;
TThrowSite g_throwSites[kThrowSiteSlots];
size_t g_nextThrowSite = 0;
std::atomic_flag g_throwSitesLock = ATOMIC_FLAG_INIT;

// A spin lock: usable from the first throw on, allocates nothing, never throws.
class TThrowSitesLock {
 public:
  TThrowSitesLock() {
    while (g_throwSitesLock.test_and_set(std::memory_order_acquire)) ::SwitchToThread();
  }
  ~TThrowSitesLock() { g_throwSitesLock.clear(std::memory_order_release); }
  TThrowSitesLock(const TThrowSitesLock&) = delete;
  TThrowSitesLock& operator=(const TThrowSitesLock&) = delete;
};

TThrowSite* FindThrowSite(const void* object) {
  for (TThrowSite& site : g_throwSites)
    if (site.Object == object) return &site;
  return nullptr;
}

void KeepThrowSite(void* object, uintptr_t address) {
  TThrowSitesLock lock;
  TThrowSite* site = FindThrowSite(object);
  if (!site) site = FindThrowSite(nullptr);
  if (!site) {
    site = &g_throwSites[g_nextThrowSite];
    g_nextThrowSite = (g_nextThrowSite + 1) % kThrowSiteSlots;
  }
  *site = {object, address};
}

uintptr_t ThrowSiteOf(const void* object) {
  if (!object) return 0;
  TThrowSitesLock lock;
  const TThrowSite* site = FindThrowSite(object);
  return site ? site->Address : 0;
}

void ForgetThrowSite(const void* object) {
  if (!object) return;
  TThrowSitesLock lock;
  if (TThrowSite* site = FindThrowSite(object)) *site = {nullptr, 0};
}

std::string AddressText(uintptr_t address) { return HexDigits(address, kCallTraceDigits); }

// An object as the run time threw it: its own address and the type it was thrown as.
struct TThrown {
  void* Object = nullptr;
  const std::type_info* Type = nullptr;
};

bool IsPointer(const TThrown& thrown) { return thrown.Object && thrown.Type && thrown.Type->__is_pointer_p(); }
void* PointerValue(const TThrown& thrown) { return *static_cast<void* const*>(thrown.Object); }
bool IsNullPointer(const TThrown& thrown) { return IsPointer(thrown) && !PointerValue(thrown); }

// What a report describes: the thrown object, or the object that a thrown pointer to a class
// points to (a null pointer stays the pointer).
TThrown Described(const TThrown& thrown) {
  if (!IsPointer(thrown) || IsNullPointer(thrown)) return thrown;
  const std::type_info* pointee = static_cast<const abi::__pointer_type_info*>(thrown.Type)->__pointee;
  if (!dynamic_cast<const abi::__class_type_info*>(pointee)) return thrown;
  return {PointerValue(thrown), pointee};
}

// The object being caught, from the exception itself: the pointer a catch gets is already
// adjusted to the type the catch names (or, for a pointer, is the pointer's value), so it can
// be neither adjusted from the thrown type nor matched with the throw. For a rethrown
// exception_ptr, its primary object. Empty for an exception of another language.
TThrown CaughtException() noexcept {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*), "exception_ptr holds the object's address alone");
  const std::exception_ptr current = std::current_exception();
  TThrown thrown;
  std::memcpy(&thrown.Object, &current, sizeof(void*));
  if (thrown.Object) thrown.Type = abi::__cxa_current_exception_type();
  return thrown;
}

// The object as the class the catch asks for, or null.
template <class T>
const T* ThrownAs(const TThrown& thrown) {
  if (!thrown.Object || !thrown.Type) return nullptr;
  void* adjusted = thrown.Object;
  return typeid(T).__do_catch(thrown.Type, &adjusted, 1) ? static_cast<const T*>(adjusted) : nullptr;
}

std::string TypeName(const std::type_info* type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

// Where a what() that throws returns to while it runs on this thread (see GuardedWhat).
thread_local void** t_whatResume = nullptr;

// The object's what(), or null where it gives none. A throw out of a what() reaches its noexcept
// boundary, where the run time terminates the process: the terminate wrapper below takes that
// exception as a catch would and comes back here instead. Only what()'s own frame is left
// without its clean-up, as the terminate would leave it; the frames it called were unwound.
__attribute__((noinline)) const char* GuardedWhat(const std::exception& e) noexcept {
  void* resume[5];
  // The system's dispatch of the throw (64-bit build) chains frames of its own to the thread
  // block, which the jump back leaves behind.
  _EXCEPTION_REGISTRATION_RECORD* volatile const chain = CurrentThreadBlock().ExceptionList;
  if (__builtin_setjmp(resume)) {
    CurrentThreadBlock().ExceptionList = chain;
    t_whatResume = nullptr;
    return nullptr;
  }
  t_whatResume = resume;
  const char* const text = e.what();
  t_whatResume = nullptr;
  return text;
}

// The message of a standard exception, whatever its what() does.
const char* MessageOf(const std::exception& e) noexcept {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return ExceptionText(e);
  const char* const text = GuardedWhat(e);
  return text ? text : kNoMessage;
}

// Class name and message of a thrown object, each on its own: a part that cannot be had
// (memory runs short) keeps its stand-in, and the report goes on with the rest.
void DescribeObject(const TThrown& thrown, std::string& className, std::string& message) noexcept {
  const Exception* e = ThrownAs<Exception>(thrown);
  const std::exception* standard = e ? nullptr : ThrownAs<std::exception>(thrown);
  try {
    if (e)
      className = e->ClassName();
    else if (thrown.Type)
      className = TypeName(thrown.Type);
  } catch (...) {
  }
  try {
    if (e)
      message = e->Message();
    else if (standard)
      message = MessageOf(*standard);
  } catch (...) {
  }
}

TEventLog& Sink() {
  TEventLog* sink = g_sink.load();
  return sink ? *sink : DefaultEventLog();
}

void WriteToSink(const std::string& text) {
  try {
    Sink().Write(text, true, 1, {}, kCurrentEventGroup);
  } catch (const std::exception& e) {
    LogWrite(std::string("Error writing exception to event log: ") + MessageOf(e), lfAlways);
  } catch (...) {
    LogWrite("Error writing exception to event log: " + std::string(kNoMessage), lfAlways);
  }
}

void WriteReport(const std::string& text) {
  LogWrite(text, lfAlways);
  WriteToSink(text);
}

void ReportFailure(const char* failureText, const char* message) noexcept {
  try {
    WriteReport(failureText + std::string(message));
  } catch (...) {
    // Nothing more can be written; the program's exception goes on as it was.
  }
}

// Runs inside the caller's report scope. A report that failed on the way is reported in its
// place; nothing leaves: the exception being reported must go on as the program raised it.
template <class Build>
void Report(const char* failureText, Build build) noexcept {
  try {
    WriteReport(build());
  } catch (const std::exception& e) {
    ReportFailure(failureText, MessageOf(e));
  } catch (...) {
    ReportFailure(failureText, kNoMessage);
  }
}

void ReportRaised(const TThrown& thrown, const void* stackPosition) noexcept {
  if (InExceptionReport()) return;
  TExceptionReportScope inReport;  // before anything that may throw: such a throw is not reported
  const TThrown described = Described(thrown);
  if (ThrownAs<EAbort>(described)) return;
  Report("Error logging raised exception: ", [&] {
    std::string className = kUnknownClass, message = kNoMessage;
    DescribeObject(described, className, message);
    return FormatHeaderLine("Raised Exception", '-') + kCrLf + className + " " + ProcessInfoLine() + kCrLf + kCrLf +
           message + kCrLf + kCrLf + GetCallTraceFrom(stackPosition) + kCrLf + kCrLf;
  });
}

std::string OfferedText(const std::string& className, uint32_t code, uint32_t flags, uintptr_t address,
                        const std::string& message, const std::string& trace) {
  return FormatHeaderLine("Exception", '-') + kCrLf + className + "   Code=0x" + HexDigits(code, 8) + "   Flags=0x" +
         IntToHex(flags, 1) + "   Addr=0x" + AddressText(address) + "   PID=" + UIntToStr(::GetCurrentProcessId()) +
         "   TID=" + GetThreadText() + "   Build=" + UIntToStr(kLogBuildNumber) + kCrLf + kCrLf + message + kCrLf +
         kCrLf + trace + kCrLf;
}

// A C++ object that a catch block takes.
void ReportCaught(const TThrown& thrown) noexcept {
  if (InExceptionReport()) return;
  TExceptionReportScope inReport;
  const TThrown described = Described(thrown);
  if (ThrownAs<EAbort>(described)) return;
  const uintptr_t address = ThrowSiteOf(thrown.Object);
  Report("Error logging exception: ", [&] {
    std::string className = kUnknownClass, message = kNoMessage;
    DescribeObject(described, className, message);
    return OfferedText(className, kCppExceptionCode, EXCEPTION_NONCONTINUABLE, address, message, GetCallTrace());
  });
}

LONG CALLBACK VectoredHandler(EXCEPTION_POINTERS* info) {
  if (!g_installed.load() || !info) return EXCEPTION_CONTINUE_SEARCH;
  if (info->ExceptionRecord && !IsWatchedExceptionCode(info->ExceptionRecord->ExceptionCode))
    return EXCEPTION_CONTINUE_SEARCH;
  ReportSystemException(*info);
  return EXCEPTION_CONTINUE_SEARCH;  // handled, or not, as before
}

}  // namespace

// The wrapped entry points of the C++ run time (-Wl,--wrap).
extern "C" {
[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destructor)(void*));
void* __real___cxa_begin_catch(void* exception) noexcept;
void __real___cxa_free_exception(void* object) noexcept;
[[noreturn]] void __real___cxa_call_terminate(void* exception) noexcept;

[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  if (g_installed.load()) {
    KeepThrowSite(object, reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
    ReportRaised({object, type}, __builtin_frame_address(0));
  }
  __real___cxa_throw(object, type, destructor);
}

void* __wrap___cxa_begin_catch(void* exception) noexcept {
  void* caught = __real___cxa_begin_catch(exception);
  if (g_installed.load()) {
    // No object: the run time on its way to terminate with an exception that nothing catches,
    // unless a catch by pointer takes a null pointer.
    const TThrown thrown = CaughtException();
    if (thrown.Object && (caught || IsNullPointer(thrown))) ReportCaught(thrown);
  }
  return caught;
}

void __wrap___cxa_free_exception(void* object) noexcept {
  ForgetThrowSite(object);
  __real___cxa_free_exception(object);
}

// An exception at a noexcept boundary. Out of a what() that the watcher called: caught and done
// with, as by a catch (...), and GuardedWhat answers no text.
[[noreturn]] void __wrap___cxa_call_terminate(void* exception) noexcept {
  if (void** const resume = t_whatResume; resume && exception) {
    t_whatResume = nullptr;
    __real___cxa_begin_catch(exception);
    abi::__cxa_end_catch();
    __builtin_longjmp(resume, 1);
  }
  __real___cxa_call_terminate(exception);
}
}

void ReportSystemException(const EXCEPTION_POINTERS& info) {
  if (InExceptionReport()) return;
  TExceptionReportScope inReport;
  Report("Error logging exception: ", [&] {
    const EXCEPTION_RECORD* record = info.ExceptionRecord;
    const CONTEXT* context = info.ContextRecord;
    if (!record || !context) {
      return FormatHeaderLine("Exception", '-') + kCrLf +
             (record ? "No exception context available!" : "No exception record available!") + kCrLf;
    }
    TExceptionTranslation translation;
    try {
      translation = TranslateExceptionRecord(*record);
    } catch (...) {
      translation = {kUnknownClass, kNoMessage};
    }
#ifdef _WIN64
    const uintptr_t ip = context->Rip, sp = context->Rsp;
#else
    const uintptr_t ip = context->Eip, sp = context->Esp;
#endif
    return OfferedText(translation.ClassName, record->ExceptionCode, record->ExceptionFlags,
                       reinterpret_cast<uintptr_t>(record->ExceptionAddress), translation.Message,
                       GetCallTraceFrom(reinterpret_cast<const void*>(sp), ip));
  });
}

TExceptionTranslation TranslateExceptionRecord(const EXCEPTION_RECORD& r) {
  switch (r.ExceptionCode) {
    case EXCEPTION_ACCESS_VIOLATION: {
      const ULONG_PTR kind = r.NumberParameters >= 2 ? r.ExceptionInformation[0] : 0;
      const uintptr_t target = r.NumberParameters >= 2 ? r.ExceptionInformation[1] : 0;
      const char* operation = kind == 1 ? "Write" : kind == 8 ? "Execute" : "Read";
      return {"EAccessViolation", "Access violation at address " +
                                      AddressText(reinterpret_cast<uintptr_t>(r.ExceptionAddress)) + ". " + operation +
                                      " of address " + AddressText(target)};
    }
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return {"EDivByZero", "Division by zero"};
    case EXCEPTION_INT_OVERFLOW: return {"EIntOverflow", "Integer overflow"};
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return {"ERangeError", "Range check error"};
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: return {"EZeroDivide", "Floating point division by zero"};
    case EXCEPTION_FLT_OVERFLOW: return {"EOverflow", "Floating point overflow"};
    case EXCEPTION_FLT_UNDERFLOW: return {"EUnderflow", "Floating point underflow"};
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_STACK_CHECK: return {"EInvalidOp", "Invalid floating point operation"};
    case EXCEPTION_STACK_OVERFLOW: return {"EStackOverflow", "Stack overflow"};
    case EXCEPTION_PRIV_INSTRUCTION: return {"EPrivilege", "Privileged instruction"};
    case STATUS_CONTROL_C_EXIT: return {"EControlC", "Control-C hit"};
    default: return {"EExternalException", "External exception " + IntToHex(r.ExceptionCode, 1)};
  }
}

bool IsWatchedExceptionCode(uint32_t code) {
  if (code == 0x406D1388) return false;                          // a thread's name for a debugger
  if ((code & 0xFFFF0000u) == 0x40010000u) return false;         // debugger notifications and output
  if ((code & 0x00FFFFFFu) == (kCppExceptionCode & 0x00FFFFFFu)) return false;  // reported as thrown and caught
  return true;
}

void SetExceptionWatcherSink(TEventLog* sink) { g_sink.store(sink); }

bool ExceptionWatcherInstalled() { return g_installed.load(); }

void ExceptionWatcherInitialize() {
  if (g_installed.load() || !SystemValues().IsWindowsNT) return;
  // First in the chain, so that no other handler can hide an exception from it.
  g_vectoredHandler = ::AddVectoredExceptionHandler(1, VectoredHandler);
  if (!g_vectoredHandler) {
    LogWrite(std::string("Failed to hook any-exception handler!") + kCrLf, lfAlways);
    LogWrite(std::string("Failed to hook on-exception handler!") + kCrLf, lfAlways);
  }
  g_installed.store(true);
}

void ExceptionWatcherFinalize() {
  g_installed.store(false);
  if (g_vectoredHandler) ::RemoveVectoredExceptionHandler(g_vectoredHandler);
  g_vectoredHandler = nullptr;
}
