// The rules that judge a response, and the sentences a user reads for each failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "rq7_update.h"
#include "settings_file.h"
#include "update_report.h"
#include "update_rules.h"

namespace {

using rq7::DownloadFailure;

TEST(UpdateRules, AFileNeedsMoreThan1000BytesFromAGoodRead) {
    EXPECT_FALSE(rq7::IsUsableDownload(true, 0));
    EXPECT_FALSE(rq7::IsUsableDownload(true, 1000));
    EXPECT_TRUE(rq7::IsUsableDownload(true, 1001));
    EXPECT_FALSE(rq7::IsUsableDownload(false, 5000));
}

TEST(UpdateRules, APageIsNotTheFileUnlessTheFileIsAPage) {
    struct Case {
        const char* contentType;
        const char* cardName;
        bool page;
    };
    const Case cases[] = {
        {"text/html", "update.YV5", true},
        {"text/html; charset=utf-8", "Instructions/a.pdf", true},
        {"TEXT/HTML", "DB/rq7.db", true},
        {" application/xhtml+xml ;q=1", "security.yv5", true},
        {"text/html", "Instructions/help.html", false},
        {"text/html", "Instructions/INDEX.HTM", false},
        {"application/octet-stream", "update.YV5", false},
        {"application/pdf", "Instructions/a.pdf", false},
        {"text/plain", "FILELIST.TXT", false},
        {"", "update.YV5", false},
        {"text/htmlx", "update.YV5", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rq7::IsWebPageInsteadOf(c.contentType, c.cardName), c.page)
            << c.contentType << " for " << c.cardName;
    }
}

TEST(UpdateRules, ABodyThatBeginsAPageIsNotTheFileWhateverItsType) {
    struct Case {
        std::string body;
        const char* cardName;
        bool page;
    };
    const Case cases[] = {
        {"<!DOCTYPE html>\n<html><body>Log in</body></html>", "update.YV5", true},
        {"<!doctype HTML><title>Portal</title>", "Instructions/a.pdf", true},
        {"\xEF\xBB\xBF \r\n\t<!DocType\t\r\n html>", "DB/rq7.db", true},
        {"<html lang=en>", "security.yv5", true},
        {"<HTML>", "Resources.YV5", true},
        {"\f\n<hTmL>", "Resources.YV5", true},
        // Pages listed as pages are written; other markup and bytes are files like any.
        {"<!DOCTYPE html>", "Instructions/help.html", false},
        {"<html>", "Instructions/INDEX.HTM", false},
        {"<?xml version=\"1.0\"?><html>", "DB/data.xml", false},
        {"<!DOCTYPE svg>", "Instructions/a.svg", false},
        {"<!DOCTYPEhtml>", "update.YV5", false},
        {"<body>Log in</body>", "update.YV5", false},
        {"x<html>", "update.YV5", false},
        {"\xEF\xBB<html>", "update.YV5", false},
        {"<htm", "update.YV5", false},
        {"", "update.YV5", false},
        {std::string("\0<html>", 7), "update.YV5", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rq7::BodyIsWebPageInsteadOf(reinterpret_cast<const std::uint8_t*>(c.body.data()),
                                              c.body.size(), c.cardName),
                  c.page)
            << c.body << " for " << c.cardName;
    }
}

TEST(UpdateRules, AListThatBeginsWithAMarkupTagIsAPage) {
    const auto looks = [](const std::string& body) {
        return rq7::ListLooksLikeWebPage(reinterpret_cast<const std::uint8_t*>(body.data()),
                                         body.size());
    };
    EXPECT_TRUE(looks("<!DOCTYPE html>\n<html><body>Not found</body></html>\n"));
    EXPECT_TRUE(looks("\xEF\xBB\xBF  \r\n\t<html>\n"));
    EXPECT_FALSE(looks("Instructions/a.pdf\r\nDB/<odd>.db\r\n"));
    EXPECT_FALSE(looks("\xEF\xBB\xBFInstructions/a.pdf\r\n"));
    EXPECT_FALSE(looks("   \r\n"));
}

// Each failure's sentence, without an address and with the one asked: a failure that came
// from the network names the server once, where the sentence says "the server"; one of this
// computer's own, or of the address itself, does not.
TEST(UpdateRules, EveryFailureHasItsSentenceAndNetworkOnesNameTheServer) {
    struct Case {
        DownloadFailure failure;
        long status;
        const char* encoding;
        const char* plain;
        const char* named; // S stands for the server's address
    };
    const Case cases[] = {
        {DownloadFailure::Unreachable, 0, "", "the server could not be reached",
         "the server S could not be reached"},
        {DownloadFailure::HttpStatus, 404, "", "not found on the server (HTTP 404)",
         "not found on the server S (HTTP 404)"},
        {DownloadFailure::HttpStatus, 410, "", "not found on the server (HTTP 410)",
         "not found on the server S (HTTP 410)"},
        {DownloadFailure::HttpStatus, 403, "", "the server refused the download (HTTP 403)",
         "the server S refused the download (HTTP 403)"},
        {DownloadFailure::HttpStatus, 503, "", "the server answered with an error (HTTP 503)",
         "the server S answered with an error (HTTP 503)"},
        {DownloadFailure::BrokeOff, 200, "", "the download broke off",
         "the download from the server S broke off"},
        {DownloadFailure::StartOver, 200, "", "the download broke off",
         "the download from the server S broke off"},
        {DownloadFailure::Stalled, 200, "", "the server stopped sending (timed out)",
         "the server S stopped sending (timed out)"},
        {DownloadFailure::TooManyRedirects, 302, "", "the server redirected too many times",
         "the server S redirected too many times"},
        {DownloadFailure::BadRedirect, 302, "",
         "the server redirected to an address that is not http or https",
         "the server S redirected to an address that is not http or https"},
        {DownloadFailure::UnsupportedEncoding, 200, "br",
         "the server sent the file in an encoding this tool cannot read (br)",
         "the server S sent the file in an encoding this tool cannot read (br)"},
        {DownloadFailure::Certificate, 0, "", "the server's certificate could not be verified",
         "the certificate of the server S could not be verified"},
        {DownloadFailure::Unencrypted, 301, "", "the server redirected to an unencrypted address",
         "the server S redirected to an unencrypted address"},
        {DownloadFailure::Damaged, 200, "gzip", "the server sent a damaged compressed file",
         "the server S sent a damaged compressed file"},
        {DownloadFailure::NotHttp, 0, "", "the server's answer was not HTTP",
         "the answer of the server S was not HTTP"},
        {DownloadFailure::NotModified, 304, "", "the file has not changed on the server",
         "the file has not changed on the server S"},
        {DownloadFailure::None, 200, "", "the server sent no usable file",
         "the server S sent no usable file"},
        {DownloadFailure::Other, 0, "", "the download failed",
         "the download from the server S failed"},
        {DownloadFailure::BadAddress, 0, "", "the server address is not valid",
         "the server address is not valid"},
        {DownloadFailure::CaFile, 0, "", "the file of certificates to trust could not be read",
         "the file of certificates to trust could not be read"},
        {DownloadFailure::Stopped, 0, "", "the update was stopped", "the update was stopped"},
        {DownloadFailure::LengthUnknown, 200, "",
         "the server did not say how long the file is, so a cut could not be told from its end",
         "the server S did not say how long the file is, so a cut could not be told from its "
         "end"},
    };
    // The address as the common cause line says it: no user name, password, path or query.
    const std::string url = "https://anna:secret@mirror.example:8443/rq7/DATA/a.pdf?x=1";
    const std::string server = "https://mirror.example:8443/";
    for (const Case& c : cases) {
        EXPECT_EQ(rq7::DescribeFailure(c.failure, c.status, c.encoding), c.plain) << c.plain;
        std::string named = c.named;
        if (const auto at = named.find(" S"); at != std::string::npos) {
            named.replace(at + 1, 1, server);
        }
        EXPECT_EQ(rq7::DescribeFailure(c.failure, c.status, c.encoding, url), named) << named;
    }
}

// What the server sent in place of the file names it the same way.
TEST(UpdateRules, WhatTheServerSentInPlaceOfTheFileNamesTheServer) {
    const std::string url = "http://u:p@127.0.0.1:8080/UUU/x/update.yv5";
    EXPECT_EQ(rq7::WebPageReason(url),
              "the server http://127.0.0.1:8080/ sent a web page instead of the file");
    EXPECT_EQ(rq7::TooShortReason(1000, url),
              "the server http://127.0.0.1:8080/ sent no usable file (only 1000 bytes)");
    EXPECT_EQ(rq7::ListLengthUnknownReason(url),
              "the server http://127.0.0.1:8080/ did not say how long the list is");
    EXPECT_EQ(rq7::WebPageReason(), "the server sent a web page instead of the file");
}

TEST(UpdateRules, LimitsInSentencesComeFromTheirBuffers) {
    EXPECT_EQ(rq7::ListTooLargeReason(), "the list is larger than 1 MiB and would be cut");
    EXPECT_EQ(rq7::LineTooLongReason(), "the line in FILELIST.TXT is longer than 99 bytes");
}

TEST(UpdateRules, AServerThatCannotBeReachedIsNamedByItsAddress) {
    EXPECT_EQ(rq7::DescribeFailure(DownloadFailure::Unreachable, 0, {},
                                   "https://anna:secret@mirror.example:8443/rq7/DATA/a.pdf?x"),
              "the server https://mirror.example:8443/ could not be reached");
    EXPECT_EQ(rq7::DescribeFailure(DownloadFailure::HttpStatus, 404, {}, "http://h.example/a"),
              "not found on the server http://h.example/ (HTTP 404)");
    EXPECT_EQ(rq7::ServerOf("http://h.example"), "http://h.example/");
    EXPECT_EQ(rq7::ServerOf("no address"), "");
}

// What a proxy said names the proxy, never with its credentials, and is said once for all the
// files that went through it.
TEST(UpdateRules, TheProxysOwnFailuresNameTheProxy) {
    const std::string url = "http://h.example/DATA/a.pdf";
    const std::string proxy = "http://anna:s3cret@p.example:3128/";
    const struct {
        DownloadFailure failure;
        const char* reason;
    } rows[] = {
        {DownloadFailure::ProxyRefused, "the proxy http://p.example:3128/ refused the connection"},
        {DownloadFailure::ProxyUnreachable,
         "the proxy http://p.example:3128/ could not be reached"},
        {DownloadFailure::ProxyLoginNeeded,
         "the proxy http://p.example:3128/ asks for a user name and password (HTTP 407)"},
        {DownloadFailure::ProxyLoginFailed,
         "the proxy http://p.example:3128/ did not accept the user name and password (HTTP 407)"},
        {DownloadFailure::ProxyFailed, "the proxy http://p.example:3128/ could not open the "
                                       "connection to the server http://h.example/"},
        {DownloadFailure::ProxyInvalid,
         "the proxy that the environment names is not a proxy's address"},
    };
    for (const auto& row : rows) {
        const std::string reason = rq7::DescribeFailure(row.failure, 0, {}, url, proxy);
        EXPECT_EQ(reason, row.reason);
        EXPECT_EQ(rq7::CommonCauseOf(reason), "T" + reason.substr(1) + ".");
    }
    // Through a proxy, what the server said stays the server's.
    EXPECT_EQ(rq7::DescribeFailure(DownloadFailure::HttpStatus, 404, {}, url, proxy),
              "not found on the server http://h.example/ (HTTP 404)");

    rq7::UpdateReport report;
    report.Fail(0, "FILELIST.TXT", rows[0].reason);
    report.Fail(1, "DB/a.db", "the card is full");
    report.Fail(2, "DB/b.db", rows[0].reason);
    EXPECT_EQ(report.Message(), "Not everything was updated !\n"
                                "The proxy http://p.example:3128/ refused the connection.\n"
                                "FILELIST.TXT\n"
                                "DB/b.db\n"
                                "DB/a.db: the card is full");
}

// A cause many files share is said once, first, and its files follow by name; the other
// failures keep their own reasons, after it.
TEST(UpdateReport, ACommonCauseIsSaidOnceBeforeItsFiles) {
    rq7::UpdateReport report;
    report.Fail(3, "DB/b.db", "the card was removed");
    report.Fail(0, "FILELIST.TXT", "the server http://h.example/ could not be reached");
    report.Fail(1, "Instructions/a.pdf", "the card was removed");
    report.Fail(2, "c.txt", "not found on the server http://h.example/ (HTTP 404)");
    EXPECT_EQ(report.Message(), "Not everything was updated !\n"
                                "The server http://h.example/ could not be reached.\n"
                                "FILELIST.TXT\n"
                                "The card was removed; put it back and run again.\n"
                                "Instructions/a.pdf\n"
                                "DB/b.db\n"
                                "c.txt: not found on the server http://h.example/ (HTTP 404)");
}

TEST(UpdateReport, FortyFilesOfARemovedCardAreOneCauseAndTheFirstNames) {
    rq7::UpdateReport report;
    for (int i = 0; i < 40; ++i) {
        report.Fail(static_cast<std::size_t>(i), "DB/f" + std::to_string(i),
                    "the card was removed");
    }
    std::string expected =
        "Not everything was updated !\nThe card was removed; put it back and run again.";
    for (int i = 0; i < 9; ++i) {
        expected += "\nDB/f" + std::to_string(i);
    }
    EXPECT_EQ(report.Message(), expected + "\n... and 31 more");
    EXPECT_EQ(report.Message(true).find("... and"), std::string::npos);
}

// The whole account says a reason that several files share once, in the place of its first
// file, with its files under it; the box keeps saying it for each file, as many as fit.
TEST(UpdateReport, TheWholeAccountSaysASharedReasonOnce) {
    const std::string notFound = "not found on the server http://h.example/ (HTTP 404)";
    rq7::UpdateReport report;
    report.Fail(0, "a.pdf", notFound);
    report.Fail(1, "b.pdf", "the card is full");
    report.Fail(2, "c.pdf", notFound);
    report.Fail(3, "d.pdf", "the card was removed");
    report.Note("DB/old.db: removed to make room for DB/new.db");
    EXPECT_EQ(report.Message(true), "Not everything was updated !\n"
                                    "The card was removed; put it back and run again.\n"
                                    "d.pdf\n" +
                                        notFound +
                                        ":\n"
                                        "a.pdf\n"
                                        "c.pdf\n"
                                        "b.pdf: the card is full\n"
                                        "DB/old.db: removed to make room for DB/new.db");
    EXPECT_EQ(report.Message(false), "Not everything was updated !\n"
                                     "The card was removed; put it back and run again.\n"
                                     "d.pdf\n"
                                     "a.pdf: " +
                                         notFound +
                                         "\nb.pdf: the card is full\nc.pdf: " + notFound +
                                         "\nDB/old.db: removed to make room for DB/new.db");
}

// The three device files all not found: the device's folder is missing, said once with its
// name. Only when every one of them was not found; otherwise each keeps its own reason.
TEST(UpdateReport, AMissingDeviceFolderIsSaidOnce) {
    const std::string base = "http://anna:pw@h.example/";
    const std::string notFound = "not found on the server http://h.example/ (HTTP 404)";
    struct Case {
        std::vector<std::string> reasons;
        std::string message;
    };
    const Case cases[] = {
        {{notFound, notFound, notFound},
         "Not everything was updated !\n"
         "The server http://h.example/ has no folder UUU/0011/ for this card.\n"
         "security.yv5\nResources.YV5\nupdate.YV5"},
        {{notFound, "the card is full", notFound},
         "Not everything was updated !\nsecurity.yv5: " + notFound +
             "\nResources.YV5: the card is full\nupdate.YV5: " + notFound},
        {{notFound, notFound},
         "Not everything was updated !\nsecurity.yv5: " + notFound +
             "\nResources.YV5: " + notFound},
    };
    const char* names[] = {"security.yv5", "Resources.YV5", "update.YV5"};
    for (const Case& c : cases) {
        rq7::UpdateReport report;
        for (std::size_t i = 0; i < c.reasons.size(); ++i) {
            report.Fail(i, names[i], c.reasons[i]);
        }
        report.DeviceFolderMissing(3, base, "UUU/0011/");
        EXPECT_EQ(report.Message(), c.message);
    }
}

// The built-in placeholder cannot resolve: its message says where the real server is named.
TEST(UpdateReport, ThePlaceholderServerPointsToTheSettingsFile) {
    const std::string placeholder = rq7::ServerOf(rq7::ServerBaseUrl());
    const std::string cause =
        rq7::CommonCauseOf("the server " + placeholder + " could not be reached");
    if (placeholder.find(".invalid/") == std::string::npos) {
        GTEST_SKIP() << "built with a real server, " << placeholder;
    }
    EXPECT_NE(cause.find("server=URL in " + rq7::SettingsFilePath()), std::string::npos) << cause;
    EXPECT_EQ(rq7::CommonCauseOf("the server http://h.example/ could not be reached"),
              "The server http://h.example/ could not be reached.");
}

// Out of descriptors, for this program (EMFILE) or for all (ENFILE): the computer's limit is
// named with the way to raise it, the card is not blamed, and the files that met it share one
// sentence. Only EMFILE can be brought about in a test (a lowered ulimit -n).
TEST(UpdateRules, OutOfOpenFilesIsTheComputersLimitNeverTheCards) {
    for (const int error : {EMFILE, ENFILE}) {
        const std::string reason = rq7::CardErrorReason(error);
        EXPECT_NE(reason.find("ulimit -n"), std::string::npos) << reason;
        EXPECT_EQ(reason.find("card"), std::string::npos) << reason;
        const std::string cause = rq7::CommonCauseOf(reason);
        EXPECT_NE(cause.find("ulimit -n"), std::string::npos) << reason;
        for (const std::string& wrapped :
             {rq7::HeldCopyReason(error, "/tmp"), rq7::FolderUnreadableReason(error)}) {
            EXPECT_NE(wrapped.find("ulimit -n"), std::string::npos) << wrapped;
        }
    }
}

} // namespace
