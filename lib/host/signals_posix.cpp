// Interruptions on POSIX hosts: handlers that delete the work file, say so and end the process
// as the signal would.
#include "host/signals.h"

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <dulvan/console.h>
#include <dulvan/rewrite.h>

#include "host/posix.h"

namespace dulvan {

using namespace host_detail;

namespace {

// Everything the interruption handler needs, set up before it can run: it may only make
// async-signal-safe calls, so nothing is formatted or resolved there.
const int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t interrupt_signal_count = sizeof interrupt_signals / sizeof *interrupt_signals;
struct sigaction saved_actions[interrupt_signal_count];
bool interrupts_armed = false;
int interrupt_folder = -1; // the folder of the file to delete, or -1
char interrupt_delete[256];
char interrupt_message[1024];
std::size_t interrupt_message_length = 0;

sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : interrupt_signals)
        sigaddset(&set, signal_number);
    return set;
}

void on_interrupt(int signal_number) {
    if (interrupt_folder >= 0) unlinkat(interrupt_folder, interrupt_delete, 0);
    for (std::size_t done = 0; done < interrupt_message_length;) {
        ssize_t wrote =
            write(STDERR_FILENO, interrupt_message + done, interrupt_message_length - done);
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal_number, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    _exit(1); // a default action that does not end the process
}

} // namespace

namespace {

// Arms the handlers of the interruptions; what they delete and write is set by the caller,
// with the signals held off.
void arm_handlers(const sigset_t& set) {
    for (std::size_t i = 0; i < interrupt_signal_count; ++i) {
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        action.sa_mask = set; // one interruption at a time
        sigaction(interrupt_signals[i], &action, interrupts_armed ? nullptr : &saved_actions[i]);
    }
    interrupts_armed = true;
}

} // namespace

int rewrite_arm_interrupts(const char* message) {
    std::size_t length = std::strlen(message);
    if (length >= sizeof interrupt_message) return -1;
    sigset_t set = interrupt_set();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &set, &before);
    std::memcpy(interrupt_message, message, length + 1);
    interrupt_message_length = length;
    arm_handlers(set);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return 0;
}

int host_arm_deletion(Folder* folder, const char* name) {
    std::string entry;
    if (folder != nullptr) {
        entry = folder_entry(*folder, name);
        if (entry.size() >= sizeof interrupt_delete) return -1;
    }
    sigset_t set = interrupt_set();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &set, &before);
    interrupt_folder = folder != nullptr ? (*folder)->fd : -1;
    std::memcpy(interrupt_delete, entry.c_str(), entry.size() + 1);
    arm_handlers(set);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return 0;
}

void host_deliver_interruption() {
    raise(SIGINT);
    _exit(1); // SIGINT held off or ignored
}

void host_disarm_interrupts() {
    if (!interrupts_armed) return;
    sigset_t set = interrupt_set();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &set, &before);
    for (std::size_t i = 0; i < interrupt_signal_count; ++i)
        sigaction(interrupt_signals[i], &saved_actions[i], nullptr);
    interrupt_folder = -1;
    interrupt_delete[0] = '\0';
    interrupt_message_length = 0;
    interrupts_armed = false;
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

void host_hold_interrupts() {
    sigset_t set = interrupt_set();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void host_release_interrupts() {
    sigset_t set = interrupt_set();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void ignore_write_signals() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

} // namespace dulvan
