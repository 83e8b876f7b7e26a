// A look at what a night would do, before it runs.
#pragma once

#include "settings.h"

// Shows on standard output each missing user whose records the purge would remove, with their
// count, and the total; then what the night would keep, compress and delete among the
// backups. Opens nothing for writing, takes no lease and no lock, and makes no file. 0 when a
// night could run; 1, said, when it would fail at once (the installation cannot be found, a
// folder is refused, the index or the log cannot be read).
int dry_run(const NightlySettings& settings);
