#include "cli_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

extern char** environ;

namespace rq7::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The child's argument and environment vectors, which point into the strings kept here.
struct Invocation {
    std::vector<std::string> all;
    std::vector<std::string> variables;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

void Prepare(Invocation& call, const std::string& program, const std::vector<std::string>& args) {
    call.all = {program};
    call.all.insert(call.all.end(), args.begin(), args.end());
    for (std::string& arg : call.all) {
        call.argv.push_back(arg.data());
    }
    call.argv.push_back(nullptr);
    // A developer's own settings file would steer the driver: unless the test names a settings
    // folder, the child gets one beside the test's state folder, which holds none.
    for (char** variable = environ; *variable != nullptr; ++variable) {
        call.variables.emplace_back(*variable);
    }
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* state = std::getenv("XDG_STATE_HOME");
    if (config == nullptr && state != nullptr) {
        call.variables.push_back(std::string("XDG_CONFIG_HOME=") + state + "/../config");
    }
    for (std::string& variable : call.variables) {
        call.envp.push_back(variable.data());
    }
    call.envp.push_back(nullptr);
}

// Forks and execs with the limit of open files set in the child, soft and hard alike, as
// `ulimit -n` in a shell does; only calls that are safe after a fork run in the child.
pid_t ForkWithOpenFiles(const Invocation& call, int out, int err, std::uint64_t openFiles) {
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(err, STDERR_FILENO) < 0) {
        ::_exit(127);
    }
    // Only the three streams count against the limit: nothing of the test process's own.
    ::close_range(3, ~0u, 0);
    ::signal(SIGPIPE, SIG_DFL);
    const rlimit limit{static_cast<rlim_t>(openFiles), static_cast<rlim_t>(openFiles)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        ::_exit(127);
    }
    ::execve(call.argv[0], call.argv.data(), call.envp.data());
    ::_exit(127);
}

// Spawns program with stdout and stderr on the given descriptors, which it closes here.
// openFiles: the child's limit of open files; 0 leaves the test process's own.
pid_t SpawnWith(const std::string& program, const std::vector<std::string>& args, int out, int err,
                std::uint64_t openFiles = 0) {
    Invocation call;
    Prepare(call, program, args);
    pid_t pid = -1;
    if (openFiles != 0) {
        pid = ForkWithOpenFiles(call, out, err, openFiles);
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE); // ignored here for the server; the usual one for the driver
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        if (posix_spawn(&pid, program.c_str(), &actions, &attributes, call.argv.data(),
                        call.envp.data()) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    ::close(out);
    if (err != out) {
        ::close(err);
    }
    return pid;
}

} // namespace

Child Spawn(const std::string& program, const std::vector<std::string>& args,
            std::uint64_t openFiles) {
    int out[2];
    int err[2];
    Child child;
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        return child;
    }
    const pid_t pid = SpawnWith(program, args, out[1], err[1], openFiles);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return child;
    }
    return Child{pid, out[0], err[0]};
}

Child SpawnInTerminal(const std::string& program, const std::vector<std::string>& args,
                      unsigned short columns) {
    int master = -1;
    int slave = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    Child child;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        return child;
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    const pid_t pid = SpawnWith(program, args, slave, slave);
    if (pid < 0) {
        ::close(master);
        return child;
    }
    // Both streams arrive through the master, so there is no err descriptor and Reap gathers
    // everything in Ended::out.
    return Child{pid, master, -1};
}

Ended Reap(const Child& child) {
    Ended ended;
    // Guards against a hanging driver only; nothing is judged by its duration.
    const auto giveUp = Clock::now() + 120s;
    std::string* text[2] = {&ended.out, &ended.err};
    // poll skips negative descriptors, so a terminal's absent err and streams already closed can
    // stay in the array.
    pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    int open = (child.out >= 0 ? 1 : 0) + (child.err >= 0 ? 1 : 0);
    while (open > 0) {
        if (Clock::now() > giveUp) {
            ::kill(child.pid, SIGKILL);
            ADD_FAILURE() << "rq7-update did not finish; killed";
            break;
        }
        // The timeout of one second brings a silent child back to the clock check above. A failed
        // poll, such as one interrupted by a signal, is simply tried again.
        if (::poll(fds, 2, 1000) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // Both streams are drained as data comes, or the child could block on a full pipe that
            // nobody reads. A hang-up may come without POLLIN, and it takes a read to find the
            // end.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    text[i]->append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) { // a terminal's master says EIO
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    // After a normal end both are -1 already; only the timeout leaves some open.
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) {
            ::close(fd.fd);
        }
    }
    int status = 0;
    // The streams can end before the process does, so this waits for the exit itself and starts
    // again when a signal interrupts it.
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Only SIGKILL counts as killed. A child that dies of SIGSEGV has killed false and exitCode
    // -1, a value no normal exit gives.
    ended.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ended.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ended;
}

} // namespace rq7::testing
