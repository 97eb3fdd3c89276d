// The list reader: entry count, how entries are cut, their names and their two forms.
#include "list/file_list.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace rq7 {
namespace {

using Kind = ListEntry::Kind;
using namespace std::string_literals;

// What one list entry must look like after reading. The third argument may be left out, as most
// table rows do. The test then expects the name to equal the raw text, so a row spells out a name
// only where the bytes are converted.
struct Expected {
    Expected(Kind k, std::string r, std::string n = {})
        : kind(k), raw(std::move(r)), name(std::move(n)) {}
    Kind kind;
    std::string raw;
    std::string name; // empty: same as raw
};

struct ListCase {
    const char* label;
    std::string body;
    std::vector<Expected> entries;
};

// GoogleTest finds this overload through the argument's namespace and prints the label for a
// failing case instead of a dump of the struct's bytes.
void PrintTo(const ListCase& c, std::ostream* os) {
    *os << c.label;
}

// Lengths around the limit, which counts the line ending: 99 bytes with LF and 98 with CR LF both
// make 100 and fit, while 99 with CR LF make 101 and are refused. The 99 x's are what a refused
// line of 150 x's still reports as its raw text.
const std::string k99(99, 'a');
const std::string k98(98, 'b');
const std::string k150(150, 'x');
const std::string k99x(99, 'x');

// The expected count is the number of LFs, and a body of ten bytes or fewer has no entries. So
// "abcd\nefgh\n\n", 11 bytes with three LFs, gives three entries, the last one empty, and text
// after the last LF is not counted. A line's length is judged up to its LF, before the text is cut
// at a CR or NUL: "short", a CR and 150 x's is too long although only "short" is reported. Names
// that are not valid UTF-8 are read as Windows-1252, so byte 0x80 becomes U+20AC.
std::vector<ListCase> ListCases() {
    return {
        {"NineByteBodyWithOneEntry", "abcdefg\r\n", {}},
        {"TenByteBody", "abc\nde\nf\n\n", {}},
        {"ElevenByteBody",
         "abcd\nefgh\n\n",
         {{Kind::Entry, "abcd"}, {Kind::Entry, "efgh"}, {Kind::Empty, ""}}},
        {"ThreeCrLfLines",
         "Instructions/a.pdf\r\nDB/b.db\r\nc.txt\r\n",
         {{Kind::Entry, "Instructions/a.pdf"}, {Kind::Entry, "DB/b.db"}, {Kind::Entry, "c.txt"}}},
        {"ThreeOneCharacterLines", "a\r\nb\r\nc\r\n", {}},
        {"LastLineWithoutLf",
         "Instructions/a.pdf\nDB/b.db\nc.txt",
         {{Kind::Entry, "Instructions/a.pdf"}, {Kind::Entry, "DB/b.db"}}},
        {"EmptyLines",
         "Instructions/a.pdf\n\nDB/b.db\r\n\r\nc.txt\n",
         {{Kind::Entry, "Instructions/a.pdf"},
          {Kind::Empty, ""},
          {Kind::Entry, "DB/b.db"},
          {Kind::Empty, ""},
          {Kind::Entry, "c.txt"}}},
        {"CrInsideLineEndsText",
         "Instructions/a.pdf\rjunk\nDB/b.db\n",
         {{Kind::Entry, "Instructions/a.pdf"}, {Kind::Entry, "DB/b.db"}}},
        {"NulInsideLineEndsText",
         "Instructions/a.pdf\0junk\nDB/b.db\n"s,
         {{Kind::Entry, "Instructions/a.pdf"}, {Kind::Entry, "DB/b.db"}}},
        {"LongLineRefusedLaterEntriesKept",
         k150 + "\r\nDB/b.db\r\nc.txt\r\n",
         {{Kind::TooLong, k99x}, {Kind::Entry, "DB/b.db"}, {Kind::Entry, "c.txt"}}},
        {"LongLineWithEarlyCrRefused",
         "short\r" + k150 + "\nDB/b.db\n",
         {{Kind::TooLong, "short"}, {Kind::Entry, "DB/b.db"}}},
        {"NinetyNineBytesAndLfFit",
         k99 + "\nDB/b.db\n",
         {{Kind::Entry, k99}, {Kind::Entry, "DB/b.db"}}},
        {"NinetyEightBytesAndCrLfFit",
         k98 + "\r\nDB/b.db\r\n",
         {{Kind::Entry, k98}, {Kind::Entry, "DB/b.db"}}},
        {"NinetyNineBytesAndCrLfRefused",
         k99 + "\r\nDB/b.db\r\n",
         {{Kind::TooLong, k99}, {Kind::Entry, "DB/b.db"}}},
        {"ByteOrderMarkDropped",
         "\xEF\xBB\xBFInstructions/a.pdf\r\nDB/b.db\r\n",
         {{Kind::Entry, "Instructions/a.pdf"}, {Kind::Entry, "DB/b.db"}}},
        {"Windows1252Name",
         "Instructions/Handbuch f\xFCr.pdf\r\nDB/\x80\x81\x8D\x8F\x90\x9D\x9F\xFF.db\r\n",
         {{Kind::Entry, "Instructions/Handbuch f\xFCr.pdf", "Instructions/Handbuch für.pdf"},
          {Kind::Entry, "DB/\x80\x81\x8D\x8F\x90\x9D\x9F\xFF.db",
           "DB/\u20AC\u0081\u008D\u008F\u0090\u009D\u0178\u00FF.db"}}},
        {"Utf8NameKept",
         "Instructions/Handbuch f\xC3\xBCr.pdf\r\nDB/b.db\r\n",
         {{Kind::Entry, "Instructions/Handbuch f\xC3\xBCr.pdf"}, {Kind::Entry, "DB/b.db"}}},
        {"OverlongUtf8ReadAsWindows1252",
         "DB/\xC0\xAF.db\r\nDB/b.db\r\n",
         {{Kind::Entry, "DB/\xC0\xAF.db", "DB/\u00C0\u00AF.db"}, {Kind::Entry, "DB/b.db"}}},
        {"SurrogateInUtf8ReadAsWindows1252",
         "DB/\xED\xA0\x80.db\r\nDB/b.db\r\n",
         {{Kind::Entry, "DB/\xED\xA0\x80.db", "DB/\u00ED\u00A0\u20AC.db"},
          {Kind::Entry, "DB/b.db"}}},
        {"BlankInName",
         "Instructions/Manual A.pdf\r\nDB/b.db\r\n",
         {{Kind::Entry, "Instructions/Manual A.pdf"}, {Kind::Entry, "DB/b.db"}}},
    };
}

class FileListCases : public ::testing::TestWithParam<ListCase> {};

TEST_P(FileListCases, CountAndEntries) {
    const ListCase& c = GetParam();
    FileList list;
    list.Load(reinterpret_cast<const std::uint8_t*>(c.body.data()), c.body.size());
    // A wrong count ends the test here, so the loop never compares entries that are out of step
    // with the table.
    ASSERT_EQ(list.EntryCount(), static_cast<std::int32_t>(c.entries.size()));
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        // Each call moves on to the next entry, so it is made once per round and its result kept
        // for all three checks.
        const ListEntry entry = list.NextEntry();
        const Expected& want = c.entries[i];
        EXPECT_EQ(entry.kind, want.kind);
        EXPECT_EQ(entry.raw, want.raw);
        EXPECT_EQ(entry.name, want.name.empty() ? want.raw : want.name);
    }
}

