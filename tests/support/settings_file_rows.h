// Settings files that are not plain few-line text files, for both programs' tests: each made
// at a path, with what the program says of it and whether its server= is taken. A file that
// is refused must not hold the program (a FIFO or a device would, read as a file), and none
// of its settings may count.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "card_fixture.h"

namespace rq7::testing {

struct SettingsFileRow {
    const char* what;
    // Makes the settings file at path; its server= names url where it has one.
    std::function<void(const std::string& path, const std::string& url)> make;
    // What is said of the file after its path ("URL" stands for url); empty when nothing is.
    std::string problem;
    bool used = false; // its server= is taken
};

inline void PrintTo(const SettingsFileRow& row, std::ostream* os) {
    *os << row.what;
}

// The problem as said of the file at path.
inline std::string SettingsProblem(const SettingsFileRow& row, const std::string& path,
                                   const std::string& url) {
    std::string problem = row.problem;
    if (const auto at = problem.find("URL"); at != std::string::npos) {
        problem.replace(at, 3, url);
    }
    return problem.empty() ? problem : path + problem;
}

namespace settings_rows {

inline void Made(int status, const std::string& path) {
    if (status != 0) {
        throw std::runtime_error(path + ": " + std::strerror(errno));
    }
}

// server=url, then comment lines up to exactly size bytes.
inline std::string OfSize(const std::string& url, std::size_t size) {
    std::string text = "server=" + url + "\n";
    while (text.size() < size) {
        const std::size_t line = std::min<std::size_t>(size - text.size(), 80);
        text += line == 1 ? "\n" : "#" + std::string(line - 2, 'c') + "\n";
    }
    return text;
}

} // namespace settings_rows

inline std::vector<SettingsFileRow> SettingsFileRows() {
    using namespace std::string_literals;
    const auto content = [](std::function<std::string(const std::string& url)> text) {
        return
            [text](const std::string& path, const std::string& url) { WriteFile(path, text(url)); };
    };
    constexpr const char* kTooLarge =
        ": larger than 64 KiB, which no settings file needs; the file "
        "is ignored";
    return {
        {"Fifo",
         [](const std::string& path, const std::string&) {
             std::filesystem::create_directories(std::filesystem::path(path).parent_path());
             settings_rows::Made(::mkfifo(path.c_str(), 0600), path);
         },
         ": not a regular file but a FIFO; the file is ignored"},
        {"LinkToDevZero",
         [](const std::string& path, const std::string&) {
             std::filesystem::create_directories(std::filesystem::path(path).parent_path());
             settings_rows::Made(::symlink("/dev/zero", path.c_str()), path);
         },
         ": not a regular file but a device; the file is ignored"},
        {"NulInServer", content([](const std::string& url) { return "server=" + url + "\0#\n"s; }),
         ":1: the value of server holds a control character: \"URL\\x00#\"; the file is ignored"},
        {"ByteOrderMark",
         content([](const std::string& url) { return "\xEF\xBB\xBFserver=" + url + "\n"; }), "",
         true},
        {"TwentyMegabyteLine", content([](const std::string& url) {
             return "server=" + url + "\n" + std::string(20 << 20, 'x') + "\n";
         }),
         kTooLarge},
        {"SixtyFiveKiB",
         content([](const std::string& url) { return settings_rows::OfSize(url, 65 << 10); }),
         kTooLarge},
        {"SixtyFourKiBIsRead",
         content([](const std::string& url) { return settings_rows::OfSize(url, 64 << 10); }), "",
         true},
        {"LongBadLineIsCut", content([](const std::string& url) {
             return "server=" + url + "\n" + std::string(10000, 'x') + "\n";
         }),
         ":2: \"" + std::string(200, 'x') + "...\" is not name=value; the file is ignored"},
    };
}

} // namespace rq7::testing
