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
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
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

// A child's end as a shell gives it: its exit status, or 128 plus its signal's number.
int status_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int wait_for(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status_of(status);
}

// The child of its own session hears no Ctrl-C from the terminal: this process, which does,
// passes each interruption on while it waits, and ends as it would once the child has gone.
struct Relay {
    struct sigaction old[sizeof relayed_signals / sizeof relayed_signals[0]];
};

void start_relay(Relay* relay_state) {
    struct sigaction relaying {};
    relaying.sa_handler = relay;
    sigemptyset(&relaying.sa_mask);
    relayed_signal = 0;
    apart_child = 0;
    for (std::size_t i = 0; i < sizeof relayed_signals / sizeof relayed_signals[0]; ++i)
        sigaction(relayed_signals[i], &relaying, &relay_state->old[i]);
}

void relay_to(pid_t child) {
    apart_child = child;
    if (child > 0 && relayed_signal != 0) kill(child, relayed_signal);
}

void end_relay(Relay* relay_state) {
    apart_child = 0;
    for (std::size_t i = 0; i < sizeof relayed_signals / sizeof relayed_signals[0]; ++i)
        sigaction(relayed_signals[i], &relay_state->old[i], nullptr);
    if (relayed_signal != 0) {
        std::signal(relayed_signal, SIG_DFL);
        raise(relayed_signal);
    }
}

// The environment's variables that the list names, as "NAME=value" entries.
std::vector<std::string> kept_environment(const char* const* names) {
    std::vector<std::string> kept;
    for (char** entry = environ; names != nullptr && entry != nullptr && *entry != nullptr;
         ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (equals == nullptr || equals == *entry) continue;
        std::size_t length = static_cast<std::size_t>(equals - *entry);
        for (const char* const* name = names; *name != nullptr; ++name) {
            std::size_t wanted = std::strlen(*name);
            bool prefix = wanted > 0 && (*name)[wanted - 1] == '*';
            if (prefix ? length >= wanted - 1 && std::strncmp(*entry, *name, wanted - 1) == 0
                       : length == wanted && std::strncmp(*entry, *name, wanted) == 0) {
                kept.push_back(*entry);
                break;
            }
        }
    }
    return kept;
}

long long now_ms() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Of one stream, read at most this much a round: a writer that never pauses (the child's
// user, writing into it as fast as it can) still leaves the watch its turn at the child's
// end and its time limit.
constexpr std::size_t most_read_a_round = 64 * 1024;
constexpr std::size_t most_left_at_the_end = 4 * 1024 * 1024;

// Reads what the channel holds now, up to most bytes, and hands it on; false once it has
// ended (or failed).
bool drain(int fd, int stream, const WatchedChild& child, std::size_t most) {
    char buffer[4096];
    for (std::size_t read_so_far = 0; read_so_far < most;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            read_so_far += static_cast<std::size_t>(got);
            if (child.output != nullptr)
                child.output(child.context, stream, buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

// A channel for one of the child's outputs: [0] this process reads, [1] the child writes.
int output_channel(int ends[2]) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    // One way only: nothing the child writes back comes to this process's end as input.
    shutdown(pair[0], SHUT_WR);
    shutdown(pair[1], SHUT_RD);
    ends[0] = pair[0];
    ends[1] = pair[1];
    return 0;
}

// Where a watched child starts: its folder, entered before every other descriptor is closed,
// its own among them.
bool watched_folder(posix_spawn_file_actions_t* actions, const WatchedChild& watched) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 29)
    return (watched.folder != nullptr
                ? posix_spawn_file_actions_addfchdir_np(actions, (*watched.folder)->fd)
                : posix_spawn_file_actions_addchdir_np(actions, "/")) == 0;
#else
    (void)actions;
    (void)watched;
    return false; // no child may start in this process's working folder
#endif
}

// Starts the program, its standard output and error on out_fd and err_fd, apart where asked,
// and with the folder and environment of watched where it is given; the child, or -1.
pid_t spawn(const char* const* arguments, int out_fd, int err_fd, bool apart,
            const WatchedChild* watched) {
    if (arguments == nullptr || arguments[0] == nullptr || out_fd < 0 || err_fd < 0) return -1;
    std::vector<std::string> kept;
    std::vector<char*> environment;
    if (watched != nullptr) {
        kept = kept_environment(watched->environment);
        for (std::string& entry : kept)
            environment.push_back(&entry[0]);
        environment.push_back(nullptr);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    bool ready = plain_signals(&attributes) &&
                 (watched == nullptr || watched_folder(&actions, *watched)) &&
                 posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO) == 0 &&
                 posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO) == 0 &&
                 (!apart || apart_actions(&actions, &attributes));
    pid_t started = -1;
    // The vector is not changed by posix_spawnp; its type only says it may be.
    if (ready && posix_spawnp(&started, arguments[0], &actions, &attributes,
                              const_cast<char* const*>(arguments),
                              watched != nullptr ? environment.data() : environ) != 0)
        started = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return started;
}

