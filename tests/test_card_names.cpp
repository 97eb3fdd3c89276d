// Names as the card sees them, and responses that are web pages rather than the file.
#include <gtest/gtest.h>

#include <string>

#include "card_names.h"
#include "file_list.h"
#include "web_page_check.h"

namespace {

TEST(CardNames, CharactersNoWindowsNameCanHoldAreRefused) {
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {"Instructions/Manual A.pdf", true},
        {"DB/rq7 (2).db", true},
        {"Instructions/Gerät – Übersicht.pdf", true},
        {"Instructions/a:b.pdf", false},
        {"Instructions/<html>", false},
        {"x>y.txt", false},
        {"say \"hi\".txt", false},
        {"a|b.pdf", false},
        {"what?.pdf", false},
        {"all*.pdf", false},
        {"tab\there.pdf", false},
        {std::string("bell\x07.pdf"), false},
        {std::string("line\x1f.pdf"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rq7::IsValidCardName(c.name), c.valid) << c.name;
    }
}

TEST(CardNames, NamesTheCardTakesForOneFileShareAKey) {
    // Gerät.pdf as Windows-1252 bytes and as UTF-8 end as the same card name.
    const std::string cp1252 = rq7::ListTextToUtf8("Instructions/Ger\xe4t.pdf");
    const std::string utf8 = rq7::ListTextToUtf8("Instructions/Ger\xc3\xa4t.pdf");
    struct Case {
        std::string a;
        std::string b;
        bool same;
    };
    const Case cases[] = {
        {"Instructions/Case.pdf", "INSTRUCTIONS/CASE.pdf", true},
        {"Instructions/Case.pdf", "instructions/case.PDF", true},
        {cp1252, utf8, true},
        {"Instructions/GERÄT.pdf", utf8, true},
        {"DB/Œuvre.db", "db/œuvre.db", true},
        {"DB/Łódź.db", "DB/łÓDŹ.db", true},
        {"DB/ΣΟΦΙΑ.db", "DB/σοφια.db", true},
        {"DB/Книга.db", "DB/КНИГА.db", true},
        {"Instructions/a.pdf", "Instructions/b.pdf", false},
        {"Instructions/Gerat.pdf", utf8, false},
        {"Instructions/a.pdf", "DB/a.pdf", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rq7::CardNameKey(c.a) == rq7::CardNameKey(c.b), c.same) << c.a << " / " << c.b;
    }
}

TEST(WebPages, APageIsNotTheFileUnlessTheFileIsAPage) {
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

TEST(WebPages, AListThatBeginsWithAMarkupTagIsAPage) {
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

} // namespace
