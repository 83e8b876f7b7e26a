#include <dulvan/console.h>

#include "night.h"
#include "settings.h"

int main(int argc, char** argv) {
    dulvan::console_init();
    dulvan::ignore_write_signals();
    NightlySettings settings;
    switch (read_settings(argc, argv, &settings)) {
    case SettingsRead::ready:
        return run_night(settings);
    case SettingsRead::shown_usage:
        return 0;
    case SettingsRead::unusable:
        break;
    }
    return 1;
}
