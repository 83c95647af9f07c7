// The "system ANSI code page": Linux has none, so it is a process-wide
// setting (Windows-1252 unless set), converted with iconv.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace smpp {

// Takes an iconv name or a Windows code page number ("1251", "CP1251",
// "WINDOWS-1251"). Raises std::invalid_argument for an unknown one.
void SetAnsiCodePage(std::string_view name);
std::string AnsiCodePage();

// ANSI bytes to UTF-16 code units; writes at most `capacity` units and
// returns how many. A byte the code page does not define becomes U+FFFD.
std::size_t AnsiToUtf16(std::string_view text, char16_t* out,
                        std::size_t capacity);
std::u16string AnsiToUtf16(std::string_view text);

// UTF-16 to ANSI bytes; a character the code page lacks becomes one '?'
// (a surrogate pair is one character), never a look-alike letter.
std::string Utf16ToAnsi(std::u16string_view text);

}  // namespace smpp