// The label becomes part of the test's name, so labels must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Bodies, FileListCases, ::testing::ValuesIn(ListCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// What stands after the last line end: no entry, but a name the commands keep from removal.
TEST(FileList, TheLastLineWithoutLineEndIsToldApart) {
    const std::pair<std::string, std::string> cases[] = {
        {"Instructions/a.pdf\nDB/b.db\nc.txt", "c.txt"},
        {"Instructions/a.pdf\r\nDB/b.db\r\n", ""},
        {"Instructions/a.pdf\nDB/b.db\r", "DB/b.db"},      // a CR alone is no line end
        {"Instructions/a.pdf\nDB/b.db\n\r", ""},           // and ends the text, as in an entry
        {"Instructions/a.pdf\nDB/c.db\0junk"s, "DB/c.db"}, // and so does a NUL
        {"\xEF\xBB\xBFInstructions/a.pdf", ""},            // no line end at all: no entries
    };
    for (const auto& [body, unended] : cases) {
        FileList list;
        list.Load(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
        EXPECT_EQ(list.UnendedLine(), unended) << body;
        for (std::int32_t i = 0; i < list.EntryCount(); ++i) {
            list.NextEntry();
        }
        EXPECT_EQ(list.UnendedLine(), unended) << "after the entries were read: " << body;
    }
}

TEST(FileList, SecondLoadWithShorterBodySeesOnlyItsOwnBytes) {
    // Both bodies in one buffer, as two fetches into ListBuffer leave them.
    std::array<std::uint8_t, 256> buffer{};
    const std::string first = "Instructions/a.pdf\r\nDB/b.db\r\nc.txt\r\nd.txt\r\ne.txt\r\n";
    const std::string second = "x1.txt\r\ny2.txt\r\n";
    std::memcpy(buffer.data(), first.data(), first.size());

    FileList list;
    list.Load(buffer.data(), first.size());
    ASSERT_EQ(list.EntryCount(), 5);
    // Only one of the five entries is read, so the next load starts with the reader in the middle
    // of a list and has to return it to the start.
    EXPECT_EQ(list.NextEntry().raw, "Instructions/a.pdf");

    // This overwrites 16 of the first body's 50 bytes. The rest, with its five LFs, stays behind,
    // so a count that ran past the given size would find seven entries instead of two.
    std::memcpy(buffer.data(), second.data(), second.size());
    list.Load(buffer.data(), second.size());
    ASSERT_EQ(list.EntryCount(), 2);
    EXPECT_EQ(list.NextEntry().raw, "x1.txt");
    EXPECT_EQ(list.NextEntry().raw, "y2.txt");
}

TEST(FileList, NothingLoadedHasNoEntries) {
    FileList list;
    list.Load(nullptr, 0);
    EXPECT_EQ(list.EntryCount(), 0);
    EXPECT_EQ(list.NextEntry().kind, Kind::Empty);
}

TEST(FileList, LongMultibyteLineIsCutAtCharacterBoundary) {
    // The prefix is 14 bytes long, so every two-byte character starts at an even offset. A cut
    // after 99 bytes would keep the first byte of the character at offset 98 and lose its second.
    std::string text = "Instructions/x"; // puts byte 99 inside a character
    while (text.size() < 120) {
        text += "\xC3\xBC"; // ü
    }
    const std::string body = text + "\nDB/b.db\n";
    FileList list;
    list.Load(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    ASSERT_EQ(list.EntryCount(), 2);
    const ListEntry refused = list.NextEntry();
    EXPECT_EQ(refused.kind, Kind::TooLong);
    EXPECT_LE(refused.raw.size(), 99u);
    EXPECT_EQ(text.compare(0, refused.raw.size(), refused.raw), 0);
    EXPECT_TRUE(IsValidUtf8(refused.name));
    // Half a character at the end would make the text invalid UTF-8. It would then be read as
    // Windows-1252, and the name would differ from the raw text.
    EXPECT_EQ(refused.name, refused.raw);
    EXPECT_EQ(list.NextEntry().raw, "DB/b.db");
}

struct FormCase {
    std::string raw;
    std::string url;
};

// A percent sign stays only when two hex digits follow: "a%20b.pdf" is unchanged, while "a%2"
// becomes "a%252". Text that is already encoded is therefore not encoded twice, and its lower-case
// digits are kept, whereas new escapes use upper case. Other bytes are encoded one by one without
// conversion, so 0xFC gives %FC.
TEST(FileList, UrlFormEncodesWhatAPathDoesNotAllow) {
    const std::vector<FormCase> cases = {
        {"Instructions/Manual A.pdf", "Instructions/Manual%20A.pdf"},
        {"DB/b.db", "DB/b.db"},
        {"a#b?c.pdf", "a%23b%3Fc.pdf"},
        {"100%.pdf", "100%25.pdf"},
        {"a%2", "a%252"},
        {"a%G1.pdf", "a%25G1.pdf"},
        {"a%20b.pdf", "a%20b.pdf"},
        {"a%c3%bc.pdf", "a%c3%bc.pdf"},
        {"f\xFCr.pdf", "f%FCr.pdf"},
        {"f\xC3\xBCr.pdf", "f%C3%BCr.pdf"},
        {"Instructions\\a.pdf", "Instructions%5Ca.pdf"},
        {std::string("\x01\x1F\x7F\t", 4), "%01%1F%7F%09"},
        {"a\"<>`{|}^[].pdf", "a%22%3C%3E%60%7B%7C%7D%5E%5B%5D.pdf"},
        {"A-z_0.9~!$&'()*+,;=:@/x", "A-z_0.9~!$&'()*+,;=:@/x"},
    };
    for (const FormCase& c : cases) {
        EXPECT_EQ(UrlForm(c.raw), c.url) << c.raw;
    }
}

// Blanks, letter case and non-ASCII characters must come through unchanged. The URL form differs
// on the backslash, which it encodes as %5C instead of making it a separator.
TEST(FileList, CardFormTurnsBackslashesIntoSeparatorsOnly) {
    EXPECT_EQ(CardForm("Instructions\\Manual A.pdf"), "Instructions/Manual A.pdf");
    EXPECT_EQ(CardForm("DB\\Sub/B.DB"), "DB/Sub/B.DB");
    EXPECT_EQ(CardForm("Instructions/Handbuch für.pdf"), "Instructions/Handbuch für.pdf");
    EXPECT_EQ(CardForm(""), "");
}

} // namespace
} // namespace rq7
