// 8-bit strings (bytes in the system code page) and wide strings (UTF-16).
#pragma once

#include <string>
#include <string_view>

using WideString = std::u16string;

// Conversions through the system code page (Windows: the ANSI code page;
// elsewhere Windows-1252, the Western default).
// A character the code page lacks becomes "?" (never a look-alike of another character).
WideString AnsiToWide(std::string_view s);
std::string WideToAnsi(std::u16string_view s);
// For text that names something (a path, a command line): a character the code page lacks is
// an EConvertError "Cannot convert "%s" to the code page: character U+%.4X has no equivalent".
std::string WideToAnsiChecked(std::u16string_view s);

// Exact conversions between UTF-8 and UTF-16; invalid input becomes U+FFFD.
WideString Utf8ToWide(std::string_view s);
std::string WideToUtf8(std::u16string_view s);
