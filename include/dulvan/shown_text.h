// Text that comes from outside (callers' names in the log, paths from the installation's
// files), made safe to show on a terminal.
#pragma once

#include <cstddef>

#include <dulvan/console.h>

namespace dulvan {

// The most bytes that show_text writes for one byte of text.
constexpr std::size_t shown_byte_max = 4;

// Writes text to out as it goes to an output of that kind, and returns the end of what it
// wrote (out needs room for shown_byte_max bytes a byte of text). Into a file or pipe every
// C0 control, DEL and UTF-8 C1 control (C2 80 to C2 9F) is shown as \xHH and the other bytes
// stay as they are, so that the text is one line and moves no screen that shows it later, a
// UTF-8 one included. On a terminal every control is shown as \xHH: C0, DEL, and C1 in
// any form, a raw byte or its UTF-8 encoding. On a UTF-8 terminal the other bytes are code
// page 437, the BBS's, and show as its characters; on any other terminal every byte from
// 0x80 up is shown as \xHH too.
char* show_text(char* out, const char* text, std::size_t length, dulvan::Terminal terminal);

// A path or name for a message on standard error, shown as show_text shows it there; cut
// short with "..." when it would not fit.
struct ShownText {
    char text[1024];
};
const char* shown_on_stderr(ShownText* shown, const char* text);

} // namespace dulvan
