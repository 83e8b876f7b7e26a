// One night's purge of the BBS's log, with its backups moved aside under dated names.
#pragma once

#include "settings.h"

// Moves a backup still beside the log aside, runs the purge as a child (dulvan -k), keeps its
// list of removed records and its backup under the night's name unless it removed nothing,
// and keeps the newest backups, compressed but the newest. Silent when all went well, but for
// the summary line when asked for one. The purge's exit status; else 1 when a backup could
// not be moved, compressed or deleted, or the night could not start.
int run_night(const NightlySettings& settings);
