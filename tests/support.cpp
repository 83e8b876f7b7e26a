#include "support.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "bytes.h"
#include "user_index.h"

namespace fs = std::filesystem;

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

void write_file(const fs::path& path, const std::string& text) {
    write_file(path, Bytes(text.begin(), text.end()));
}

void set_env(const char* name, const char* value) {
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

static void clear_library_env() {
    set_env("PROBOARD", nullptr);
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        std::string name = std::string("DOS_DRIVE_") + letter;
        set_env(name.c_str(), nullptr);
    }
}

void TempDirTest::SetUp() {
    std::string pattern = (fs::temp_directory_path() / "dulvan-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    old_cwd = fs::current_path();
    fs::current_path(dir);
    clear_library_env();
}

void TempDirTest::TearDown() {
    clear_library_env();
    fs::current_path(old_cwd);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

Bytes config_block(const std::string& data_directory, std::size_t size) {
    Bytes block(size, 0x20);
    for (std::size_t i = 0; i < 239 && i < size; ++i)
        block[i] = static_cast<unsigned char>(i * 7);
    for (std::size_t i = 0; i < data_directory.size() && 239 + i < size; ++i)
        block[239 + i] = static_cast<unsigned char>(data_directory[i]);
    if (239 + data_directory.size() < size) block[239 + data_directory.size()] = 0;
    return block;
}

Bytes index_of(const std::vector<std::string>& names) {
    Bytes bytes;
    for (const std::string& name : names) {
        UserIndexEntry entry;
        make_index_entry(&entry, name.c_str(), "");
        unsigned char raw[index_entry_size];
        encode_index_entry(entry, raw);
        bytes.insert(bytes.end(), raw, raw + sizeof raw);
    }
    return bytes;
}

Bytes log_record(const std::string& name, unsigned seed) {
    Bytes record(200);
    for (std::size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<unsigned char>(seed * 31 + i * 13 + 1);
    std::size_t length = std::min<std::size_t>(name.size(), 191);
    for (std::size_t i = 0; i < length; ++i)
        record[9 + i] = static_cast<unsigned char>(name[i]);
    if (length < 191) record[9 + length] = 0;
    return record;
}

Bytes concat(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

static void limit_file_size(long long limit) {
    signal(SIGXFSZ, SIG_IGN); // ignored dispositions survive exec
    rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    setrlimit(RLIMIT_FSIZE, &rl);
}

int run_with_file_size_limit(long long limit, const std::function<int()>& body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        limit_file_size(limit);
        _exit(body() == 0 ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -2;
    return WEXITSTATUS(status) == 0 ? 0 : -1;
}

static std::string slurp_and_remove(const fs::path& path) {
    Bytes bytes = read_file(path);
    fs::remove(path);
    return std::string(bytes.begin(), bytes.end());
}

RunResult run_dulvan(const RunOptions& options) {
    RunResult result;
    fs::path out_path = fs::temp_directory_path() / ("dulvan-out-" + std::to_string(getpid()));
    fs::path err_path = fs::temp_directory_path() / ("dulvan-err-" + std::to_string(getpid()));
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out_fd < 0 || err_fd < 0) {
        ADD_FAILURE() << "cannot create capture files";
        return result;
    }
    if (options.stdout_broken_pipe) {
        int ends[2];
        if (pipe(ends) != 0) {
            ADD_FAILURE() << "cannot make a pipe";
            return result;
        }
        close(ends[0]); // nobody will ever read it
        close(out_fd);
        out_fd = ends[1];
    }

    std::vector<std::string> args;
    if (!options.empty_argv) {
        args.push_back(options.argv0);
        args.insert(args.end(), options.args.begin(), options.args.end());
    }
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = options.env;
    std::vector<char*> envp;
    for (std::string& var : env)
        envp.push_back(var.data());
    envp.push_back(nullptr);

    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        if (options.file_size_limit >= 0) limit_file_size(options.file_size_limit);
        if (options.stdout_broken_pipe) signal(SIGPIPE, SIG_DFL);
        execve(DULVAN_PROGRAM, argv.data(), envp.data());
        _exit(127);
    }
    close(out_fd);
    close(err_fd);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "cannot run " << DULVAN_PROGRAM;
        return result;
    }
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    result.out = options.stdout_broken_pipe ? std::string() : slurp_and_remove(out_path);
    if (options.stdout_broken_pipe) fs::remove(out_path);
    result.err = slurp_and_remove(err_path);
    return result;
}
