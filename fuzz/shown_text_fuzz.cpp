// The text shown from outside (callers' names, paths from the installation's files), judged
// against <dulvan/shown_text.h>: into a file it stays as it is but for its controls (C0, DEL,
// C1 in UTF-8); on a terminal no control reaches it raw (C0, DEL, C1 as a byte or in UTF-8), every
// printable ASCII byte does, in order, and no byte takes more than shown_byte_max; shown_on_stderr
// stays in its buffer.
#include <dulvan/console.h>
#include <dulvan/shown_text.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"

using namespace dulvan;

namespace {

std::string shown(const std::string& text, Terminal terminal) {
    std::vector<char> out(text.size() * shown_byte_max + 1, '#');
    char* end = show_text(out.data(), text.data(), text.size(), terminal);
    fuzz::expect(end >= out.data() && end <= out.data() + text.size() * shown_byte_max,
                 "show_text's end", text);
    fuzz::expect(out[text.size() * shown_byte_max] == '#', "show_text wrote past its room", text);
    return std::string(out.data(), end);
}

std::string escaped(unsigned char byte) {
    static const char hex[] = "0123456789ABCDEF";
    return std::string("\\x") + hex[byte >> 4] + hex[byte & 0xF];
}

bool printable_ascii(unsigned char byte) {
    return byte >= 0x20 && byte < 0x7F;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string into_file;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            into_file += escaped(byte) + escaped(next);
            ++i;
        } else {
            into_file += byte < 0x20 || byte == 0x7F ? escaped(byte)
                                                     : std::string(1, static_cast<char>(byte));
        }
    }
    fuzz::expect(shown(text, Terminal::none) == into_file, "into a file, not only controls escaped",
                 text);

    std::string other;
    for (unsigned char byte : text)
        other += printable_ascii(byte) ? std::string(1, static_cast<char>(byte)) : escaped(byte);
    fuzz::expect(shown(text, Terminal::other) == other, "on a terminal of another set", text);

    std::string utf8 = shown(text, Terminal::utf8);
    std::string ascii_in, ascii_out;
    for (unsigned char byte : text)
        if (printable_ascii(byte)) ascii_in += static_cast<char>(byte);
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        unsigned char byte = static_cast<unsigned char>(utf8[i]);
        fuzz::expect(byte >= 0x20 && byte != 0x7F, "a control reaches a UTF-8 terminal raw", text);
        fuzz::expect(!(byte == 0xC2 && i + 1 < utf8.size() &&
                       static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
                       static_cast<unsigned char>(utf8[i + 1]) <= 0x9F),
                     "a C1 control reaches a UTF-8 terminal", text);
        if (byte >= 0x80 && byte <= 0x9F) {
            // Only as a continuation byte of a character of two bytes or more, never alone.
            fuzz::expect(i > 0 && static_cast<unsigned char>(utf8[i - 1]) >= 0x80,
                         "a raw C1 byte reaches a UTF-8 terminal", text);
        }
    }
    // The escapes themselves are printable ASCII: drop them and the rest is what came in.
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if (utf8[i] == '\\' && i + 3 < utf8.size() && utf8[i + 1] == 'x') {
            i += 3;
            continue;
        }
        if (printable_ascii(static_cast<unsigned char>(utf8[i]))) ascii_out += utf8[i];
    }
    if (text.find('\\') == std::string::npos)
        fuzz::expect(ascii_out == ascii_in, "printable ASCII lost on a UTF-8 terminal", text);

    std::string nul_ended = text.substr(0, text.find('\0'));
    ShownText on_stderr;
    std::memset(on_stderr.text, '#', sizeof on_stderr.text);
    const char* result = shown_on_stderr(&on_stderr, nul_ended.c_str());
    fuzz::expect(result == on_stderr.text, "shown_on_stderr's buffer");
    const void* nul = std::memchr(on_stderr.text, '\0', sizeof on_stderr.text);
    fuzz::expect(nul != nullptr, "shown_on_stderr's text is not ended", nul_ended);
    std::size_t length = static_cast<const char*>(nul) - on_stderr.text;
    std::size_t room = (sizeof on_stderr.text - 4) / shown_byte_max;
    if (nul_ended.size() > room)
        fuzz::expect(length >= 3 && std::string(on_stderr.text + length - 3) == "...",
                     "a long text shown on stderr is not marked as cut", nul_ended);
    else
        fuzz::expect(std::string(on_stderr.text, length) == shown(nul_ended, terminal_kind(stderr)),
                     "shown_on_stderr shows it otherwise than show_text", nul_ended);
    return 0;
}
