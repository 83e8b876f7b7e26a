#include "progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <dulvan/console.h>

using namespace dulvan;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto redraw_every = std::chrono::milliseconds(250);
// On a terminal that does not say its width, the line fits 80 columns.
constexpr int usual_columns = 80;
// The widest line drawn, and the widest cover of the interruption's message.
constexpr int widest_line = 79;

struct Line {
    bool on = false;      // standard error is a terminal and the first pass is going
    int drawn = 0;        // the columns the line takes on the terminal now; 0: not shown
    bool started = false; // at least one draw, so the next waits its turn
    std::uint64_t total = 0;
    Clock::time_point began, last;
};

Line line;

// What cover_of fills: it writes over whatever the line holds.
char cover[widest_line + 3];

void write_err(const char* text, std::size_t length) {
    write_stream(stderr, text, length);
}

// The columns a line may take without wrapping: one less than the terminal has now, asked at
// each draw, so that a window made narrower meanwhile is followed.
int room() {
    int columns = terminal_columns(stderr);
    if (columns <= 0) columns = usual_columns;
    return std::min(columns - 1, widest_line);
}

// "\r" and the spaces over width columns, and "\r" again.
const char* cover_of(int width) {
    width = std::max(0, std::min(width, widest_line));
    cover[0] = '\r';
    std::memset(cover + 1, ' ', static_cast<std::size_t>(width));
    cover[width + 1] = '\r';
    cover[width + 2] = '\0';
    return cover;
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
    unsigned long long shown_done = done, shown_total = line.total;
    int percent = static_cast<int>(done * 100 / line.total);
    // The widest form that fits the terminal: shortened on a narrow one, down to the
    // percentage alone, and nothing on one narrower still.
    int width = room();
    char text[128];
    int length =
        std::snprintf(text, sizeof text, "%llu of %llu records, %d%%, %.0f records/s", shown_done,
                      shown_total, percent, seconds > 0 ? done / seconds : 0.0);
    if (length > width)
        length = std::snprintf(text, sizeof text, "%llu of %llu records, %d%%", shown_done,
                               shown_total, percent);
    if (length > width) length = std::snprintf(text, sizeof text, "%d%%", percent);
    clear_progress();
    if (length <= 0 || length > width || static_cast<std::size_t>(length) >= sizeof text) return;
    write_err("\r", 1);
    write_err(text, static_cast<std::size_t>(length));
    line.drawn = length;
}

void clear_progress() {
    if (line.drawn == 0) return;
    const char* covered = cover_of(line.drawn);
    line.drawn = 0;
    write_err(covered, std::strlen(covered));
}

void end_progress() {
    clear_progress();
    line.on = false;
}

const char* progress_cover() {
    if (terminal_kind(stderr) == Terminal::none) return "";
    return cover_of(room());
}
