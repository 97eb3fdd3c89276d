#include "settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "proxy_settings.h"

namespace rq7 {

namespace {

// A value that is not an absolute path counts as unset, so SettingsFilePath moves on to its next
// choice.
std::string FromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? value : std::string();
}

// A settings file is a few lines: anything larger is not one.
constexpr std::size_t kMaxSettingsFileSize = 64 * 1024;
constexpr const char* kTooLarge = "larger than 64 KiB, which no settings file needs";
constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";
// Text from the file as it is shown again: at most this many characters of it.
constexpr std::size_t kShownLength = 200;

bool IsControlByte(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

bool HasControlByte(const std::string& text) {
    for (const char c : text) {
        if (IsControlByte(static_cast<unsigned char>(c))) {
            return true;
        }
    }
    return false;
}

// Text from the file in quotes as a message can hold it: control bytes as \xNN, so that a
// NUL cannot cut the message nor another byte steer the terminal, and cut after about
// kShownLength characters (never inside a UTF-8 sequence) with "..." after it.
std::string Quoted(const std::string& quoted) {
    // Never with a proxy's password, should the text hold one.
    const std::string text = WithoutCredentials(quoted);
    std::string shown = "\"";
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool continues = (c & 0xC0) == 0x80;
        if (!continues && characters == kShownLength) {
            shown += "...";
            break;
        }
        characters += continues ? 0 : 1;
        if (IsControlByte(c)) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            shown += escaped;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown + "\"";
}

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "something else";
}

// The whole of the opened file into text, or why it is not read: only a regular file of at
// most kMaxSettingsFileSize bytes is.
std::string ReadBounded(int fd, std::string& text) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::strerror(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return std::string("not a regular file but ") + KindOf(info.st_mode);
    }
    if (info.st_size > static_cast<off_t>(kMaxSettingsFileSize)) {
        return kTooLarge;
    }
    // A file that grows while it is read, or one whose size the file system does not tell,
    // still ends at the bound.
    text.resize(kMaxSettingsFileSize + 1);
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::strerror(errno);
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return got > kMaxSettingsFileSize ? kTooLarge : std::string();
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
         if (value.empty() || *end != '\0' || connections < 1 || connections > 16) {
             return "connections must be a number from 1 to 16, not " + Quoted(value);
         }
         settings.connections = static_cast<int>(connections);
         return std::string();
     }},
    {"proxy",
     [](const std::string& value, ClientSettings& settings) {
         std::string problem = ProxySettingProblem(value);
         if (problem.empty()) {
             settings.proxy = value;
         }
         return problem;
     }},
    {"no-proxy",
     [](const std::string& value, ClientSettings& settings) {
         std::string problem = NoProxySettingProblem(value);
         if (problem.empty()) {
             settings.noProxy = value;
         }
         return problem;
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

std::string ProxySettingProblem(const std::string& value) {
    return ProxyProblem(value);
}

std::string NoProxySettingProblem(const std::string& hosts) {
    return NoProxyProblem(hosts);
}

SettingsFileResult ReadSettingsFile(const std::string& path, ClientSettings& settings) {
    SettingsFileResult result;
    if (path.empty()) {
        return result;
    }
    const auto refused = [&](const std::string& why) {
        result.problem = path + ": " + why + "; the file is ignored";
        return result;
    };
    // Opened without blocking, so that a FIFO or a device cannot hold the program before it
    // shows anything; what it is comes from the opened descriptor, not from the name.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return result;
        }
        return refused(std::strerror(errno));
    }
    result.found = true;
    std::string text;
    std::string problem = ReadBounded(fd, text);
    ::close(fd);
    if (!problem.empty()) {
        return refused(problem);
    }
    if (text.rfind(kByteOrderMark, 0) == 0) {
        text.erase(0, std::strlen(kByteOrderMark));
    }
    ClientSettings taken = settings; // the file counts whole or not at all
    std::size_t start = 0;
    for (int number = 1; start < text.size(); ++number) {
        const std::size_t lf = text.find('\n', start);
        const std::size_t end = lf == std::string::npos ? text.size() : lf;
        const std::string line = Trimmed(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const auto equals = line.find('=');
        const std::string name = Trimmed(line.substr(0, equals));
        if (equals == std::string::npos) {
            problem = Quoted(line) + " is not name=value";
        } else {
            const Setting* setting = nullptr;
            for (const Setting& known : kSettings) {
                setting = name == known.name ? &known : setting;
            }
            const std::string value = Trimmed(line.substr(equals + 1));
            if (setting == nullptr) {
                problem = "unknown setting " + Quoted(name);
            } else if (HasControlByte(value)) {
                // A NUL would cut the value where C strings are read; others are never meant.
                problem = "the value of " + name + " holds a control character: " + Quoted(value);
            } else {
                problem = setting->take(value, taken);
            }
        }
        if (!problem.empty()) {
            result.problem =
                path + ":" + std::to_string(number) + ": " + problem + "; the file is ignored";
            return result;
        }
    }
    settings = taken;
    return result;
}

} // namespace rq7
