/*
 * Decides whether a download can be used and words the reasons shown when a file was not updated.
 * The functions keep no state of their own; they take an error, a request or a body and give back
 * a verdict or a sentence. The DescribeFailure overloads all end in the longest one, and server
 * addresses pass through ServerOf, which drops credentials. The sentences are also read by code:
 * CommonCauseOf recognises shared causes by how a reason begins and ends, so a change of wording
 * here must be made there too.
 */
#include "update_rules.h"

#include <cerrno>
#include <cstring>

#include "card/descriptor_budget.h"
#include "list/file_list.h"
#include "rq7_update.h"
#include "settings_file.h"
#include "transfer_buffers.h"

namespace rq7 {

namespace {

constexpr std::size_t kUsableMinimum = 1000; // a body must be larger than this

// Changes ASCII letters only, whatever the locale; the bytes of UTF-8 names pass through as they
// are.
std::string LowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
    // The length is compared first, since the subtraction would wrap around for a text shorter
    // than the ending.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Out of descriptors: the computer's limit, never the card's fault.
std::string OpenFilesReason(int error) {
    // ENFILE is the limit of the whole system, EMFILE that of this process, so only the second can
    // name a number. The callers pass no other errors.
    if (error == ENFILE) {
        return "the computer's limit of open files for all its programs was reached; close "
               "some, or see ulimit -n";
    }
    return "the computer's limit of " + std::to_string(OpenFilesLimit()) +
           " open files was reached; raise it with ulimit -n";
}

std::string WithError(const std::string& text, int error) {
    // These two errors get the advice on limits in place of the system's own short text.
    if (error == EMFILE || error == ENFILE) {
        return text + " (" + OpenFilesReason(error) + ")";
    }
    return text + " (" + std::strerror(error) + ")";
}

// A file whose name on the card is that of a web page may rightly arrive as HTML, so both web page
// checks let it through.
bool IsPageName(const std::string& cardName) {
    const std::string name = LowerCase(cardName);
    return EndsWith(name, ".htm") || EndsWith(name, ".html");
}

// Where the text begins after a UTF-8 byte-order mark and blanks.
std::size_t TextStart(const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        i = 3;
    }
    // For a body of nothing but blanks the result is size, so callers must check it before they
    // read data there.
    while (i < size && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n' ||
                        data[i] == '\f')) {
        ++i;
    }
    return i;
}

// data[at...] begins with word, ASCII letters in any case.
bool HasWordAt(const std::uint8_t* data, std::size_t size, std::size_t at, const char* word) {
    for (; *word != '\0'; ++word, ++at) {
        if (at >= size) {
            return false;
        }
        // Only the data is lowered, so word has to be given in lower case.
        std::uint8_t c = data[at];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<std::uint8_t>(c - 'A' + 'a');
        }
        if (c != static_cast<std::uint8_t>(*word)) {
            return false;
        }
    }
    return true;
}

// Each sentence of a network failure says "the server" once, and that is where its address
// goes, so that a user with several servers knows which one failed.
std::string TheServer(const std::string& url) {
    const std::string address = ServerOf(url);
    return address.empty() ? "the server" : "the server " + address;
}

} // namespace

bool IsUsableDownload(bool ok, std::size_t count) {
    // The bound itself is too small: 1000 bytes are refused, 1001 are accepted.
    return ok && count > kUsableMinimum;
}

bool BodyIsWebPageInsteadOf(const std::uint8_t* data, std::size_t size,
                            const std::string& cardName) {
    if (IsPageName(cardName)) {
        return false;
    }
    const std::size_t at = TextStart(data, size);
    if (HasWordAt(data, size, at, "<html")) {
        return true;
    }
    if (!HasWordAt(data, size, at, "<!doctype")) {
        return false;
    }
    // Nine is the length of "<!doctype", and the match above proves that many bytes are there. For
    // "<!DOCTYPE html>" at 0 the blank at 9 is skipped and "html" is found at 10.
    std::size_t name = at + 9;
    const std::size_t blanks = name;
    while (name < size &&
           (data[name] == ' ' || data[name] == '\t' || data[name] == '\r' || data[name] == '\n')) {
        ++name;
    }
    // At least one blank must separate the two words, and a doctype of another kind, such as svg,
    // is no web page.
    return name > blanks && HasWordAt(data, size, name, "html");
}

