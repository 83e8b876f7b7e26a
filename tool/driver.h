// The command-line driver: banner, option scan, informational texts and exit status.
#pragma once

// Runs the program on its arguments; the result is the exit status.
int run_driver(int argc, char** argv);
