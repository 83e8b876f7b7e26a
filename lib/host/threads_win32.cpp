// Threads on Windows.
#include <dulvan/thread.h>

#include <new>

#include <windows.h>

namespace dulvan {

struct Thread {
    HANDLE handle;
    void (*work)(void*);
    void* context;
};

namespace {

DWORD WINAPI run_thread(void* thread) {
    Thread* given = static_cast<Thread*>(thread);
    given->work(given->context);
    return 0;
}

} // namespace

Thread* start_thread(void (*work)(void*), void* context) {
    Thread* thread = new (std::nothrow) Thread{nullptr, work, context};
    if (thread == nullptr) return nullptr;
    // The new thread may run before its handle is stored here, so run_thread reads only work and
    // context, set beforehand.
    thread->handle = CreateThread(nullptr, 0, run_thread, thread, 0, nullptr);
    if (thread->handle != nullptr) return thread;
    delete thread;
    return nullptr;
}

void join_thread(Thread* thread) {
    // The running thread reads this struct, so it is freed only after the wait; join each started
    // thread exactly once.
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    delete thread;
}

} // namespace dulvan
