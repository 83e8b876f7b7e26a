#include <dulvan/shown_text.h>

#include <cstring>

namespace dulvan {

namespace {

bool is_control(unsigned char byte) {
    return byte < 0x20 || byte == 0x7F;
}

bool is_c1(unsigned char byte) {
    return byte >= 0x80 && byte <= 0x9F;
}

// Whether the bytes at i are a C1 control in UTF-8 (C2 80 to C2 9F).
bool starts_utf8_c1(const char* text, std::size_t length, std::size_t i) {
    return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < length &&
           is_c1(static_cast<unsigned char>(text[i + 1]));
}

// Writes four characters and no terminator: byte 0x1B becomes \x1B.
char* escaped(char* out, unsigned char byte) {
    static const char hex[] = "0123456789ABCDEF";
    *out++ = '\\';
    *out++ = 'x';
    *out++ = hex[byte >> 4];
    *out++ = hex[byte & 0xF];
    return out;
}

// A byte from 0x80 up on a UTF-8 terminal: its code page 437 character, unless the converter
// has none or gives a C1 control.
char* as_cp437(char* out, unsigned char byte) {
    char utf8[4];
    std::size_t length = cp437_to_utf8(byte, utf8);
    // UTF-8 encodes U+0080 to U+009F as 0xC2 followed by 0x80 to 0x9F.
    bool c1 = length == 2 && static_cast<unsigned char>(utf8[0]) == 0xC2 &&
              is_c1(static_cast<unsigned char>(utf8[1]));
    if (length == 0 || c1) return escaped(out, byte);
    std::memcpy(out, utf8, length);
    return out + length;
}

} // namespace

char* show_text(char* out, const char* text, std::size_t length, Terminal terminal) {
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        // Into a file the BBS's own bytes stay as it wrote them, for a reader that knows its
        // code page; only a control could make one line look like two, or move a screen
        // that shows the file later.
        if (terminal == Terminal::none) {
            if (is_control(byte)) {
                out = escaped(out, byte);
            } else if (starts_utf8_c1(text, length, i)) {
                // Cron's mail and the journal are read on a UTF-8 screen, where this pair
                // is a control (CSI, OSC) as surely as ESC is.
                out = escaped(out, byte);
                out = escaped(out, static_cast<unsigned char>(text[++i]));
            } else {
                *out++ = text[i];
            }
        } else if (byte < 0x80 && !is_control(byte)) {
            *out++ = text[i];
        } else if (is_control(byte) || terminal == Terminal::other) {
            out = escaped(out, byte);
        } else if (starts_utf8_c1(text, length, i)) {
            // A C1 control in UTF-8: a terminal that takes the name as UTF-8 would obey it.
            out = escaped(out, byte);
            out = escaped(out, static_cast<unsigned char>(text[++i]));
        } else {
            out = as_cp437(out, byte);
        }
    }
    return out;
}

const char* shown_on_stderr(ShownText* shown, const char* text) {
    constexpr char cut[] = "...";
    // Sized for the worst case, with every byte growing to shown_byte_max; sizeof cut also
    // reserves the final null.
    constexpr std::size_t room = (sizeof shown->text - sizeof cut) / shown_byte_max;
    std::size_t length = std::strlen(text);
    bool too_long = length > room;
    char* end = show_text(shown->text, text, too_long ? room : length, terminal_kind(stderr));
    if (too_long) {
        std::memcpy(end, cut, sizeof cut - 1);
        end += sizeof cut - 1;
    }
    *end = '\0';
    return shown->text;
}

} // namespace dulvan