// The program started on two streams (null: this process's own).
pid_t start(const char* const* arguments, File* out, File* err, bool apart) {
    return spawn(arguments, child_descriptor(out, STDOUT_FILENO),
                 child_descriptor(err, STDERR_FILENO), apart, nullptr);
}

// Waits for the child, reading both pipes, and ends it once its time is up.
WatchedEnd watch(pid_t pid, int out_fd, int err_fd, const WatchedChild& child) {
    WatchedEnd end;
    long long started = now_ms(), killed_at = 0;
    bool open[2] = {true, true};
    int fds[2] = {out_fd, err_fd};
    for (;;) {
        int status = 0;
        pid_t waited = waitpid(pid, &status, WNOHANG);
        if (waited == pid || (waited < 0 && errno != EINTR)) {
            // What the child left unread, at most as much as a socket's buffers hold: one that
            // a descendant keeps filling has no end.
            for (int i = 0; i < 2; ++i)
                if (open[i]) drain(fds[i], i + 1, child, most_left_at_the_end);
            end.status = waited < 0 ? -1 : status_of(status);
            return end;
        }
        long long elapsed = now_ms() - started;
        if (child.time_limit_ms > 0 && elapsed >= static_cast<long long>(child.time_limit_ms)) {
            if (!end.out_of_time) {
                end.out_of_time = true;
                killed_at = elapsed + static_cast<long long>(child.grace_ms);
                kill(pid, SIGTERM);
                kill(pid, SIGCONT);
            } else if (elapsed >= killed_at) {
                kill(pid, SIGKILL);
            }
        }
        struct pollfd watched[2];
        nfds_t count = 0;
        for (int i = 0; i < 2; ++i)
            if (open[i]) watched[count++] = pollfd{fds[i], POLLIN, 0};
        // Short waits: the child's end is seen by waitpid, not by its pipes, which a process
        // of its own may hold open.
        if (poll(watched, count, 50) <= 0) continue;
        for (nfds_t k = 0; k < count; ++k) {
            if (watched[k].revents == 0) continue;
            int i = watched[k].fd == out_fd ? 0 : 1;
            open[i] = drain(fds[i], i + 1, child, most_read_a_round);
        }
    }
}

// The processes whose parent is this one: once the worker has gone, what it left running is
// this subreaper's. A child stays a zombie until it is waited for, so no number listed here
// can be another process's by the time it is signalled, as long as none is waited for between.
std::vector<pid_t> own_children() {
    std::vector<pid_t> children;
    pid_t self = getpid();
    // The kernel's own list, where it keeps one; else every process's parent, from /proc.
    char path[64];
    int length =
        std::snprintf(path, sizeof path, "/proc/self/task/%ld/children", static_cast<long>(self));
    int listing = length > 0 && static_cast<std::size_t>(length) < sizeof path
                      ? open(path, O_RDONLY | O_CLOEXEC)
                      : -1;
    if (listing >= 0) {
        std::string text;
        char piece[4096];
        for (ssize_t got; (got = read(listing, piece, sizeof piece)) > 0 && text.size() < 1 << 20;)
            text.append(piece, static_cast<std::size_t>(got));
        close(listing);
        for (const char* at = text.c_str(); *at != '\0';) {
            char* end = nullptr;
            long pid = std::strtol(at, &end, 10);
            if (end == at) break;
            if (pid > 0) children.push_back(static_cast<pid_t>(pid));
            at = end;
        }
        return children;
    }
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return children;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
        length = std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) continue;
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char stat[1024];
        ssize_t got = read(fd, stat, sizeof stat - 1);
        close(fd);
        if (got <= 0) continue;
        stat[got] = '\0';
        // The program's name, before the state and the parent, is its user's to choose: the
        // fields are read after its last parenthesis.
        const char* name_end = std::strrchr(stat, ')');
        char state = 0;
        long parent = 0;
        if (name_end != nullptr && std::sscanf(name_end + 1, " %c %ld", &state, &parent) == 2 &&
            parent == static_cast<long>(self))
            children.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return children;
}

constexpr long long monitor_round_ms = 20;
constexpr long monitor_wait_ms = 100;       // the most the limit is acted on late
constexpr long long most_reaping_ms = 5000; // for what the worker left, once killed

// Kills whatever the worker left and waits for it: a signal from root that its user cannot
// turn away, repeated for what they start meanwhile, for most_reaping_ms at most.
void kill_what_is_left() {
    long long began = now_ms();
    for (;;) {
        int status = 0;
        pid_t waited;
        while ((waited = waitpid(-1, &status, WNOHANG)) > 0) {
        }
        // Only the wait says for sure that none is left: a listing may miss one.
        if ((waited < 0 && errno == ECHILD) || now_ms() - began >= most_reaping_ms) return;
        for (pid_t pid : own_children())
            kill(pid, SIGKILL);
        poll(nullptr, 0, static_cast<int>(monitor_round_ms));
    }
}

