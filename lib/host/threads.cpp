// Threads working together, the same on every host.
#include <dulvan/thread.h>

namespace dulvan {

void work_together(void (*work)(void*), void* context, int helpers) {
    constexpr int most_helpers = 4;
    Thread* threads[most_helpers];
    int started = 0;
    while (started < helpers && started < most_helpers &&
           (threads[started] = start_thread(work, context)) != nullptr)
        ++started;
    work(context);
    for (int i = 0; i < started; ++i)
        join_thread(threads[i]);
}

} // namespace dulvan
