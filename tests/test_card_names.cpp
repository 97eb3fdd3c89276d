// Names as the card sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card/card_names.h"
#include "commands/listed_keys.h"
#include "list/file_list.h"

namespace {

// Each case pairs a card path with the expected verdict. The slash passes as the folder separator,
// and spaces, parentheses and non-ASCII letters pass too.
TEST(CardNames, CharactersNoWindowsNameCanHoldAreRefused) {
    struct Case {
        std::string name;
        bool valid;
    };
    // The control characters tried are tab, 0x07 and 0x1f, the last one below the space.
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
    // A hex escape runs on while hex digits follow; the t ends it here, so a name continuing with
    // a to f would need a split literal.
    const std::string utf8 = rq7::ListTextToUtf8("Instructions/Ger\xc3\xa4t.pdf");
    struct Case {
        std::string a;
        std::string b;
        bool same;
    };
    // The false rows guard against folding too much: a and ä stay distinct, and the folder is part
    // of the key.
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
        // Only equality of the two keys is checked, so the form of a key may change freely.
        EXPECT_EQ(rq7::CardNameKey(c.a) == rq7::CardNameKey(c.b), c.same) << c.a << " / " << c.b;
    }
}

// The listed names' keys: the first entry naming a card file keeps it, every later one is a
// repeat, also when it repeats a key sealed earlier; a key counts only once sealed.
TEST(CardNames, ListedKeysKeepEachFileOnceAsFirstListed) {
    rq7::ListedKeys keys;
    // Positions count from 0: B.DB at 0, A.DB at 1 and A at 3 are first; 2, 4 and 5 repeat them.
    for (const char* key : {"DB/B.DB", "DB/A.DB", "DB/B.DB", "DB/A", "DB/A.DB", "DB/B.DB"}) {
        keys.Add(key);
    }
    EXPECT_FALSE(keys.Contains("DB/B.DB")) << "not sealed yet";
    EXPECT_EQ(keys.Seal(), (std::vector<std::size_t>{2, 4, 5}));
    EXPECT_EQ(keys.Size(), 3u);
    for (const char* key : {"DB/A", "DB/A.DB", "DB/B.DB"}) {
        EXPECT_TRUE(keys.Contains(key)) << key;
    }
    // Near misses of sealed keys: a prefix, one character short, one too many, an unlisted name
    // and the empty key.
    for (const char* key : {"DB/", "DB/A.D", "DB/A.DBX", "DB/C.DB", ""}) {
        EXPECT_FALSE(keys.Contains(key)) << key;
    }
    keys.Add("DB/C.DB");
    keys.Add("DB/A.DB");
    keys.Add("DB/C.DB");
    // Positions restart with each batch: 1 repeats a key from the first Seal, 2 repeats position 0
    // of this batch.
    EXPECT_EQ(keys.Seal(), (std::vector<std::size_t>{1, 2}));
    EXPECT_TRUE(keys.Contains("DB/C.DB"));
    EXPECT_TRUE(keys.Contains("DB/A.DB"));
    // Only DB/C.DB is new, so the size grows from 3 to 4.
    EXPECT_EQ(keys.Size(), 4u);
}

} // namespace
