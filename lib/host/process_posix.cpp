// Child programs on POSIX hosts, started by posix_spawn.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dulvan/process.h>

#include "host/posix.h"

extern char** environ;

namespace dulvan {

using namespace host_detail;

namespace {

// A stream's descriptor for the child, its buffered bytes written first so that they come
// before the child's; own for null, -1 when the stream cannot be handed over.
int child_descriptor(File* stream, int own) {
    if (stream == nullptr) return own;
    if (!*stream || std::fflush(stream->get()) != 0) return -1;
    return descriptor(*stream);
}

// The child starts with every signal at its default and none blocked: what this program
// ignores (SIGPIPE, for a reader that went) is no business of the child's.
bool plain_signals(posix_spawnattr_t* attributes) {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    return posix_spawnattr_setsigdefault(attributes, &all) == 0 &&
           posix_spawnattr_setsigmask(attributes, &none) == 0 &&
           posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) ==
               0;
}

int wait_for(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

int run_program(const char* const* arguments, File* out, File* err) {
    if (arguments == nullptr || arguments[0] == nullptr) return -1;
    int out_fd = child_descriptor(out, STDOUT_FILENO),
        err_fd = child_descriptor(err, STDERR_FILENO);
    if (out_fd < 0 || err_fd < 0) return -1;
    std::fflush(stdout);
    std::fflush(stderr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    pid_t child = -1;
    bool ready = plain_signals(&attributes) &&
                 posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO) == 0 &&
                 posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO) == 0;
    // The vector is not changed by posix_spawnp; its type only says it may be.
    bool started = ready && posix_spawnp(&child, arguments[0], &actions, &attributes,
                                         const_cast<char* const*>(arguments), environ) == 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return started ? wait_for(child) : -1;
}

int program_beside_self(const char* name, char* dest, std::size_t size) {
    if (size > 0) dest[0] = '\0';
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return -1;
    std::string path(self, static_cast<std::size_t>(length));
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return -1;
    path.resize(slash + 1);
    path += name;
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        access(path.c_str(), X_OK) != 0 || path.size() >= size)
        return -1;
    std::memcpy(dest, path.c_str(), path.size() + 1);
    return 0;
}

int set_environment(const char* name, const char* value) {
    return setenv(name, value, 1) == 0 ? 0 : -1;
}

} // namespace dulvan
