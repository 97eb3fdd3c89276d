// Names as the card sees them.
#include <gtest/gtest.h>

#include <string>

#include "card/card_names.h"
#include "list/file_list.h"

namespace {

// Two tables fix the rules for names on the card: which characters make rq7::IsValidCardName
// refuse a name, and which spellings get one key from rq7::CardNameKey. A failing row prints its
// names, so a new rule usually needs just a new row.
TEST(CardNames, CharactersNoWindowsNameCanHoldAreRefused) {
    struct Case {
        std::string name;
        bool valid;
    };
    // Slashes and letters beyond ASCII pass; the refused rows hold a reserved punctuation mark or
    // a control byte below 0x20.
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
    // 0xE4 followed by t is not valid UTF-8, while 0xC3 0xA4 is, so the two inputs need different
    // readings.
    const std::string utf8 = rq7::ListTextToUtf8("Instructions/Ger\xc3\xa4t.pdf");
    struct Case {
        std::string a;
        std::string b;
        bool same;
    };
    // Case is ignored in folder and file parts alike, but accents and folders still count.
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

} // namespace
