// rq7-update: every card command without the window.
#include <getopt.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "rq7_update.h"
#include "run_log.h"
#include "safe_removal.h"
#include "settings_file.h"
#include "terminal_host.h"

namespace {

// Turns a command line into one run of the update engine, and the run's result into an exit
// status. The settings file fills the settings of a Call first; Parse then overwrites them with
// the options given, checks the command, its operands and its option groups, and hands back a
// problem text that is empty for a right call. Help, version and eject return early, before the
// network layer and the signal handlers are set up. The other commands run through a TerminalHost,
// and SIGINT or SIGTERM reaches them through its static stop flag. After software, manuals and
// markers the host's account goes to the run log.
constexpr int kExitDone = 0;
constexpr int kExitIncomplete = 1;
// Shared by two cases that a script cannot tell apart by the number alone: a wrong call, and a
// command that ended with CardCheckFailed.
constexpr int kExitUsage = 2;

// Printed at the head of --help and also after each problem that Usage reports, so it stays short;
// the details belong in PrintHelp.
const char* const kUsage =
    "usage: rq7-update {software|manuals} CARD_ROOT... [--server=URL] [options]\n"
    "       rq7-update status CARD_ROOT... [--software|--manuals] [--server=URL] [options]\n"
    "       rq7-update {markers|eject} CARD_ROOT...\n"
    "       rq7-update --help | --version\n";

// The long text is itself a printf format. Its three %s take the server URL, the settings path and
// the log path in that order, so a new placeholder must keep step with the arguments, and a
// literal percent sign has to be written twice. Where a path comes back empty, the usual location
// under the home folder is shown instead.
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
        "  status     whether each card is current: what software and manuals would replace,\n"
        "             add or remove, found without writing to the card or to the records;\n"
        "             --software or --manuals checks one of them; refused while a command\n"
        "             updates the card\n"
        "  markers    the empty marker files F0.com and F1.com on the card's root\n"
        "  eject      unmount the card through udisks2 and power its drive off where it can\n"
        "             be, so that it can be pulled; refused while a command updates it\n"
        "\n"
        "CARD_ROOT is the folder where the card is mounted, e.g. /media/anna/RQ7CARD.\n"
        "Options may stand before or after it; a CARD_ROOT that begins with '-' follows '--'.\n"
        "Several CARD_ROOTs update several cards at once: each server file is downloaded once\n"
        "and written to every card, and each card's result is printed under its root. A card\n"
        "named twice (also through a link or a bind mount) is used once.\n"
        "\n"
        "Options of software and manuals:\n"
        "  --server=URL            update server (default %s)\n"
        "  --connect-timeout=SEC   give up connecting after SEC seconds (default 15)\n"
        "  --stall-timeout=SEC     abandon a transfer that sends nothing for SEC (default 30)\n"
        "  --retries=N             further tries after a broken transfer (default 2)\n"
        "  --retry-pause=SEC       pause before each further try (default 1)\n"
        "  --connections=N         files asked for at once, and connections to the server at\n"
        "                          most (1-16, default 6; 1: one file after the other)\n"
        "  --ca-file=FILE          trust the certificates in FILE (PEM) for an https server\n"
        "  --proxy=URL             go through the proxy at URL (http, https, socks5, socks5h;\n"
        "                          user:password@ allowed), or 'environment': the proxies\n"
        "                          http_proxy, https_proxy and no_proxy name (default: none,\n"
        "                          whatever the environment says)\n"
        "  --no-proxy=HOSTS        reach these hosts (separated by commas) without the proxy\n"
        "  --verbose               also print what curl said about each failed download\n"
        "  --full                  download every file, even those an earlier run left current\n"
        "                          (not for status)\n"
        "\n"
        "  --help                  this text\n"
        "  --version               the program's version\n"
        "\n"
        "The settings file %s may set server=,\n"
        "ca-file=, connections=, proxy= and no-proxy= (one name=value per line, # begins a\n"
        "comment); options given here win over it, and a file with a line that cannot be used\n"
        "is ignored and named.\n"
        "\n"
        "Messages go to standard output, exactly as the window shows them; progress goes to\n"
        "standard error when it is a terminal. SIGINT and SIGTERM stop a command: nothing more\n"
        "is fetched, the files already downloaded whole are put in place, and standard error\n"
        "says how many files were updated, then each file that was not; those keep their old\n"
        "copies.\n"
        "Every run of software, manuals and markers, and every stop, appends its account\n"
        "(the time, the cards, the server without user name or password, each file that was\n"
        "not updated and why) to the log %s, which keeps its last 1 MiB;\n"
        "the window writes to the same log.\n"
        "Exit status: 0 everything was updated on every card (eject: every card can be\n"
        "pulled; status: every card is current), 1 something was not updated or a card was\n"
        "not removed (status: something would change or could not be checked), 2 the card\n"
        "check failed on every card or the call is wrong.\n",
        rq7::ServerBaseUrl().c_str(),
        rq7::SettingsFilePath().empty() ? "~/.config/rq7-update/rq7-update.conf"
                                        : rq7::SettingsFilePath().c_str(),
        rq7::RunLogPath().empty() ? "~/.local/state/rq7-update/log" : rq7::RunLogPath().c_str());
}

