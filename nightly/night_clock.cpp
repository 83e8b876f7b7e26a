#include "night_clock.h"

#include <chrono>
#include <string>

#include "settings.h"

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point night_end = Clock::time_point::max(); // no limit until the clock starts
int night_limit_seconds = 0;
bool said_out_of_time = false;

// The limit in words: "90 seconds", "1 minute".
std::string limit_in_words(int seconds) {
    bool minutes = seconds % 60 == 0;
    int count = minutes ? seconds / 60 : seconds;
    return std::to_string(count) + (minutes ? " minute" : " second") + (count == 1 ? "" : "s");
}

} // namespace

void start_night_clock(int limit_seconds) {
    night_limit_seconds = limit_seconds;
    night_end = Clock::now() + std::chrono::seconds(limit_seconds);
}

unsigned long night_ms_left() {
    constexpr long long most = 0x7FFFFFFF; // an unsigned long holds it on every host
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(night_end - Clock::now());
    long long ms = left.count() < most ? static_cast<long long>(left.count()) : most;
    return ms > 0 ? static_cast<unsigned long>(ms) : 0ul;
}

bool night_out_of_time() {
    if (Clock::now() < night_end) return false;
    if (!said_out_of_time) {
        said_out_of_time = true;
        say_past_the_limit("night");
    }
    return true;
}

void say_past_the_limit(const char* what) {
    report("the %s ran past the limit of %s and was stopped: give -l or NIGHTLY_LIMIT to allow "
           "more",
           what, limit_in_words(night_limit_seconds).c_str());
}

long long night_read(dulvan::File& file, void* buffer, std::size_t size) {
    if (night_out_of_time()) return -1;
    return dulvan::file_read(file, buffer, size);
}
