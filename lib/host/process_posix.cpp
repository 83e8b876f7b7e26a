// Child programs on POSIX hosts, started by posix_spawn.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// The child run apart, and the interruption passed on to it, for the handler.
volatile sig_atomic_t apart_child = 0;
volatile sig_atomic_t relayed_signal = 0;
const int relayed_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void relay(int signal_number) {
    relayed_signal = signal_number;
    if (apart_child > 0) kill(static_cast<pid_t>(apart_child), signal_number);
}

// Standard input from the null device, no descriptor of this process's but the two given, and
// a session of its own: nothing of the caller's terminal or files reaches the child.
bool apart_actions(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attributes) {
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#ifdef POSIX_SPAWN_SETSID
    flags |= POSIX_SPAWN_SETSID;
#else
    return false; // no child may start in this process's session
#endif
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    if (posix_spawn_file_actions_addclosefrom_np(actions, 3) != 0) return false;
#else
    return false; // no child may start with this process's descriptors
#endif
    return posix_spawnattr_setflags(attributes, flags) == 0 &&
           posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0;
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

// Starts the program, its standard output and error on out and err; the child, or -1.
pid_t start(const char* const* arguments, File* out, File* err, bool apart) {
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
                 posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO) == 0 &&
                 (!apart || apart_actions(&actions, &attributes));
    // The vector is not changed by posix_spawnp; its type only says it may be.
    bool started = ready && posix_spawnp(&child, arguments[0], &actions, &attributes,
                                         const_cast<char* const*>(arguments), environ) == 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return started ? child : -1;
}

} // namespace

int run_program(const char* const* arguments, File* out, File* err) {
    pid_t child = start(arguments, out, err, false);
    return child > 0 ? wait_for(child) : -1;
}

// The child of its own session hears no Ctrl-C from the terminal: this process, which does,
// passes each interruption on, and ends as it would once the child has gone.
int run_program_apart(const char* const* arguments, File* out, File* err) {
    if (out == nullptr || err == nullptr) return -1;
    struct sigaction relaying {
    }, old[sizeof relayed_signals / sizeof relayed_signals[0]];
    relaying.sa_handler = relay;
    sigemptyset(&relaying.sa_mask);
    relayed_signal = 0;
    apart_child = 0;
    for (std::size_t i = 0; i < sizeof relayed_signals / sizeof relayed_signals[0]; ++i)
        sigaction(relayed_signals[i], &relaying, &old[i]);
    pid_t child = start(arguments, out, err, true);
    apart_child = child;
    if (child > 0 && relayed_signal != 0) kill(child, relayed_signal);
    int status = child > 0 ? wait_for(child) : -1;
    apart_child = 0;
    for (std::size_t i = 0; i < sizeof relayed_signals / sizeof relayed_signals[0]; ++i)
        sigaction(relayed_signals[i], &old[i], nullptr);
    if (relayed_signal != 0) {
        std::signal(relayed_signal, SIG_DFL);
        raise(relayed_signal);
    }
    return status;
}

void close_inherited_descriptors() {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return; // Linux 5.9 and later
#endif
    // Listed first and closed after, so that the listing's own descriptor is left alone.
    std::vector<int> open;
    if (DIR* listing = opendir("/proc/self/fd")) {
        int own = dirfd(listing);
        while (dirent* entry = readdir(listing)) {
            int fd = std::atoi(entry->d_name);
            if (fd > 2 && fd != own) open.push_back(fd);
        }
        closedir(listing);
    } else {
        long most = sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < (most > 0 && most < 65536 ? most : 65536); ++fd)
            open.push_back(static_cast<int>(fd));
    }
    for (int fd : open)
        close(fd);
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
