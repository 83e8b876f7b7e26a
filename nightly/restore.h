// The undoing of nights: the log as it was before a night's purge, with every record written
// since.
#pragma once

#include "settings.h"

// Undoes the night settings.undone and every later one. The log becomes that night's backup,
// followed by what was written after each night (the records each later backup holds past
// what the night before it kept, then what the log holds past what the last night kept),
// switched in as the purge switches its log, beside the running BBS. Refuses, changing
// nothing, where a later backup or the log does not begin with what the night before it kept.
// The log it replaces goes into the backups folder as BINLOG-<night>-restore.BAK, with a list
// that says what the restore wrote, so that it can be undone in turn. 0, or 1, said.
int restore(const NightlySettings& settings);
