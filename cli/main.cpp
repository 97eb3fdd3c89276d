// rq7-update: every card command without the window.
#include <curl/curl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "rq7_update.h"
#include "terminal_host.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitIncomplete = 1;
constexpr int kExitUsage = 2;

const char* const kUsage =
    "usage: rq7-update {software|manuals} CARD_ROOT [--server URL] [options]\n"
    "       rq7-update markers CARD_ROOT\n"
    "       rq7-update --help\n";

void PrintHelp() {
    std::printf("%s", kUsage);
    std::printf(
        "\n"
        "Brings an RQ7 device's memory card up to date from the update server.\n"
        "\n"
        "Commands:\n"
        "  software   the three device files, from the server folder named after the card's\n"
        "             serial file, onto the card's root\n"
        "  manuals    every file that the server's DATA/FILELIST.TXT lists, onto the card\n"
        "             (folders Instructions and DB)\n"
        "  markers    the empty marker files F0.com and F1.com on the card's root\n"
        "\n"
        "CARD_ROOT is the folder where the card is mounted, e.g. /media/anna/RQ7CARD.\n"
        "\n"
        "Options:\n"
        "  --server URL            update server (default %s)\n"
        "  --connect-timeout SEC   give up connecting after SEC seconds (default 15)\n"
        "  --stall-timeout SEC     abandon a transfer that sends nothing for SEC (default 30)\n"
        "  --retries N             further tries after a broken transfer (default 2)\n"
        "  --retry-pause SEC       pause before each further try (default 1)\n"
        "  --ca-file FILE          trust the certificates in FILE (PEM) for an https server\n"
        "\n"
        "Messages go to standard output, exactly as the window shows them; progress goes to\n"
        "standard error when it is a terminal.\n"
        "Exit status: 0 everything was updated, 1 something was not updated, 2 the card check\n"
        "failed or the call is wrong.\n",
        rq7::ServerBaseUrl().c_str());
}

int Usage(const std::string& problem) {
    std::fprintf(stderr, "rq7-update: %s\n%s", problem.c_str(), kUsage);
    return kExitUsage;
}

bool ParseSeconds(const char* text, std::chrono::milliseconds& out) {
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(seconds >= 0) || seconds > 86400) {
        return false;
    }
    out = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    return true;
}

void OnSignal(int) {
    rq7::TerminalHost::RequestStop();
}

// The mount root as an absolute path without trailing "/" ("/" itself stays a chosen root).
std::string CardRootOf(const std::string& argument) {
    std::error_code error;
    std::string root = std::filesystem::absolute(argument, error).lexically_normal().string();
    if (error) {
        root = argument;
    }
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    return root;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        return Usage("no command given");
    }
    if (args[0] == "--help" || args[0] == "-h") {
        PrintHelp();
        return kExitDone;
    }
    const std::string command = args[0];
    if (command != "software" && command != "manuals" && command != "markers") {
        return Usage("unknown command '" + command + "'");
    }
    if (args.size() < 2 || args[1].rfind("--", 0) == 0) {
        return Usage("CARD_ROOT is missing");
    }
    rq7::ClientSettings settings;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (i + 1 >= args.size()) {
            return Usage("option '" + option + "' needs a value");
        }
        const char* value = args[++i].c_str();
        if (command == "markers") {
            return Usage("markers takes no options");
        }
        if (option == "--server") {
            const std::string url = value;
            if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
                return Usage("the server URL must start with http:// or https://");
            }
            settings.baseUrl = url;
        } else if (option == "--ca-file") {
            settings.caFile = value;
        } else if (option == "--connect-timeout") {
            if (!ParseSeconds(value, settings.connectTimeout)) {
                return Usage("bad --connect-timeout");
            }
        } else if (option == "--stall-timeout") {
            if (!ParseSeconds(value, settings.stallTimeout)) {
                return Usage("bad --stall-timeout");
            }
        } else if (option == "--retry-pause") {
            if (!ParseSeconds(value, settings.retryPause)) {
                return Usage("bad --retry-pause");
            }
        } else if (option == "--retries") {
            char* end = nullptr;
            const long retries = std::strtol(value, &end, 10);
            if (end == value || *end != '\0' || retries < 0 || retries > 10) {
                return Usage("bad --retries");
            }
            settings.retries = static_cast<int>(retries);
        } else {
            return Usage("unknown option '" + option + "'");
        }
    }

    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::fprintf(stderr, "rq7-update: the network layer could not be initialised\n");
        return kExitIncomplete;
    }
    // A reader of our output that goes away must not kill us mid-update: the command ends
    // by its own result.
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    rq7::TargetDrive = CardRootOf(args[1]);
    rq7::TerminalHost host(stdout, stderr, isatty(STDERR_FILENO) != 0);
    rq7::CommandResult result = rq7::CommandResult::Done;
    if (command == "software") {
        result = rq7::UpdateSoftware(host, settings);
    } else if (command == "manuals") {
        result = rq7::UpdateManualsAndDatabase(host, settings);
    } else {
        result = rq7::WriteMarkerFiles(host);
    }
    curl_global_cleanup();
    switch (result) {
    case rq7::CommandResult::Done:
        return kExitDone;
    case rq7::CommandResult::CardCheckFailed:
        return kExitUsage;
    case rq7::CommandResult::Stopped:
        std::fprintf(stderr, "rq7-update: stopped; files not yet updated were left as they were\n");
        return kExitIncomplete;
    case rq7::CommandResult::CardBusy:
    case rq7::CommandResult::Incomplete:
        break;
    }
    return kExitIncomplete;
}