bool IsWebPageInsteadOf(const std::string& contentType, const std::string& cardName) {
    // Parameters after the semicolon do not count: "Text/HTML; charset=utf-8" becomes "text/html".
    // Without a semicolon find gives npos and substr takes the whole text.
    std::string type = LowerCase(contentType.substr(0, contentType.find(';')));
    const auto first = type.find_first_not_of(" \t");
    const auto last = type.find_last_not_of(" \t");
    type = first == std::string::npos ? std::string() : type.substr(first, last - first + 1);
    if (type != "text/html" && type != "application/xhtml+xml") {
        return false;
    }
    return !IsPageName(cardName);
}

bool ListLooksLikeWebPage(const std::uint8_t* data, std::size_t size) {
    const std::size_t i = TextStart(data, size);
    // Looser than the check for files: a first visible character of "<" is enough, whatever tag
    // follows. An empty or blank body is not taken for a page.
    return i < size && data[i] == '<';
}

std::string DescribeFailure(DownloadFailure failure, long httpStatus, const std::string& encoding) {
    // With an empty address the sentences speak of "the server" without naming it.
    return DescribeFailure(failure, httpStatus, encoding, std::string());
}

std::string DescribeFailure(const Request& request) {
    return DescribeFailure(FailureOf(request), HttpStatusOf(request), ContentEncodingOf(request));
}

std::string DescribeFailure(const Request& request, const std::string& url) {
    // Unlike the form without a URL, this one also hands on the proxy and the facts, so the
    // sentence can name the proxy or the server a redirect led to.
    return DescribeFailure(FailureOf(request), HttpStatusOf(request), ContentEncodingOf(request),
                           url, ProxyOf(request), FactsOf(request));
}

std::string DescribeFailure(DownloadFailure failure, long httpStatus, const std::string& encoding,
                            const std::string& asked, const std::string& proxy,
                            const FailureFacts& facts) {
    // The server that failed: where a redirect led, when it led elsewhere.
    const std::string& url = facts.failedAt.empty() ? asked : facts.failedAt;
    // Empty when the URL has no scheme; some cases below then use a shorter sentence.
    const std::string address = ServerOf(url);
    const std::string server = TheServer(url);
    const std::string status = " (HTTP " + std::to_string(httpStatus) + ")";
    // ProxyOf names it without credentials; ServerOf would drop them too.
    const std::string theProxy = proxy.empty() ? "the proxy" : "the proxy " + ServerOf(proxy);
    switch (failure) {
    // The proxy sentences begin with "the proxy ", named or not, which is what CommonCauseOf looks
    // for to say them once for all files.
    case DownloadFailure::ProxyRefused:
        return theProxy + " refused the connection";
    case DownloadFailure::ProxyUnreachable:
        return theProxy + " could not be reached";
    case DownloadFailure::ProxyLoginNeeded:
        return theProxy + " asks for a user name and password (HTTP 407)";
    case DownloadFailure::ProxyLoginFailed:
        return theProxy + " did not accept the user name and password (HTTP 407)";
    case DownloadFailure::ProxyFailed:
        return theProxy + " could not open the connection to " + server;
    case DownloadFailure::ProxyInvalid:
        return "the proxy that the environment names is not a proxy's address";
    case DownloadFailure::None:
        // No failure was reported, so what was wrong is the body itself.
        return server + " sent no usable file";
    case DownloadFailure::Unreachable:
        return server + " could not be reached";
    case DownloadFailure::HttpStatus:
        // This sentence does not begin with "the server ", so CommonCauseOf leaves it to the file.
        // UpdateReport::DeviceFolderMissing compares against the 404 form of it.
        if (httpStatus == 404 || httpStatus == 410) {
            return "not found on " + server + status;
        }
        if (httpStatus == 401 || httpStatus == 403) {
            return server + " refused the download" + status;
        }
        return server + " answered with an error" + status;
    case DownloadFailure::BrokeOff:
    case DownloadFailure::StartOver: // always after a break; beginning anew is the tool's affair
        return address.empty() ? "the download broke off"
                               : "the download from " + server + " broke off";
    case DownloadFailure::Stalled:
        return server + " stopped sending (timed out)";
    case DownloadFailure::TooManyRedirects:
        return server + " redirected too many times";
    case DownloadFailure::BadRedirect:
        return server + " redirected to an address that is not http or https";
    case DownloadFailure::Stopped:
        return kStoppedReason;
    case DownloadFailure::BadAddress: // the address itself is what is wrong: no request was made
        return "the server address is not valid";
    case DownloadFailure::UnsupportedEncoding:
        return server + " sent the file in an encoding this tool cannot read" +
               (encoding.empty() ? std::string() : " (" + encoding + ")");
    case DownloadFailure::Certificate:
        return address.empty() ? "the server's certificate could not be verified"
                               : "the certificate of " + server + " could not be verified";
    case DownloadFailure::Unencrypted:
        return server + " redirected to an unencrypted address";
    case DownloadFailure::NotModified:
        return "the file has not changed on " + server;
    case DownloadFailure::Damaged:
        return server + " sent a damaged compressed file";
    case DownloadFailure::NotHttp:
        return address.empty() ? "the server's answer was not HTTP"
                               : "the answer of " + server + " was not HTTP";
    case DownloadFailure::LengthUnknown:
        return server +
               " did not say how long the file is, so a cut could not be told from its end";
    case DownloadFailure::CaFile: // a file on this computer
        return "the file of certificates to trust could not be read";
    case DownloadFailure::Busy:
        return server + " asked to wait " + std::to_string(facts.askedWait) + " s";
    case DownloadFailure::ComputerFull:
        // The computer's folder is full here, not the card, so the text must differ from that for
        // a full card.
        return FolderFullReason(facts.folder);
    case DownloadFailure::Changed: // the file is then asked for whole
    case DownloadFailure::Other:
        break;
    }
    return address.empty() ? "the download failed" : "the download from " + server + " failed";
}

