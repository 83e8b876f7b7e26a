// The console, beyond what <dulvan/console.h> publishes.
#pragma once

#include <cstdio>

#include <dulvan/console.h>

namespace dulvan {

// Whether the stream is a terminal (a console on Windows).
bool host_is_terminal(std::FILE* stream);

} // namespace dulvan
