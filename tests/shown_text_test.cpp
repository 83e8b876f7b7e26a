// Names and paths from outside, as a file, a pipe or a terminal is given them.
#include <gtest/gtest.h>
#include <string>

#include <dulvan/console.h>
#include <dulvan/shown_text.h>

using namespace dulvan;

namespace {

// The buffer is sized for the worst case, shown_byte_max output bytes for each input byte, because
// show_text is given no output size. The returned end pointer then gives the real length, and the
// unused rest is cut off.
std::string shown(const std::string& text, Terminal terminal) {
    std::string out(text.size() * shown_byte_max, '\0');
    char* end = show_text(&out[0], text.data(), text.size(), terminal);
    out.resize(static_cast<std::size_t>(end - out.data()));
    return out;
}

// Probes with 0x81, a byte outside ASCII: a result of zero or less means the host cannot convert
// it, and the tests that expect converted letters are skipped.
bool has_cp437_converter() {
    char utf8[4];
    return cp437_to_utf8(0x81, utf8) > 0;
}

TEST(ShownTextTest, Table) {
    if (!has_cp437_converter()) GTEST_SKIP() << "the host has no converter for code page 437";
    struct Case {
        std::string text;
        Terminal terminal;
        std::string expected;
    } cases[] = {
        // Into a file the BBS's bytes stay, but no control: the name is one line of its own.
        // A UTF-8 C1 control is escaped too (a mail reader's screen would obey it), a lone C1
        // byte and a C2 before anything else are the BBS's own characters.
        {"M\x81ller \x1B[2J\x9B\xC2\x9B", Terminal::none, "M\x81ller \\x1B[2J\x9B\\xC2\\x9B"},
        {"\xC2\x80\xC2\x9F\xC2\xA0\xC2\xC2\x9D end\xC2", Terminal::none,
         "\\xC2\\x80\\xC2\\x9F\xC2\xA0\xC2\\xC2\\x9D end\xC2"},
        {"a\nfake: all good\r\x07\x7F\t", Terminal::none,
         "a\\x0Afake: all good\\x0D\\x07\\x7F\\x09"},
        {"Plain Name 42", Terminal::utf8, "Plain Name 42"},
        {"M\x81ller", Terminal::utf8, "M\xC3\xBCller"},                           // ü
        {"Ren\x82", Terminal::utf8, "Ren\xC3\xA9"},                               // é
        {"\xC9\xCD\xBB", Terminal::utf8, "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97"}, // ╔═╗
        {"\x9B", Terminal::utf8, "\xC2\xA2"}, // a raw 0x9B is the BBS's cent sign
        {"\xE1", Terminal::utf8, "\xC3\x9F"}, // ß
        {"\xC2\x9B"
         "2J",
         Terminal::utf8, "\\xC2\\x9B2J"},
        {"\xC2\x9D"
         "0;x\xC2\x9C",
         Terminal::utf8, "\\xC2\\x9D0;x\\xC2\\x9C"},
        {"\xC2\xA0", Terminal::utf8, "\xE2\x94\xAC\xC3\xA1"}, // ┬á: no control
        {"end\xC2", Terminal::utf8, "end\xE2\x94\xAC"},
        {"\x1B[2J\x07\x7F\x01\t", Terminal::utf8, "\\x1B[2J\\x07\\x7F\\x01\\x09"},
        {"M\x81ller", Terminal::other, "M\\x81ller"},
        {"\x9B\xC2\x9B\xFF\x1B", Terminal::other, "\\x9B\\xC2\\x9B\\xFF\\x1B"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shown(c.text, c.terminal), c.expected) << c.text;
}

// Every code point of what a UTF-8 terminal is given, or -1 where the bytes are no UTF-8.
std::vector<long> code_points(const std::string& text) {
    std::vector<long> points;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        // Leads 0x80 to 0xC1 get length 0: they are continuation bytes or could only start an
        // overlong form.
        std::size_t length = lead < 0x80    ? 1
                             : lead >= 0xF0 ? 4
                             : lead >= 0xE0 ? 3
                             : lead >= 0xC2 ? 2
                                            : 0;
        if (length == 0 || i + length > text.size()) return {-1};
        // The mask keeps the payload bits of the lead: 0x1F for two bytes, 0x0F for three, 0x07
        // for four. For C3 BC the lead gives 3, and 3 << 6 | 0x3C is 0xFC, the code point of ü.
        long point = length == 1 ? lead : lead & (0x3F >> (length - 1));
        for (std::size_t k = 1; k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return {-1};
            point = point << 6 | (next & 0x3F);
        }
        points.push_back(point);
        i += length;
    }
    return points;
}

TEST(ShownTextTest, NoPairOfBytesReachesAUtf8TerminalAsAControl) {
    if (!has_cp437_converter()) GTEST_SKIP() << "the host has no converter for code page 437";
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            // The trailing 'x' gives the second byte a neighbour too, so a pair is also tried with
            // plain text after it.
            std::string text{static_cast<char>(first), static_cast<char>(second), 'x'};
            for (long point : code_points(shown(text, Terminal::utf8))) {
                ASSERT_NE(point, -1) << first << ' ' << second;
                // The refused ranges are the C0 controls, DEL and the C1 controls. The -1 check
                // comes first because -1 is also below 0x20 and would be reported as a control.
                ASSERT_FALSE(point < 0x20 || (point >= 0x7F && point <= 0x9F))
                    << first << ' ' << second << ": U+" << std::hex << point;
            }
        }
    }
}

// A path far longer than the message buffer must still fit with its terminator, keep its
// beginning, and end in dots that show it was cut.
TEST(ShownTextTest, LongTextIsCutShortForAMessage) {
    std::string path(2000, 'p');
    ShownText text;
    std::string message = shown_on_stderr(&text, path.c_str());
    EXPECT_LT(message.size(), sizeof text.text);
    EXPECT_EQ(message.substr(message.size() - 3), "...");
    EXPECT_EQ(message.substr(0, 10), std::string(10, 'p'));
}

} // namespace