// The monitor's side: waits for the worker, ends it at its time, and reaps what it leaves.
MonitorEnd monitor(pid_t worker, unsigned long time_limit_ms, unsigned long grace_ms) {
    MonitorEnd end;
    long long started = now_ms();
    long long limit = static_cast<long long>(time_limit_ms);
    long long grace = static_cast<long long>(grace_ms);
    bool stopped = false, asked = false;
    sigset_t child_signal; // held for this wait, which it ends at once
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    for (;;) {
        int status = 0;
        pid_t waited = waitpid(-1, &status, WNOHANG | WUNTRACED | WCONTINUED);
        if (waited == worker && (WIFSTOPPED(status) || WIFCONTINUED(status))) {
            stopped = WIFSTOPPED(status);
            continue;
        }
        if (waited == worker) {
            end.status = status_of(status);
            break;
        }
        if (waited > 0) continue; // something the worker left, which ended of itself
        if (waited < 0 && errno != EINTR) break;
        long long elapsed = now_ms() - started;
        if (time_limit_ms > 0 && elapsed >= limit) {
            if (stopped || elapsed >= limit + 2 * grace) {
                end.out_of_time = true;
                kill(worker, SIGKILL);
            } else if (!asked && elapsed >= limit + grace) {
                end.out_of_time = asked = true;
                kill(worker, SIGTERM);
                kill(worker, SIGCONT);
            }
        }
        // Woken at once by the worker's end or stop, so that a night that ends waits for no
        // round of the monitor's.
        struct timespec round {
            0, monitor_wait_ms * 1000000
        };
        sigtimedwait(&child_signal, nullptr, &round);
    }
    kill_what_is_left();
    return end;
}

} // namespace

MonitorEnd run_monitored(unsigned long time_limit_ms, unsigned long grace_ms) {
    MonitorEnd end;
    if (geteuid() != 0) {
        end.worker = true;
        return end;
    }
#ifdef PR_SET_CHILD_SUBREAPER
    // What the worker starts and leaves behind comes back to the monitor, not to init, and
    // so can be ended with it.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
#endif
    std::fflush(stdout);
    std::fflush(stderr);
    // Held off across the fork: the monitor relays them from its first moment, and the
    // worker takes them as it would have.
    sigset_t relayed, old_mask;
    sigemptyset(&relayed);
    for (int signal_number : relayed_signals)
        sigaddset(&relayed, signal_number);
    sigaddset(&relayed, SIGCHLD); // the monitor takes it by sigtimedwait
    sigprocmask(SIG_BLOCK, &relayed, &old_mask);
    pid_t worker = fork();
    if (worker == 0) {
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        end.worker = true;
        return end;
    }
    Relay relay_state;
    start_relay(&relay_state);
    relay_to(worker);
    sigset_t monitor_mask = old_mask;
    sigaddset(&monitor_mask, SIGCHLD);
    sigprocmask(SIG_SETMASK, &monitor_mask, nullptr);
    if (worker > 0) end = monitor(worker, time_limit_ms, grace_ms);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    end_relay(&relay_state);
    return end;
}

int run_program(const char* const* arguments, File* out, File* err) {
    pid_t child = start(arguments, out, err, false);
    return child > 0 ? wait_for(child) : -1;
}

int run_program_apart(const char* const* arguments, File* out, File* err) {
    if (out == nullptr || err == nullptr) return -1;
    Relay relay_state;
    start_relay(&relay_state);
    pid_t child = start(arguments, out, err, true);
    relay_to(child);
    int status = child > 0 ? wait_for(child) : -1;
    end_relay(&relay_state);
    return status;
}

WatchedEnd run_program_watched(const char* const* arguments, const WatchedChild& child) {
    WatchedEnd end;
    if (arguments == nullptr || arguments[0] == nullptr) return end;
    // Socket pairs, not pipes: the child's user may open a pipe of its process again through
    // /proc/<pid>/fd and write into it, but no socket can be opened so.
    int out_channel[2] = {-1, -1}, err_channel[2] = {-1, -1};
    if (output_channel(out_channel) != 0) return end;
    if (output_channel(err_channel) != 0) {
        close(out_channel[0]);
        close(out_channel[1]);
        return end;
    }
    Relay relay_state;
    start_relay(&relay_state);
    pid_t pid = spawn(arguments, out_channel[1], err_channel[1], true, &child);
    relay_to(pid);
    close(out_channel[1]);
    close(err_channel[1]);
    if (pid > 0 && fcntl(out_channel[0], F_SETFL, O_NONBLOCK) == 0 &&
        fcntl(err_channel[0], F_SETFL, O_NONBLOCK) == 0) {
        end = watch(pid, out_channel[0], err_channel[0], child);
    } else if (pid > 0) {
        kill(pid, SIGKILL);
        wait_for(pid);
    }
    close(out_channel[0]);
    close(err_channel[0]);
    end_relay(&relay_state);
    return end;
}

int limit_process(unsigned widest_mode) {
    mode_t old = umask(077);
    umask(old | static_cast<mode_t>(~widest_mode & 0777));
    struct rlimit none {
        0, 0
    };
    return setrlimit(RLIMIT_CORE, &none) == 0 ? 0 : -1;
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
