#include <dulvan/console.h>
#include <dulvan/process.h>

#include "dry_run.h"
#include "night.h"
#include "night_clock.h"
#include "restore.h"
#include "settings.h"

namespace {

// The worker stops its purge at the limit and may wait 10 s for it: past the limit the
// monitor gives a worker that runs that and a little more before it acts.
constexpr unsigned long monitor_grace_ms = 12000;

// The night's end, from the monitor: the worker's status, said where it did not end itself.
int monitor_said(const dulvan::MonitorEnd& monitored) {
    if (monitored.status < 0) {
        report("unable to start the night's work apart from its monitor");
        return 1;
    }
    if (monitored.out_of_time) {
        say_past_the_limit("night");
    } else if (monitored.status > 128) {
        report("the night was ended by signal %d before it was done: the next night finishes "
               "what it left",
               monitored.status - 128);
    }
    return monitored.out_of_time && monitored.status == 0 ? 1 : monitored.status;
}

} // namespace

int main(int argc, char** argv) {
    // What a root caller left open must not outlive the identity the night takes, nor pass
    // into the purge it starts.
    dulvan::close_inherited_descriptors();
    dulvan::console_init();
    dulvan::ignore_write_signals();
    NightlySettings settings;
    switch (read_settings(argc, argv, &settings)) {
    case SettingsRead::ready: {
        start_night_clock(settings.limit_seconds);
        // Run as root, the work is done by a worker that takes the BBS user's identity, which
        // lets that user stop it: a monitor that stays root keeps the night's limit.
        dulvan::MonitorEnd monitored = dulvan::run_monitored(night_ms_left(), monitor_grace_ms);
        if (!monitored.worker) return monitor_said(monitored);
        if (settings.task == NightlyTask::dry_run) return dry_run(settings);
        if (settings.task == NightlyTask::restore) return restore(settings);
        return run_night(settings);
    }
    case SettingsRead::shown_usage:
        return 0;
    case SettingsRead::unusable:
        break;
    }
    return 1;
}
