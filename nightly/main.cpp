#include <dulvan/console.h>
#include <dulvan/process.h>

#include "dry_run.h"
#include "night.h"
#include "restore.h"
#include "settings.h"

int main(int argc, char** argv) {
    // What a root caller left open must not outlive the identity the night takes, nor pass
    // into the purge it starts.
    dulvan::close_inherited_descriptors();
    dulvan::console_init();
    dulvan::ignore_write_signals();
    NightlySettings settings;
    switch (read_settings(argc, argv, &settings)) {
    case SettingsRead::ready:
        if (settings.task == NightlyTask::dry_run) return dry_run(settings);
        if (settings.task == NightlyTask::restore) return restore(settings);
        return run_night(settings);
    case SettingsRead::shown_usage:
        return 0;
    case SettingsRead::unusable:
        break;
    }
    return 1;
}
