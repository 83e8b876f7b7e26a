// The progress line of a long purge, on standard error when it is a terminal: records done of
// the total, a percentage and a rate, drawn a few times a second and cleared before anything
// else reaches the terminal. It never takes more than one row: shortened to fit the
// terminal's width, asked at each draw, down to the percentage alone. Where standard error is
// no terminal (cron, a pipe, a file), nothing of it is ever written.
#pragma once

#include <cstdint>

// Starts the line for a log of total records, at the first pass over it.
void start_progress(std::uint64_t total);

// Says that done records have been read; draws the line when a quarter of a second has passed
// since it was last drawn, or at the first call.
void show_progress(std::uint64_t done);

// Clears the line from the terminal, if it is on it, so that the next text starts a clean
// line. Safe at any time, with no line shown, and never writes where standard error is no
// terminal.
void clear_progress();

// Stops the line for good: cleared, and never drawn again (the switch, when other programs
// wait on the log, must not wait on a terminal).
void end_progress();

// What the interruption's message must start with, so that it starts on a clean line: the
// spaces that cover the line where standard error is a terminal (one fewer than its columns
// now), else "".
const char* progress_cover();
