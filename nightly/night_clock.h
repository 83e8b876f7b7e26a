// The night's one time limit (-l, NIGHTLY_LIMIT), from its start: the purge it runs, and every
// read of a file the BBS's user may keep growing or make sparse, fit within it.
#pragma once

#include <cstddef>

#include <dulvan/file.h>

// Starts the night's clock; called once, first.
void start_night_clock(int limit_seconds);

// Milliseconds left before the limit, 0 once it has passed.
unsigned long night_ms_left();

// Whether the limit has passed. The first time it is found so, it is said on standard error:
// whatever was being done then fails, and so does the night.
bool night_out_of_time();

// Says on standard error that what ("night", "purge") ran past the limit and was stopped.
void say_past_the_limit(const char* what);

// Reads as file_read does, but -1 once the night is out of time.
long long night_read(dulvan::File& file, void* buffer, std::size_t size);
