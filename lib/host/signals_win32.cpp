// Interruptions on Windows: the console's events.
#include "host/signals.h"

#include <string>

#include <windows.h>

#include <dulvan/rewrite.h>

#include "host/win32.h"

namespace dulvan {

using namespace host_detail;

namespace {

// The interruption handler runs on a thread of its own; the lock keeps it out while the main
// thread holds interruptions off, and it never gives the lock back, so the main thread cannot
// go on past its next hold once the process is being ended.
CRITICAL_SECTION interrupt_lock;
bool interrupt_lock_ready = false;
bool interrupts_armed = false;
std::wstring interrupt_delete;
std::string interrupt_message;

void prepare_interrupt_lock() {
    if (!interrupt_lock_ready) {
        InitializeCriticalSection(&interrupt_lock);
        interrupt_lock_ready = true;
    }
}

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    EnterCriticalSection(&interrupt_lock);
    if (interrupts_armed) {
        if (!interrupt_delete.empty()) DeleteFileW(interrupt_delete.c_str());
        DWORD wrote = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), interrupt_message.data(),
                  static_cast<DWORD>(interrupt_message.size()), &wrote, nullptr);
    }
    return FALSE; // the system's own handler then ends the process
}

} // namespace

int host_arm_deletion(Folder* folder, const char* name) {
    std::string path;
    if (folder != nullptr && !resolve(in_folder(*folder, name).c_str(), &path)) return -1;
    prepare_interrupt_lock();
    EnterCriticalSection(&interrupt_lock);
    interrupt_delete = path.empty() ? std::wstring() : wide(path);
    if (!interrupts_armed) SetConsoleCtrlHandler(on_console_event, TRUE);
    interrupts_armed = true;
    LeaveCriticalSection(&interrupt_lock);
    return 0;
}

int rewrite_arm_interrupts(const char* message) {
    std::string console_message;
    for (const char* c = message; *c != '\0'; ++c) {
        if (*c == '\n') console_message += '\r';
        console_message += *c;
    }
    prepare_interrupt_lock();
    EnterCriticalSection(&interrupt_lock);
    interrupt_message = console_message;
    if (!interrupts_armed) SetConsoleCtrlHandler(on_console_event, TRUE);
    interrupts_armed = true;
    LeaveCriticalSection(&interrupt_lock);
    return 0;
}

namespace {

DWORD WINAPI deliver_break(void*) {
    return on_console_event(CTRL_BREAK_EVENT);
}

} // namespace

void host_deliver_interruption() {
    HANDLE thread = CreateThread(nullptr, 0, deliver_break, nullptr, 0, nullptr);
    if (thread != nullptr) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    ExitProcess(STATUS_CONTROL_C_EXIT); // what the system's own handler then does
}

void host_disarm_interrupts() {
    if (!interrupts_armed) return;
    EnterCriticalSection(&interrupt_lock);
    SetConsoleCtrlHandler(on_console_event, FALSE);
    interrupts_armed = false;
    interrupt_delete.clear();
    LeaveCriticalSection(&interrupt_lock);
}

void host_hold_interrupts() {
    prepare_interrupt_lock();
    EnterCriticalSection(&interrupt_lock);
}

void host_release_interrupts() {
    LeaveCriticalSection(&interrupt_lock);
}

void ignore_write_signals() {}

} // namespace dulvan
