// Spoken phrases and what the parser makes of them. One table: add rows.
#include "ui/scripture/spoken_reference.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct Case {
    const char* spoken;
    std::optional<std::string> expected; // nullopt: no reference
};

const Case kCases[] = {
    // Digits, words, chapter/verse words.
    {"John 3:16", "John 3:16"},
    {"john three sixteen", "John 3:16"},
    {"john chapter 3 verse 16", "John 3:16"},
    {"JOHN 3 16", "John 3:16"},
    {"JoHn ThReE SiXtEeN", "John 3:16"},
    // Carrier phrases, ranges.
    {"turn with me to first corinthians chapter thirteen verses four through seven", "1 Corinthians 13:4-7"},
    {"please open to romans twelve one and two", "Romans 12:1-2"},
    {"open your bible to isaiah forty verse thirty one", "Isaiah 40:31"},
    {"open your bibles to isaiah forty verse thirty one", "Isaiah 40:31"},
    {"in the book of job chapter one verse twenty one", "Job 1:21"},
    {"matthew five three to twelve", "Matthew 5:3-12"},
    {"Ephesians 2:8-9", "Ephesians 2:8-9"},
    {"Ephesians 2:8\u20139", "Ephesians 2:8-9"},        // en dash
    {"Ephesians 2:8\u20149", "Ephesians 2:8-9"},        // em dash
    {"hebrews eleven one\u2026 and six", "Hebrews 11:1-6"}, // ellipsis
    {"genesis 1/1", "Genesis 1:1"},
    {"genesis 1\\2!", "Genesis 1:2"},
    {"So... Philippians 4:13?", "Philippians 4:13"},
    {"luke; two, ten", "Luke 2:10"},
    // Numbered books: digits, words, roman numerals, ordinals.
    {"two kings five ten", "2 Kings 5:10"},
    {"ii kings 5 10", "2 Kings 5:10"},
    {"2 Kings 5:10", "2 Kings 5:10"},
    {"second kings five ten", "2 Kings 5:10"},
    {"iii john 1 4", "3 John 1:4"},
    {"III John 1:4", "3 John 1:4"},
    {"i samuel seventeen forty five", "1 Samuel 17:45"},
    {"one peter five seven", "1 Peter 5:7"},
    {"first thessalonians five sixteen through eighteen", "1 Thessalonians 5:16-18"},
    {"two timothy three sixteen", "2 Timothy 3:16"},
    {"2 chronicles seven fourteen", "2 Chronicles 7:14"},
    {"First John 1:9", "1 John 1:9"},
    // The longer key wins wherever it sits.
    {"first john one nine", "1 John 1:9"},
    {"john and first john one nine", "1 John 1:9"},
    {"song of solomon two four", "Song of Solomon 2:4"},
    {"song of songs two four", "Song of Solomon 2:4"},
    // Aliases.
    {"psalm twenty three one", "Psalms 23:1"},
    {"psalms 119 105", "Psalms 119:105"},
    {"revelations twenty one four", "Revelation 21:4"},
    {"revelation 3:20", "Revelation 3:20"},
    // Tens merging and its limits.
    {"psalm twenty three", std::nullopt},
    {"romans eight twenty eight twenty eight", "Romans 8:28"},
    // Numbers above ninety-nine, as they are said.
    {"psalm one hundred three one", "Psalms 103:1"},
    {"psalm one hundred nineteen verse one oh five", "Psalms 119:105"},
    {"psalm one hundred and twenty one verse one", "Psalms 121:1"},
    {"psalm one oh three one", "Psalms 103:1"},
    {"psalm one hundred fifty verse six", "Psalms 150:6"},
    {"psalm one hundred fifty six", "Psalms 150:6"}, // one number alone is no reference: the shorter reading
    {"psalm one hundred twenty one", "Psalms 120:1"},
    {"genesis one one hundred", "Genesis 1:100"}, // as said; no such verse (see HeardReference)
    {"genesis one hundred", std::nullopt},
    {"acts two thirty eight", "Acts 2:38"},
    {"proverbs three five six", "Proverbs 3:5-6"},
    {"lamentations three twenty two twenty three", "Lamentations 3:22-23"},
    {"daniel twenty 1", "Daniel 20:1"},
    // Two tens words in a row are chapter and verse, not a sum.
    {"isaiah forty thirty one", "Isaiah 40:31"},
    {"psalm ninety twenty", "Psalms 90:20"},
    {"psalm twenty ten", "Psalms 20:10"},
    // Zero words are skipped, digit zero is kept.
    {"john zero three sixteen", "John 3:16"},
    {"john oh three sixteen", "John 3:16"},
    {"john 0 16", "John 0:16"},
    {"john 016 007", "John 16:7"},
    // Not references.
    {"chapter three verse sixteen", std::nullopt},
    {"john three", std::nullopt},
    {"john", std::nullopt},
    {"", std::nullopt},
    {"   ", std::nullopt},
    {"the love of god is patient and kind", std::nullopt},
    {"johnny three sixteen", std::nullopt},
    {"marking three sixteen", std::nullopt},
    {"mark my words", std::nullopt},
    // Punctuation glued to a book name still counts as a separator.
    {"(john) 3 16", std::nullopt},
    {"john, 3 16", "John 3:16"},
    // Third number equal to the second collapses; more than three ignored.
    {"john 3 16 16", "John 3:16"},
    {"john 3 16 18 20", "John 3:16-18"},
    // Whitespace of other kinds.
    {"john\tthree\nsixteen", "John 3:16"},
    {"john\u00a03\u200316", "John 3:16"},
    // Malformed UTF-8 around a reference.
    {"\xff\xfe john 3 16 \xc3", "John 3:16"},
    {"\xff\xfejohn 3 16", std::nullopt},
};

