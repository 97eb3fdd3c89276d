// The rules by which an update judges what it received, and every reason it gives the user.
// The layers below report only what happened (a failure kind, an HTTP status, an errno);
// the sentences a user reads are made here, once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "download_client.h"

namespace rq7 {

// ---- Rules ----

// A file download counts when the read succeeded and delivered more than 1000 bytes.
bool IsUsableDownload(bool ok, std::size_t count);

// The response's Content-Type names a web page (a "friendly 404", a captive portal, a
// proxy's log-in page), and the card file is not itself a page (.htm or .html).
bool IsWebPageInsteadOf(const std::string& contentType, const std::string& cardName);

// The body's first bytes, after a byte-order mark and blanks, begin a web page ("<!DOCTYPE
// html" or "<html", ASCII in any case), whatever type the server gave it, and the card file
// is not itself a page.
bool BodyIsWebPageInsteadOf(const std::uint8_t* data, std::size_t size,
                            const std::string& cardName);

// A file list whose text, after a byte-order mark and blanks, begins with "<" is a page.
bool ListLooksLikeWebPage(const std::uint8_t* data, std::size_t size);

// ---- Reasons, each one following "<card name>: " ----

// A failed request, e.g. "not found on the server (HTTP 404)"; encoding names what an
// UnsupportedEncoding failure refused. Given the url asked, every sentence of a failure that
// came from the network names the server's address once, after the words "the server": "not
// found on the server http://host/ (HTTP 404)". Failures of the card or the computer do not.
// A failure of the proxy the request went through (proxy, as ProxyOf names it) names the
// proxy instead: "the proxy http://p:3128/ refused the connection".
std::string DescribeFailure(DownloadFailure failure, long httpStatus,
                            const std::string& encoding = {});
std::string DescribeFailure(const Request& request);
std::string DescribeFailure(const Request& request, const std::string& url);
// facts name what a failure's kind alone does not: the wait asked for, the full folder, or the
// server a redirect led to, which is named instead of url's.
std::string DescribeFailure(DownloadFailure failure, long httpStatus, const std::string& encoding,
                            const std::string& url, const std::string& proxy = {},
                            const FailureFacts& facts = {});
// "http://host:port/" of url, without any user name or password in it; empty when url has
// no "scheme://".
std::string ServerOf(const std::string& url);
// The sentence said once, before the files, for a reason that many files can share ("The
// card was removed; put it back and run again.", "The proxy http://p:3128/ refused the
// connection."); empty for a reason of one file's own.
std::string CommonCauseOf(const std::string& reason);
// The device's folder on the server, "UUU/<id>/", answered 404 for every file of it: "the
// server http://h/ has no folder UUU/ID/ for this card", said once before the files.
std::string NoDeviceFolderReason(const std::string& url, const std::string& folder);
// url is on the server built into the tool, and that is a placeholder that cannot resolve:
// the message then says where to name the real one.
bool IsPlaceholderServer(const std::string& url);
// A successful read too short to be the file.
std::string TooShortReason(std::size_t count, const std::string& url = {});
// A web page sent for a file that is not one.
std::string WebPageReason(const std::string& url = {});
// A failed card operation, from its errno.
std::string CardErrorReason(int error);

inline constexpr const char* kNameRefusedReason = "the card does not accept this file name";
inline constexpr const char* kReadBackReason = "the card did not keep the data (read-back differs)";
inline constexpr const char* kStoppedReason = "the update was stopped";
// Every file not yet in place once the card gave an I/O error.
inline constexpr const char* kCardFailingReason =
    "the card reported a write error (it may be failing)";
inline constexpr const char* kStoppedAnsweringReason =
    "the card stopped answering (it may be failing or was removed)";
inline constexpr const char* kNoThreadReason = "could not start its work on the computer";
inline constexpr const char* kTooLargeForCardReason = "the file is larger than the card can hold";
// An unlisted card file removed so that a listed one fits: "removed to make room for DB/a.db".
std::string RemovedForRoomReason(const std::string& forFile);

// The file list.
std::string ListTooLargeReason(); // from the list buffer's size
std::string LineTooLongReason();  // from the entry buffer's size
inline constexpr const char* kListEmptyReason = "the list names no files";
// Sent without a length or chunks, ended by the close: it cannot be told from a cut one.
std::string ListLengthUnknownReason(const std::string& url = {});
// Its last line has no line end: it is no entry, and its file is kept.
std::string UnendedLineReason(const std::string& name);
inline constexpr const char* kNoCardFileReason = "names no file on the card";
inline constexpr const char* kInvalidNameReason = "not a valid file name";
inline constexpr const char* kNamedTwiceReason = "the list names this card file twice";
inline constexpr const char* kLeavesCardReason = "the path leads outside the card";
inline constexpr const char* kFolderThereReason = "a folder of that name is on the card";
inline constexpr const char* kSerialFileReason = "the list may not replace the card's serial file";
inline constexpr const char* kOtherDriveReason = "the folder is on another drive";
std::string FolderMissingReason(const std::string& folder);
std::string FolderUnreadableReason(int error);
std::string NotRemovedReason(int error);

// A copy kept on the computer for a nearly full card.
// The computer could not keep it in folder.
std::string HeldCopyReason(int error, const std::string& folder);
// A folder on the computer that has no room left: "the folder /tmp on this computer is full".
std::string FolderFullReason(const std::string& folder);
std::string OldFileUnreadableReason(int error);
std::string HeldCopyUnreadableReason(int error);
inline constexpr const char* kHeldCopyChangedReason =
    "the copy kept on the computer changed before it was written";
inline constexpr const char* kOldFilePutBack = "; the old file was put back";
std::string OldFileKeptAt(const std::string& path); // "; the old file was removed and ..."

} // namespace rq7
