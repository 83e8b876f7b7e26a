// Interruptions: what ends the process, and what it deletes and says first.
#pragma once

#include <dulvan/file.h>
#include <dulvan/folder.h>

namespace dulvan {

// Interruption: SIGINT, SIGTERM, SIGHUP and SIGQUIT on POSIX hosts; Ctrl-C, Ctrl-Break and
// closing the console on Windows. Once armed by rewrite_arm_interrupts (<dulvan/rewrite.h>,
// defined in each system's file here), an interruption deletes the file that
// host_arm_deletion named (if any), writes the message to standard error and ends the process
// as the signal would have (re-raised with its default action; on Windows the system's own
// end for a console event).

// Names the file of the folder that an interruption deletes, arming the handler (with no
// message) where rewrite_arm_interrupts has not; a null folder deletes nothing. 0, or -1 when
// the name is too long to be kept.
int host_arm_deletion(Folder* folder, const char* name);

// Delivers an interruption to this process as the system would: on Windows a Ctrl-Break
// console event to the handler, on its own thread, and then the end the system gives a
// process whose handlers let the event pass; on POSIX hosts SIGINT. For tests, where no
// console can carry an event. Does not return.
[[noreturn]] void host_deliver_interruption();

// Back to the default: an interruption ends the process and nothing else; nothing is deleted.
void host_disarm_interrupts();

// Holds interruptions off between the two calls, so that the steps between them are never
// cut short; one that arrives meanwhile acts at host_release_interrupts.
void host_hold_interrupts();
void host_release_interrupts();

} // namespace dulvan
