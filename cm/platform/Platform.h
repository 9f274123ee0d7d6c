// The narrow seam between the portable core and the operating system.
// One implementation per system: win/ and posix/.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Days since 1899-12-30, the fraction the time of day (the same alias as DateUtils.h).
using TDateTime = double;

namespace platform {

// Through the system's 8-bit code page.
std::u16string AnsiToWide(std::string_view s);
std::string WideToAnsi(std::u16string_view s);

// The system's raw text for an error code in the neutral language ("" when it has none).
std::string SystemErrorText(uint32_t code);

// The local date and time now as a TDateTime (days since 1899-12-30), to the millisecond.
TDateTime LocalNow();

}  // namespace platform
