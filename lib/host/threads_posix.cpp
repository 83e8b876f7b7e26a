// Threads on POSIX hosts: pthreads, started with every signal blocked.
#include "host/threads.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <new>

#include <pthread.h>

#include <dulvan/thread.h>

namespace dulvan {

struct Thread {
    pthread_t id;
    void (*work)(void*);
    void* context;
};

namespace {

void* run_thread(void* thread) {
    Thread* given = static_cast<Thread*>(thread);
    given->work(given->context);
    return nullptr;
}

} // namespace

Thread* start_thread(void (*work)(void*), void* context) {
    Thread* thread = new (std::nothrow) Thread{pthread_t(), work, context};
    if (thread == nullptr) return nullptr;
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved); // the new thread starts with this mask
    bool started = pthread_create(&thread->id, nullptr, run_thread, thread) == 0;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (started) return thread;
    delete thread;
    return nullptr;
}

void join_thread(Thread* thread) {
    pthread_join(thread->id, nullptr);
    delete thread;
}

void host_sleep_ms(int milliseconds) {
    struct timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace dulvan
