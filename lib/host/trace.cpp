/*
 * Keeps one process-wide hook, read without a lock, so set it while no other thread traces.
 */
#include "host/trace.h"

namespace dulvan {

namespace {

HostTrace trace_hook = nullptr;

} // namespace

void host_set_trace(HostTrace trace) {
    trace_hook = trace;
}

namespace host_detail {

void trace(const char* event, const char* dos_path) {
    if (trace_hook != nullptr) trace_hook(event, dos_path);
}

} // namespace host_detail

} // namespace dulvan
