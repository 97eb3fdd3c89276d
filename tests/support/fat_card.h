// A FAT card image mounted through fusefat, a FUSE daemon, as exFAT and NTFS cards often are.
// The daemon runs in the foreground with its debug log kept, so that a test can tell what
// reached it (each request: opcode, node and what the daemon logged for it) and, once
// unmounted, read the image itself with mtools and fsck. Only root can mount it; Unavailable()
// says why not otherwise.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace rq7::testing {

class FatCard {
public:
    static constexpr long kFuseMagic = 0x65735546;

    // One request the daemon logged, in the order it came.
    struct Request {
        std::string opcode;     // "OPEN", "FSYNC", "RENAME", ...
        unsigned long node = 0; // the kernel's node id of the file or folder it is about
        std::string text;       // what the daemon logged for it, e.g. "open flags: 0x8000 /a"
    };

    // What a tool printed (stdout and stderr together) and its exit code (-1: did not run).
    struct ToolRun {
        int exitCode = -1;
        std::string output;
    };

    // Makes a FAT image of sizeKiB (mkfs.vfat) in a fresh folder below /tmp and mounts it
    // read-write at Point(). Mounted() tells whether that worked; Problem() why not.
    explicit FatCard(unsigned sizeKiB) {
        char folder[] = "/tmp/rq7-fat-XXXXXX";
        if (::mkdtemp(folder) == nullptr) {
            problem_ = "no folder for the image";
            return;
        }
        folder_ = folder;
        image_ = folder_ / "card.img";
        point_ = folder_ / "card";
        log_ = folder_ / "fusefat.log";
        std::filesystem::create_directory(point_);
        std::filesystem::resize_file(CreateEmpty(image_), std::uintmax_t{sizeKiB} * 1024);
        const ToolRun made = Run({Tool("mkfs.vfat"), "-n", "RQ7", image_.string()});
        if (made.exitCode != 0) {
            problem_ = "mkfs.vfat failed: " + made.output;
            return;
        }
        // -d keeps it in the foreground and logs each request; -s serves one request at a
        // time, so the log is in order.
        daemon_ = Start(
            {Tool("fusefat"), "-d", "-s", "-o", "rw+", image_.string(), point_.string()}, log_);
        if (daemon_ < 0) {
            problem_ = "fusefat did not start";
            return;
        }
        // Waits for the mount (a guard against a daemon that hangs; nothing is timed).
        for (int i = 0; i < 1000 && !mounted_; ++i) {
            struct statfs fs {};
            if (::statfs(point_.c_str(), &fs) == 0 && fs.f_type == kFuseMagic) {
                mounted_ = true;
            } else if (::waitpid(daemon_, nullptr, WNOHANG) == daemon_) {
                daemon_ = -1;
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (!mounted_) {
            problem_ = "fusefat did not mount: " + Log();
        }
    }

    ~FatCard() {
        watching_ = false;
        if (watcher_.joinable()) {
            watcher_.join();
        }
        Resume();
        Unmount();
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }
    FatCard(const FatCard&) = delete;
    FatCard& operator=(const FatCard&) = delete;

    // Why no FatCard can be made here, or "" when it can.
    static std::string Unavailable() {
        if (::geteuid() != 0) {
            return "mounting a FUSE file system needs root";
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            return "/dev/fuse is missing";
        }
        for (const char* tool : {"fusefat", "mkfs.vfat", "mtype", "fsck.vfat"}) {
            if (Tool(tool).empty()) {
                return std::string(tool) +
                       " is missing (Debian packages fusefat, dosfstools, mtools)";
            }
        }
        return "";
    }

    bool Mounted() const { return mounted_; }
    const std::string& Problem() const { return problem_; }
    const std::filesystem::path& Point() const { return point_; }
    const std::filesystem::path& Image() const { return image_; }

    // Unmounts and waits for the daemon to end: then the log is complete and the image holds
    // everything. True when it was mounted and now is not.
    bool Unmount() {
        if (!mounted_) {
            return false;
        }
        mounted_ = false;
        if (::umount2(point_.c_str(), 0) != 0 && ::umount2(point_.c_str(), MNT_DETACH) != 0) {
            return false;
        }
        if (daemon_ > 0) {
            ::waitpid(daemon_, nullptr, 0);
            daemon_ = -1;
        }
        return true;
    }

    std::string Log() const { return TextOf(log_); }

    // Stops and continues the daemon: while it is stopped, every request to the card waits.
    bool Pause() { return daemon_ > 0 && ::kill(daemon_, SIGSTOP) == 0; }
    bool Resume() { return daemon_ > 0 && ::kill(daemon_, SIGCONT) == 0; }

    // Stops the daemon the moment its log names text, from a thread of its own that reads the
    // log as it grows: the card then hangs amid the work that made the daemon log it, with
    // the requests that follow still to come.
    void PauseWhenLogged(std::string text) {
        watching_ = true;
        watcher_ = std::thread([this, text = std::move(text)] {
            const int fd = ::open(log_.c_str(), O_RDONLY | O_CLOEXEC);
            std::string seen;
            char chunk[4096];
            while (fd >= 0 && watching_) {
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0) {
                    std::this_thread::yield(); // at the log's end for now
                    continue;
                }
                seen.append(chunk, static_cast<std::size_t>(n));
                if (seen.find(text) != std::string::npos) {
                    Pause();
                    break;
                }
                seen.erase(0, seen.size() > text.size() ? seen.size() - text.size() : 0);
            }
            if (fd >= 0) {
                ::close(fd);
            }
        });
    }

    // The requests in the log: each "unique: N, opcode: NAME (n), nodeid: ID, ..." line with
    // the lines the daemon wrote for it up to the next request.
    std::vector<Request> Requests() const {
        std::vector<Request> requests;
        std::istringstream lines(Log());
        std::string line;
        while (std::getline(lines, line)) {
            const auto opcode = line.find("opcode: ");
            const auto node = line.find("nodeid: ");
            if (line.rfind("unique: ", 0) == 0 && opcode != std::string::npos &&
                node != std::string::npos) {
                Request request;
                const auto start = opcode + 8;
                request.opcode = line.substr(start, line.find(' ', start) - start);
                request.node = std::stoul(line.substr(node + 8));
                requests.push_back(request);
            } else if (!requests.empty()) {
                requests.back().text += line + "\n";
            }
        }
        return requests;
    }

    // A file of the image (after Unmount), through mtools: nullopt when it is not there.
    std::optional<std::string> ImageFile(const std::string& path) const {
        const ToolRun read = Run({Tool("mtype"), "-i", image_.string(), "::" + path});
        if (read.exitCode != 0) {
            return std::nullopt;
        }
        return read.output;
    }

    // fsck.vfat -n of the image (after Unmount): exit code 0 when it is clean.
    ToolRun Check() const { return Run({Tool("fsck.vfat"), "-n", image_.string()}); }

    // Runs a program (an absolute path) and collects what it printed.
    static ToolRun Run(const std::vector<std::string>& args) {
        ToolRun run;
        char output[] = "/tmp/rq7-tool-XXXXXX";
        const int fd = ::mkstemp(output);
        if (fd < 0) {
            return run;
        }
        ::close(fd);
        const pid_t pid = Start(args, output);
        int status = 0;
        if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
            run.exitCode = WEXITSTATUS(status);
        }
        run.output = TextOf(output);
        ::unlink(output);
        return run;
    }

