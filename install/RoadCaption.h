// The product caption on the setup program's command line, and the package's setup date.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The caption as it may follow " /ProductCaption=" unquoted: blanks stay (the setup program
// expects them), but nothing in it can end the argument or start one of its own: double quotes
// and control characters go, and a "/" or "-" that begins a word loses its switch meaning by
// being dropped ("Velloran /quiet" gives "Velloran quiet").
std::string CaptionForCommandLine(std::string_view caption);

class TSetupPacket;

// The package's setup date as a 64-bit file time, taken as UTC (no time-zone conversion).
// False, and 0, when the system cannot convert it (before 1601 or out of range).
bool SetupDateTimeToFileTime(const TSetupPacket& packet, uint64_t& fileTime);
