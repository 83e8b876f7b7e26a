// Waiting, beside the threads of <dulvan/thread.h>.
#pragma once

namespace dulvan {

// Sleeps for the given milliseconds.
void host_sleep_ms(int milliseconds);

} // namespace dulvan