    // The absolute path of a tool in PATH or the system folders, or "".
    static std::string Tool(const std::string& name) {
        std::string folders = "/usr/sbin:/sbin:/usr/bin:/bin";
        if (const char* path = std::getenv("PATH")) {
            folders = std::string(path) + ":" + folders;
        }
        std::istringstream split(folders);
        std::string folder;
        while (std::getline(split, folder, ':')) {
            const std::string candidate = folder + "/" + name;
            if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        return "";
    }

private:
    // What a file holds; "" when there is none yet.
    static std::string TextOf(const std::filesystem::path& file) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static const std::filesystem::path& CreateEmpty(const std::filesystem::path& file) {
        std::ofstream{file};
        return file;
    }

    // Starts args[0] with stdin from /dev/null and stdout and stderr into output.
    static pid_t Start(const std::vector<std::string>& args, const std::filesystem::path& output) {
        if (args.empty() || args[0].empty()) {
            return -1;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<std::string> all = args;
        std::vector<char*> argv;
        for (std::string& arg : all) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    std::filesystem::path folder_;
    std::filesystem::path image_;
    std::filesystem::path point_;
    std::filesystem::path log_;
    pid_t daemon_ = -1;
    bool mounted_ = false;
    std::atomic<bool> watching_{false};
    std::thread watcher_;
    std::string problem_;
};

} // namespace rq7::testing

// Declares FatCard name (1 MiB) in a test, or skips the test with the reason there is none.
#define SKIP_WITHOUT_FAT_CARD(name)                                                                \
    if (const std::string why = ::rq7::testing::FatCard::Unavailable(); !why.empty()) {            \
        GTEST_SKIP() << why;                                                                       \
    }                                                                                              \
    ::rq7::testing::FatCard name(1024);                                                            \
    if (!name.Mounted()) {                                                                         \
        GTEST_SKIP() << name.Problem();                                                            \
    }