void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.spoken << '"'; }

class SpokenReference : public ::testing::TestWithParam<Case> {};

TEST_P(SpokenReference, Parses) {
    const auto& c = GetParam();
    EXPECT_EQ(studio::parseSpokenReference(c.spoken), c.expected) << "spoken: \"" << c.spoken << "\"";
}

INSTANTIATE_TEST_SUITE_P(Table, SpokenReference, ::testing::ValuesIn(kCases));

TEST(SpokenReferenceLimits, LongInputsDoNotExhaustTheStack) {
    std::string spaces(200000, ' ');
    EXPECT_EQ(studio::parseSpokenReference("john" + spaces + "3" + spaces + "16"), "John 3:16");
    std::string junk;
    for (int i = 0; i < 20000; ++i) junk += "chapter verse and to ";
    EXPECT_EQ(studio::parseSpokenReference(junk), std::nullopt);
    std::string words = "john";
    for (int i = 0; i < 5000; ++i) words += " oh hundred blah";
    EXPECT_EQ(studio::parseSpokenReference(words), std::nullopt);
    EXPECT_EQ(studio::parseHeardReference(words), std::nullopt);
    std::string numbers = "psalm";
    for (int i = 0; i < 5000; ++i) numbers += " one twenty one";
    EXPECT_EQ(studio::parseHeardReference(numbers), "Psalms 121:1"); // 1:21 does not exist
}

// What recognised speech may put on the listen page: numbers right after the
// book, and only chapters and verses the King James text has.
const Case kHeard[] = {
    {"john three sixteen", "John 3:16"},
    {"turn with me to first corinthians chapter thirteen verses four through seven", "1 Corinthians 13:4-7"},
    {"psalm one hundred nineteen verse one oh five", "Psalms 119:105"},
    {"psalm one nineteen one oh five", "Psalms 119:105"}, // 1:19 does not exist
    {"psalm one nineteen one", "Psalms 119:1"},           // Psalm 1 has 6 verses
    {"psalm one hundred fifty verse six", "Psalms 150:6"},
    {"psalm one seventy six", std::nullopt},
    {"psalms 119 176", "Psalms 119:176"},
    {"psalms 119 177", std::nullopt},
    {"psalm one fifty one", std::nullopt}, // there is no Psalm 151
    {"jude one twenty five", "Jude 1:25"},
    {"jude one twenty six", std::nullopt},
    {"obadiah one twenty one", "Obadiah 1:21"},
    // Misheard numbers that name no verse.
    {"second timothy three sixty", std::nullopt},
    {"micah six thirty", std::nullopt},
    {"exodus forty forty", std::nullopt},
    {"genesis fifty one one", std::nullopt},
    {"john 0 16", std::nullopt},
    {"genesis one one hundred", std::nullopt},
    // A range end that cannot be drops to the verse; one that fits stays.
    {"john three sixteen eighty", "John 3:16"},
    {"john three sixteen eighteen", "John 3:16-18"},
    {"john three sixteen twelve", "John 3:16"},
    // Ordinary speech: the numbers do not follow the book.
    {"mark my words this will change three lives one day", std::nullopt},
    {"james had two sons", std::nullopt},
    {"acts of kindness seven days a week", std::nullopt},
    {"in numbers we trust one two three", std::nullopt},
    {"john and mary were married here twelve years ago", std::nullopt},
    {"mark", std::nullopt},
};

class HeardReference : public ::testing::TestWithParam<Case> {};

TEST_P(HeardReference, Reads) {
    const auto& c = GetParam();
    EXPECT_EQ(studio::parseHeardReference(c.spoken), c.expected) << "heard: \"" << c.spoken << "\"";
}

INSTANTIATE_TEST_SUITE_P(Table, HeardReference, ::testing::ValuesIn(kHeard));

// With the recognizer's other readings: the first that exists wins, but one
// that exists whole beats one whose range end had to be dropped.
TEST(HeardReference, PrefersAReadingThatExistsWhole) {
    const struct {
        const char* best;
        std::vector<std::string> others;
        std::optional<std::string> expected;
    } cases[] = {
        {"luke ten ten", {"luke two ten"}, "Luke 10:10"},
        {"micah six thirty", {"micah six eight", "micah six eighty"}, "Micah 6:8"},
        {"first thessalonians five sixteen through eighty",
         {"first thessalonians five sixty through eighteen", "first thessalonians five sixteen through eighteen"},
         "1 Thessalonians 5:16-18"},
        {"first thessalonians five sixteen through eighty", {"first thessalonians five sixty"}, "1 Thessalonians 5:16"},
        {"james had two sons", {"james two sons", "james to sons"}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(studio::parseHeardReference(c.best, c.others), c.expected) << "heard: \"" << c.best << "\"";
}

TEST(SpokenReferenceLimits, HugeNumbersAreNotNumbers) {
    EXPECT_EQ(studio::parseSpokenReference("john 3 16"), "John 3:16");
    EXPECT_EQ(studio::parseSpokenReference("john 99999999999999999999999 3 16"), "John 3:16");
    EXPECT_EQ(studio::parseSpokenReference("john 999999999999999999 1"), "John 999999999999999999:1");
}

} // namespace
