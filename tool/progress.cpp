#include "progress.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include <dulvan/console.h>

using namespace dulvan;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto redraw_every = std::chrono::milliseconds(250);
constexpr int line_width = 79; // a line never wraps on an 80-column terminal

struct Line {
    bool on = false;      // standard error is a terminal and the first pass is going
    bool drawn = false;   // the line is on the terminal now
    bool started = false; // at least one draw, so the next waits its turn
    std::uint64_t total = 0;
    Clock::time_point began, last;
};

Line line;

// "\r", the width in spaces, "\r": writes over whatever the line holds.
char cover[line_width + 3];

void write_err(const char* text, std::size_t length) {
    write_stream(stderr, text, length);
}

} // namespace

void start_progress(std::uint64_t total) {
    line = Line{};
    line.on = terminal_kind(stderr) != Terminal::none && total > 0;
    line.total = total;
    line.began = Clock::now();
}

void show_progress(std::uint64_t done) {
    if (!line.on) return;
    Clock::time_point now = Clock::now();
    if (line.started && now - line.last < redraw_every) return;
    line.started = true;
    line.last = now;
    double seconds = std::chrono::duration<double>(now - line.began).count();
    if (done > line.total) done = line.total;
    char text[128];
    int length = std::snprintf(
        text, sizeof text, "\r%llu of %llu records, %d%%, %.0f records/s",
        static_cast<unsigned long long>(done), static_cast<unsigned long long>(line.total),
        static_cast<int>(done * 100 / line.total), seconds > 0 ? done / seconds : 0.0);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) return;
    clear_progress();
    write_err(text, static_cast<std::size_t>(length));
    line.drawn = true;
}

void clear_progress() {
    if (!line.drawn) return;
    line.drawn = false;
    const char* covered = progress_cover();
    write_err(covered, std::strlen(covered));
}

void end_progress() {
    clear_progress();
    line.on = false;
}

const char* progress_cover() {
    if (terminal_kind(stderr) == Terminal::none) return "";
    if (cover[0] == '\0') {
        cover[0] = '\r';
        std::memset(cover + 1, ' ', line_width);
        cover[line_width + 1] = '\r';
        cover[line_width + 2] = '\0';
    }
    return cover;
}
