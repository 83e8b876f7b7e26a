// The log purge, the action of -k: removes from BINLOG.PB every record whose user is not in
// the user index, keeping the old log as BINLOG.BAK.
#pragma once

// Returns only when the purge succeeded; every failure ends the program through fatal, with
// the log either unchanged or back under its own name.
void purge_log();
