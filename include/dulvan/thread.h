// Threads of the process's own. The library starts its threads here, and so may a program on
// it: a thread started here takes no signals, so that a handler (the rewrite's among them)
// runs on the thread that the program expects.
#pragma once

namespace dulvan {

// A thread on which work(context) runs; null when no thread can be started.
struct Thread;
Thread* start_thread(void (*work)(void*), void* context);

// Waits for the thread to end, then frees it.
void join_thread(Thread* thread);

// Runs work(context) on the calling thread and on up to helpers more (at most 4) at the same
// time, and returns when all have ended; on fewer, down to the calling thread alone, where no
// more threads can be started.
void work_together(void (*work)(void*), void* context, int helpers);

} // namespace dulvan