std::string WebPageReason(const std::string& url) {
    return TheServer(url) + " sent a web page instead of the file";
}

std::string ListLengthUnknownReason(const std::string& url) {
    return TheServer(url) + " did not say how long the list is";
}

std::string UnendedLineReason(const std::string& name) {
    return "its last line has no line end and was not used (" + name + ")";
}

std::string ServerOf(const std::string& url) {
    // Without a scheme there is no telling where the host begins, and the empty result tells
    // callers to name no address.
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) {
        return {};
    }
    const auto start = scheme + 3;
    const auto end = url.find_first_of("/?#", start);
    // Only the part before the path, query or fragment is searched for credentials, so an "@" in a
    // path cuts nothing. When no end is found, npos takes the rest of the URL.
    std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
    // A password in the address must not end up in a message.
    if (const auto at = authority.rfind('@'); at != std::string::npos) {
        // The last "@" counts, so a password that holds one goes as a whole.
        authority.erase(0, at + 1);
    }
    return url.substr(0, start) + authority + "/";
}

std::string NoDeviceFolderReason(const std::string& url, const std::string& folder) {
    // CommonCauseOf recognises this sentence by its ending " for this card".
    return TheServer(url) + " has no folder " + folder + " for this card";
}

bool IsPlaceholderServer(const std::string& url) {
    // The address built in when no real one was given: a name that can never resolve.
    const std::string placeholder = ServerOf(ServerBaseUrl());
    const std::string suffix = ".invalid/";
    // Both must hold: the URL names the built-in server, and that server's name lies under
    // .invalid, a top-level domain reserved for names that do not resolve. A real built-in address
    // is therefore no placeholder. The suffix holds the slash that ServerOf adds.
    return !placeholder.empty() && ServerOf(url) == placeholder &&
           placeholder.size() > suffix.size() &&
           placeholder.compare(placeholder.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string CommonCauseOf(const std::string& reason) {
    // ENODEV stands for its whole group: CardErrorReason gives ENOENT, ENXIO, ESTALE and ENOTCONN
    // the same sentence, so they match as well.
    if (reason == CardErrorReason(ENODEV)) {
        return "The card was removed; put it back and run again.";
    }
    // Whatever the proxy said holds for every file that went through it.
    if (reason.rfind("the proxy ", 0) == 0) {
        // Replaces the small "t" of "the" to begin a sentence.
        return "T" + reason.substr(1) + ".";
    }
    // The whole text must be equal, and for EMFILE it holds the limit's number, so the limit has
    // to be the same as when the reason was made. Reasons that carry this text in brackets after
    // other words do not match.
    if (reason == CardErrorReason(EMFILE) || reason == CardErrorReason(ENFILE)) {
        return "T" + reason.substr(1) + ", and run again.";
    }
    const std::string server = "the server ";
    if (reason.rfind(server, 0) != 0) {
        return {};
    }
    const auto endsWith = [&](const std::string& end) {
        // The strict comparison asks for something between beginning and ending. "the server could
        // not be reached" has 31 characters, fewer than the 11 and 21 of the two parts together,
        // so a reason without an address is no common cause.
        return reason.size() > server.size() + end.size() &&
               reason.compare(reason.size() - end.size(), end.size(), end) == 0;
    };
    if (endsWith(" for this card")) { // the device's folder is missing
        return "T" + reason.substr(1) + ".";
    }
    const std::string unreachable = " could not be reached";
    if (!endsWith(unreachable)) {
        return {};
    }
    std::string cause = "T" + reason.substr(1) + ".";
    const std::string url =
        reason.substr(server.size(), reason.size() - server.size() - unreachable.size());
    if (IsPlaceholderServer(url)) {
        // Empty when neither XDG_CONFIG_HOME nor HOME holds an absolute path; the usual place is
        // then named instead.
        const std::string file = SettingsFilePath();
        cause += " This is the placeholder built into the tool: set the update server with "
                 "server=URL in " +
                 (file.empty() ? std::string("~/.config/rq7-update/rq7-update.conf") : file) + ".";
    }
    return cause;
}

std::string TooShortReason(std::size_t count, const std::string& url) {
    return TheServer(url) + " sent no usable file (only " + std::to_string(count) + " bytes)";
}

std::string CardErrorReason(int error) {
    switch (error) {
    case ENOSPC:
    case EDQUOT:
    // A file too big for the file system is reported like a full card.
    case EFBIG:
        return "the card is full";
    case EROFS:
        return "the card is write-protected";
    case EACCES:
    case EPERM:
        return "the card does not allow writing there (permission denied)";
    // A path that is gone is taken as a card that is gone. These errors must share one sentence,
    // since CommonCauseOf compares with that of ENODEV.
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ESTALE:
    case ENOTCONN:
        return "the card was removed";
    case EIO:
        return kCardFailingReason;
    case ENAMETOOLONG:
        return "the name is too long for the card";
    case EMFILE:
    case ENFILE:
        return OpenFilesReason(error);
    default:
        return WithError("the card could not be written", error);
    }
}

std::string RemovedForRoomReason(const std::string& forFile) {
    return "removed to make room for " + forFile;
}

std::string ListTooLargeReason() {
    // The shift turns bytes into whole MiB, rounded down: 4194304 would read as 4.
    return "the list is larger than " + std::to_string(kListBufferSize >> 20) +
           " MiB and would be cut";
}

std::string LineTooLongReason() {
    // The longest line allowed is one byte shorter than the buffer.
    return "the line in FILELIST.TXT is longer than " + std::to_string(kEntryBufferSize - 1) +
           " bytes";
}

std::string FolderMissingReason(const std::string& folder) {
    return "the folder \"" + folder + "\" does not exist on the card";
}

std::string FolderUnreadableReason(int error) {
    // The card's reason stands in brackets, so CommonCauseOf does not see it as a shared cause and
    // the file keeps its own line.
    return "the folder could not be read (" + CardErrorReason(error) + ")";
}

std::string NotRemovedReason(int error) {
    return "could not be removed from the card (" + CardErrorReason(error) + ")";
}

std::string HeldCopyReason(int error, const std::string& folder) {
    // The copy lies on the computer, so CardErrorReason would wrongly blame the card for a full
    // disk.
    if (error == ENOSPC || error == EDQUOT) {
        return FolderFullReason(folder);
    }
    return WithError("a copy could not be kept on the computer", error);
}

std::string FolderFullReason(const std::string& folder) {
    return "the folder " + folder + " on this computer is full";
}

std::string OldFileUnreadableReason(int error) {
    return WithError("the old file could not be read from the card", error);
}

std::string HeldCopyUnreadableReason(int error) {
    return WithError("the copy kept on the computer could not be read", error);
}

std::string OldFileKeptAt(const std::string& path) {
    // Begins with a semicolon because it is the tail of another reason, not a sentence by itself.
    return "; the old file was removed and could not be put back (a copy is kept at " + path + ")";
}

} // namespace rq7
