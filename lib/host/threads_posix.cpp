// Threads on POSIX hosts: pthreads, started with every signal blocked.
#include <dulvan/thread.h>

#include <csignal>
#include <new>

#include <pthread.h>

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

} // namespace dulvan