// Writes to standard error, so that output piped from standard output holds no usage text, and
// returns the exit status so that main can end with it directly.
int Usage(const std::string& problem) {
    std::fprintf(stderr, "rq7-update: %s\n%s", problem.c_str(), kUsage);
    return kExitUsage;
}

// Takes a decimal number of seconds from 0 to 86400 (one day) and leaves out unchanged when the
// text is refused.
bool ParseSeconds(const char* text, std::chrono::milliseconds& out) {
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    // The end pointer refuses an empty text and trailing characters such as "5s". Writing
    // !(seconds >= 0) instead of seconds < 0 also refuses "nan", which strtod accepts and which
    // compares false with everything; "inf" fails the upper limit.
    if (end == text || *end != '\0' || !(seconds >= 0) || seconds > 86400) {
        return false;
    }
    // Cuts off what is below a millisecond: "1.5" gives 1500 ms, while "0.0004" gives 0 ms. The
    // range check above keeps the cast from overflowing.
    out = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    return true;
}

bool ParseConnections(const char* text, int& out) {
    char* end = nullptr;
    const long connections = std::strtol(text, &end, 10);
    // A number too large for long needs no errno check: strtol then returns the largest or
    // smallest long, and both lie outside 1 to 16.
    if (end == text || *end != '\0' || connections < 1 || connections > 16) {
        return false;
    }
    out = static_cast<int>(connections);
    return true;
}

// Works like ParseConnections, but 0 is allowed here: it means no further try after the first.
bool ParseRetries(const char* text, int& out) {
    char* end = nullptr;
    const long retries = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || retries < 0 || retries > 10) {
        return false;
    }
    out = static_cast<int>(retries);
    return true;
}

void OnSignal(int) {
    // Only sets a flag of type volatile sig_atomic_t, which is allowed in a signal handler.
    // Printing, locking or allocating here could deadlock with the code that was interrupted. The
    // command notices the flag when it next asks the host's KeepAlive.
    rq7::TerminalHost::RequestStop();
}

// The mount root as an absolute path without trailing "/" ("/" itself stays a chosen root).
std::string CardRootOf(const std::string& argument) {
    std::error_code error;
    // Works on the text alone and follows no links: "." in /media/card first becomes
    // "/media/card/", and the loop below takes off the slash. The path has to be absolute to mean
    // the same folder in the log as on the command line.
    std::string root = std::filesystem::absolute(argument, error).lexically_normal().string();
    if (error) {
        // On an error absolute() returns an empty path, so the argument is used as it was typed
        // and the messages can still name it.
        root = argument;
    }
    // The size check keeps "/" from becoming an empty string.
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    return root;
}

// The values start above the range of a char, because getopt_long returns them through the same
// int as 'h', 'V', ':' and '?'. A value below 256 could be taken for one of those.
enum OptionId {
    kServer = 1000,
    kConnectTimeout,
    kStallTimeout,
    kRetries,
    kConnections,
    kRetryPause,
    kCaFile,
    kVerbose,
    kFull,
    kProxy,
    kNoProxy,
    kSoftwareOnly,
    kManualsOnly,
};

