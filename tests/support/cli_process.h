// The console driver as a child process: started with its output on pipes, and reaped with
// what it printed and how it ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rq7::testing {

struct Child {
    pid_t pid = -1;
    int out = -1; // its stdout
    int err = -1; // its stderr
};

struct Ended {
    bool killed = false; // by SIGKILL
    int exitCode = -1;   // when it exited by itself
    std::string out;
    std::string err;
};

// Starts program with args; stdin is /dev/null and SIGPIPE has its usual disposition, even
// where the test process ignores it for its server. pid -1 when it could not start.
// openFiles, when not 0, is the child's limit of open files, soft and hard, as `ulimit -n`
// sets it; the child then inherits no descriptor of the test process but its three streams.
Child Spawn(const std::string& program, const std::vector<std::string>& args,
            std::uint64_t openFiles = 0);

// Starts program with args with its stdout and stderr on one pseudo-terminal of the given
// width, as in a user's terminal; out is the terminal's master side, err is -1.
Child SpawnInTerminal(const std::string& program, const std::vector<std::string>& args,
                      unsigned short columns);

// Reads the child's output to its end and reaps it. A driver that hangs for two minutes is
// killed and reported as a test failure.
Ended Reap(const Child& child);

} // namespace rq7::testing
