/*
 * Finds and reads a per-user file of name=value lines into ClientSettings. ReadSettingsFile looks
 * each name up in kSettings, and that entry's function checks the value and stores it in a working
 * copy. The caller's settings change only after the whole file was read without a problem.
 * Problems travel up as text, empty meaning none, and the first one ends the reading.
 */
#include "settings_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

namespace rq7 {

namespace {

// A value that is not an absolute path counts as unset, so SettingsFilePath moves on to its next
// choice.
std::string FromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? value : std::string();
}

std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    // The end is included, hence the + 1: in "  a b " first is 2 and the last is 4, so 3
    // characters stay.
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// One setting the file may hold: its name and how its value goes into the settings (the
// problem with the value, empty when it was taken).
struct Setting {
    const char* name;
    std::function<std::string(const std::string&, ClientSettings&)> take;
};

// Every name the file knows, each as the console's option of the same name takes it.
const Setting kSettings[] = {
    {"server",
     [](const std::string& value, ClientSettings& settings) {
         std::string problem = ServerUrlProblem(value);
         if (problem.empty()) {
             settings.baseUrl = value;
         }
         return problem;
     }},
    {"ca-file",
     [](const std::string& value, ClientSettings& settings) {
         if (value.empty()) {
             return std::string("ca-file names no file");
         }
         settings.caFile = value;
         return std::string();
     }},
    {"connections",
     [](const std::string& value, ClientSettings& settings) {
         char* end = nullptr;
         const long connections = std::strtol(value.c_str(), &end, 10);
         // An empty value needs its own test, since *end is '\0' there too. "8x" stops at the x
         // and is refused; a number too large for long comes back as LONG_MAX and fails the range.
         if (value.empty() || *end != '\0' || connections < 1 || connections > 16) {
             return "connections must be a number from 1 to 16, not \"" + value + "\"";
         }
         settings.connections = static_cast<int>(connections);
         return std::string();
     }},
};

} // namespace

std::string SettingsFilePath() {
    std::string config = FromEnvironment("XDG_CONFIG_HOME");
    if (config.empty()) {
        const std::string home = FromEnvironment("HOME");
        if (home.empty()) {
            return {};
        }
        config = home + "/.config";
    }
    return config + "/rq7-update/rq7-update.conf";
}

std::string ServerUrlProblem(const std::string& url) {
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
        return "the server URL must start with http:// or https://";
    }
    // File paths are appended to it: a query or fragment would swallow them.
    if (url.find_first_of("?#") != std::string::npos) {
        return "the server URL may not have a query (?) or fragment (#)";
    }
    return {};
}

SettingsFileResult ReadSettingsFile(const std::string& path, ClientSettings& settings) {
    SettingsFileResult result;
    if (path.empty()) {
        return result;
    }
    std::ifstream file(path);
    if (!file) {
        // A file that does not exist is no problem: the result says not found and the settings
        // stay as they were.
        if (errno != ENOENT && errno != ENOTDIR) {
            result.problem = path + ": " + std::strerror(errno) + "; the file is ignored";
        }
        return result;
    }
    result.found = true;
    ClientSettings taken = settings; // the file counts whole or not at all
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        const std::string text = Trimmed(line);
        if (text.empty() || text[0] == '#') {
            continue;
        }
        const auto equals = text.find('=');
        const std::string name = Trimmed(text.substr(0, equals));
        std::string problem;
        if (equals == std::string::npos) {
            problem = "\"" + text + "\" is not name=value";
        } else {
            const Setting* setting = nullptr;
            for (const Setting& known : kSettings) {
                setting = name == known.name ? &known : setting;
            }
            // Only the first '=' splits the line, so a value may hold more of them. A name given
            // twice keeps its later value.
            problem = setting == nullptr ? "unknown setting \"" + name + "\""
                                         : setting->take(Trimmed(text.substr(equals + 1)), taken);
        }
        if (!problem.empty()) {
            result.problem =
                path + ":" + std::to_string(number) + ": " + problem + "; the file is ignored";
            return result;
        }
    }
    // getline stops the loop at the end of the file and on a read error alike. Without this test
    // the lines before the error would be taken as the whole file.
    if (file.bad()) {
        result.problem = path + ": " + std::strerror(errno) + "; the file is ignored";
        return result;
    }
    settings = taken;
    return result;
}

} // namespace rq7