// With a null flag pointer getopt_long returns the last field, which Parse switches on. The entry
// of zeros at the end is what stops getopt_long, so new options go before it. An option added here
// also needs a case in the second switch of Parse, or it is accepted without effect.
const option kOptions[] = {
    {"server", required_argument, nullptr, kServer},
    {"connect-timeout", required_argument, nullptr, kConnectTimeout},
    {"stall-timeout", required_argument, nullptr, kStallTimeout},
    {"retries", required_argument, nullptr, kRetries},
    {"connections", required_argument, nullptr, kConnections},
    {"retry-pause", required_argument, nullptr, kRetryPause},
    {"ca-file", required_argument, nullptr, kCaFile},
    {"verbose", no_argument, nullptr, kVerbose},
    {"full", no_argument, nullptr, kFull},
    {"proxy", required_argument, nullptr, kProxy},
    {"no-proxy", required_argument, nullptr, kNoProxy},
    {"software", no_argument, nullptr, kSoftwareOnly},
    {"manuals", no_argument, nullptr, kManualsOnly},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Finds the long name for a value from getopt_long, for use in messages: kServer gives "--server"
// and 'h' gives "--help". A value that is not in the table is taken as a short option's letter.
// The null check skips the closing entry.
std::string OptionName(int id) {
    for (const option& entry : kOptions) {
        if (entry.name != nullptr && entry.val == id) {
            return std::string("--") + entry.name;
        }
    }
    return std::string("-") + static_cast<char>(id);
}

// Filled in two steps: main lets the settings file write into settings, then Parse adds the rest.
// The two option lists are needed because options may stand before the command, so whether one
// suits the command is known only after the loop.
struct Call {
    std::string command;
    std::vector<std::string> cardRoots;
    rq7::ClientSettings settings;
    bool verbose = false;
    bool help = false;
    bool version = false;
    std::vector<std::string> networkOptions; // as given, for commands that take none
    rq7::StatusChoice status;
    std::vector<std::string> statusOptions; // as given, for the commands that take none
};

// Blanks a proxy's "user:password@" in the program's own arguments, which other users of the
// computer can read (ps, /proc) for as long as it runs; the value was copied before.
void HideCredentials(char* value) {
    char* start = std::strstr(value, "://");
    if (start == nullptr) {
        return;
    }
    start += 3;
    // The user name and password can stand only before the first "/", "?" or "#", so an "@" later
    // in the URL is not mistaken for their end.
    char* end = start + std::strcspn(start, "/?#");
    char* at = nullptr;
    for (char* c = start; c < end; ++c) {
        // Keeps the last "@" rather than the first, so that a password that holds an "@" itself is
        // covered whole.
        at = *c == '@' ? c : at;
    }
    if (at != nullptr) {
        std::memset(start, '*', static_cast<std::size_t>(at - start));
    }
}

// Reads the command line into call; returns the problem of a wrong call, empty when right.
std::string Parse(int argc, char** argv, Call& call) {
    opterr = 0; // our own words, followed by the usage
    int id = 0;
    // The leading colon makes getopt_long return ':' for a missing value, apart from '?' for other
    // errors. GNU getopt_long also moves the operands behind the options, which is why options may
    // follow CARD_ROOT and why optind marks the first operand after the loop.
    while ((id = getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1) {
        // This first switch handles errors and notes which group an option belongs to; the second
        // one stores its value. A break here leaves only this switch.
        switch (id) {
        case 'h':
            call.help = true;
            break;
        case 'V':
            call.version = true;
            break;
        case ':':
            return "option '" + OptionName(optopt) + "' needs a value";
        case '?': {
            // For a long option optind has already moved past it, so this is the argument at
            // fault. An unknown long option leaves optopt at 0, while a known one given a value,
            // such as "--full=1", leaves its table value there; an unknown letter leaves the
            // letter, which is used because several letters may share one argument.
            const std::string given = argv[optind - 1];
            if (optopt != 0 && given.rfind("--", 0) == 0) {
                // A known long option that takes no value was given one.
                return "option '" + given.substr(0, given.find('=')) + "' takes no value";
            }
            return "unknown option '" +
                   (optopt != 0 ? std::string("-") + static_cast<char>(optopt) : given) + "'";
        }
        // Put in neither list, so that every command accepts it.
        case kVerbose:
            break;
        case kSoftwareOnly:
        case kManualsOnly:
            call.statusOptions.push_back(OptionName(id));
            break;
        default:
            call.networkOptions.push_back(OptionName(id));
            break;
        }
        switch (id) {
        case kServer: {
            const std::string url = optarg;
            if (std::string problem = rq7::ServerUrlProblem(url); !problem.empty()) {
                return problem;
            }
            call.settings.baseUrl = url;
            break;
        }
        case kCaFile:
            call.settings.caFile = optarg;
            break;
        case kProxy:
            // The problem never repeats the value: it may hold a password.
            if (std::string problem = rq7::ProxySettingProblem(optarg); !problem.empty()) {
                // Blanked on the error path too, although the program is about to end.
                HideCredentials(optarg);
                return "bad --proxy: " + problem;
            }
            // Must come before the blanking: optarg points into argv, so in the other order the
            // setting would be read as asterisks.
            call.settings.proxy = optarg;
            HideCredentials(optarg);
            break;
        case kNoProxy:
            if (std::string problem = rq7::NoProxySettingProblem(optarg); !problem.empty()) {
                return "bad --no-proxy: " + problem;
            }
            call.settings.noProxy = optarg;
            break;
        case kFull:
            call.settings.full = true;
            break;
        // Each of the two flags clears the other half, so giving both clears both, and the check
        // after the loop reports that. Giving the same flag twice changes nothing.
        case kSoftwareOnly:
            call.status.manuals = false;
            break;
        case kManualsOnly:
            call.status.software = false;
            break;
        case kConnectTimeout:
            if (!ParseSeconds(optarg, call.settings.connectTimeout)) {
                return "bad --connect-timeout '" + std::string(optarg) + "'";
            }
            break;
        case kStallTimeout:
            if (!ParseSeconds(optarg, call.settings.stallTimeout)) {
                return "bad --stall-timeout '" + std::string(optarg) + "'";
            }
            break;
        case kRetryPause:
            if (!ParseSeconds(optarg, call.settings.retryPause)) {
                return "bad --retry-pause '" + std::string(optarg) + "'";
            }
            break;
        case kRetries:
            if (!ParseRetries(optarg, call.settings.retries)) {
                return "bad --retries '" + std::string(optarg) + "'";
            }
            break;
        case kConnections:
            if (!ParseConnections(optarg, call.settings.connections)) {
                return "bad --connections '" + std::string(optarg) + "'";
            }
            break;
        case kVerbose:
            call.verbose = true;
            break;
        default:
            break;
        }
    }
    // Comes before the operand checks, so that --help and --version need no command. A bad option
    // still wins, since it returns from inside the loop.
    if (call.help || call.version) {
        return {};
    }
    const std::vector<std::string> operands(argv + optind, argv + argc);
    if (operands.empty()) {
        return "no command given";
    }
    call.command = operands[0];
    const bool status = call.command == "status";
    const bool network = call.command == "software" || call.command == "manuals" || status;
    if (!network && call.command != "markers" && call.command != "eject") {
        return "unknown command '" + call.command + "'";
    }
    // The command itself is the first operand, so one card makes two.
    if (operands.size() < 2) {
        return "CARD_ROOT is missing";
    }
    // An empty operand, as a quoted but unset shell variable gives, is refused before CardRootOf
    // could make a path of it.
    for (std::size_t i = 1; i < operands.size(); ++i) {
        if (operands[i].empty()) {
            return "CARD_ROOT is empty";
        }
    }
    if (!network && !call.networkOptions.empty()) {
        return "'" + call.networkOptions.front() + "' is not an option of " + call.command;
    }
    if (!status && !call.statusOptions.empty()) {
        return "'" + call.statusOptions.front() + "' is not an option of " + call.command;
    }
    // The group check above lets --full through, because status counts as a network command and
    // --full is in that list; it needs this check of its own.
    if (status && call.settings.full) {
        return "'--full' is not an option of status";
    }
    if (!call.status.software && !call.status.manuals) {
        return "--software and --manuals exclude each other";
    }
    // For status, --verbose has a second effect besides curl's messages. Other commands are not
    // passed this choice.
    call.status.listCurrent = call.verbose;
    for (std::size_t i = 1; i < operands.size(); ++i) {
        call.cardRoots.push_back(CardRootOf(operands[i]));
    }
    return {};
}

int Eject(const std::vector<std::string>& cardRoots) {
    // Taken before the loop so that a card named twice is removed once, and so that the choice of
    // prefix below counts cards rather than arguments.
    const std::vector<std::string> roots = rq7::DistinctCardRoots(cardRoots);
    bool allRemoved = true;
    for (const std::string& root : roots) {
        const rq7::RemovalResult result = rq7::RemoveCardSafely(root);
        // Several cards: each line says which card it is about.
        const std::string prefix = roots.size() > 1 ? root + ": " : std::string();
        std::printf("%s%s\n", prefix.c_str(), result.message.c_str());
        // Shows each card's result as soon as it is known, even when standard output is a pipe and
        // therefore buffered; the next removal may take a while.
        std::fflush(stdout);
        // The removal has already run by now, so one failure does not keep the remaining cards
        // from being tried.
        allRemoved = allRemoved && result.outcome == rq7::RemovalOutcome::Removed;
    }
    return allRemoved ? kExitDone : kExitIncomplete;
}

} // namespace

int main(int argc, char** argv) {
    // A reader of our output that goes away must not kill us mid-update: the command ends
    // by its own result.
    std::signal(SIGPIPE, SIG_IGN);
    rq7::RaiseOpenFilesLimit();

    Call call;
    // The settings file first: the options given on the command line win over it.
    const rq7::SettingsFileResult file =
        rq7::ReadSettingsFile(rq7::SettingsFilePath(), call.settings);
    const std::string problem = Parse(argc, argv, call);
    if (!problem.empty()) {
        return Usage(problem);
    }
    if (call.help) {
        PrintHelp();
        return kExitDone;
    }
    if (call.version) {
        std::printf("rq7-update %s\n", RQ7_VERSION);
        return kExitDone;
    }
    // Leaves before the handlers are installed, so SIGINT and SIGTERM keep their default action
    // during an eject, and no log entry is written here.
    if (call.command == "eject") {
        return Eject(call.cardRoots);
    }
    // Only a warning: the command goes on. It is left out for markers, which is not passed the
    // settings.
    if (!file.problem.empty() && call.command != "markers") {
        std::fprintf(stderr, "rq7-update: %s\n", file.problem.c_str());
    }

    if (!rq7::StartNetwork()) {
        std::fprintf(stderr, "rq7-update: the network layer could not be initialised\n");
        return kExitIncomplete;
    }
    // The empty braces leave sa_flags at 0, so SA_RESTART is off and a blocking system call that a
    // signal interrupts can return EINTR instead of carrying on. A signal that arrives before the
    // command starts is not lost, since the stop flag is never cleared.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // Progress is drawn only when standard error is a terminal, so a redirected error log gets no
    // control sequences.
    rq7::TerminalHost host(stdout, stderr, isatty(STDERR_FILENO) != 0, call.verbose);
    rq7::CommandResult result = rq7::CommandResult::Done;
    // One card runs exactly as ever; several share each download.
    if (call.command == "status") {
        const rq7::CommandResult checked =
            rq7::CheckCardsCurrent(host, call.cardRoots, call.settings, call.status);
        // This branch returns by itself and so skips the run log: a check leaves no entry there.
        rq7::StopNetwork();
        // Busy or stopped: not everything could be checked.
        return checked == rq7::CommandResult::Done              ? kExitDone
               : checked == rq7::CommandResult::CardCheckFailed ? kExitUsage
                                                                : kExitIncomplete;
    }
    if (call.command == "software") {
        result = rq7::UpdateSoftware(host, call.cardRoots, call.settings);
    } else if (call.command == "manuals") {
        result = rq7::UpdateManualsAndDatabase(host, call.cardRoots, call.settings);
    } else {
        // Only markers can get here: Parse refused unknown commands, and eject and status have
        // returned.
        result = rq7::WriteMarkerFiles(host, call.cardRoots);
    }
    rq7::StopNetwork();
    // Has to come before the log is written, because ShowStopped also replaces the account that
    // the entry takes from the host.
    if (result == rq7::CommandResult::Stopped && !host.StoppedShown()) {
        // A command on one card has said what was and was not updated; one on several cards
        // says only that it stopped.
        host.ShowStopped("stopped; files not yet updated were left as they were");
    }
    const std::string logProblem = rq7::AppendRunLog(
        rq7::RunLogPath(),
        {"rq7-update", call.command, call.cardRoots,
         call.command == "markers" ? std::string() : call.settings.EffectiveBaseUrl(),
         // markers says nothing when it is done
         host.Account().empty() && result == rq7::CommandResult::Done ? std::string("Done !")
                                                                      : host.Account()});
    // A log that could not be written is reported but does not change the exit status, which
    // speaks only of the cards.
    if (!logProblem.empty()) {
        std::fprintf(stderr, "rq7-update: %s\n", logProblem.c_str());
    }
    // Names each result and has no default, so that a compiler that warns about unhandled
    // enumerators points here when one is added.
    switch (result) {
    case rq7::CommandResult::Done:
        return kExitDone;
    case rq7::CommandResult::CardCheckFailed:
        return kExitUsage;
    case rq7::CommandResult::Stopped:
    case rq7::CommandResult::CardBusy:
    case rq7::CommandResult::Incomplete:
        break;
    }
    return kExitIncomplete;
}
