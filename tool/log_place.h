// Where the log is, and the identity a run as root takes to reach it and the index.
#pragma once

// The new log is written beside the old one under this extension, the DOS habit for a work
// file, and only renamed into place once it is complete.
constexpr char purge_work_extension[] = ".$$$";

// The log's DOS path, in the BBS directory, into log_path (path_size bytes); ends the program
// when PROBOARD names no directory, or one too long for the paths of the log and those beside
// it.
void form_log_path(char* log_path);

// Run as root, takes the identity of the user who owns the way to the BBS directory or to the
// data directory before anything is opened there; ends the program for a way of two users, or
// of one whose identity cannot be taken.
void take_owner_of_ways(const char* log_path);
