// The heard reader on exact transcripts: every way a reference is said, and
// sentences whose numbers only look like one.
#include "ui/scripture/heard_reference.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Context = studio::HeardReference::Context;

struct Said {
    const char* words;
    const char* ref;
};

void PrintTo(const Said& c, std::ostream* os) { *os << '"' << c.words << '"'; }

// Each spoken form once or twice; every row must read exactly.
const Said kForms[] = {
    // Colon readings: chapter and verse said one after the other.
    {"john three sixteen", "John 3:16"},
    {"romans eight twenty eight", "Romans 8:28"},
    {"jeremiah twenty nine eleven", "Jeremiah 29:11"},
    {"isaiah forty thirty one", "Isaiah 40:31"},
    {"hebrews eleven one", "Hebrews 11:1"},
    {"john 3:16", "John 3:16"},
    {"Romans 8:28-30", "Romans 8:28-30"},
    // "chapter X verse Y".
    {"john chapter three verse sixteen", "John 3:16"},
    {"matthew chapter five verse nine", "Matthew 5:9"},
    {"genesis chapter one verses one through three", "Genesis 1:1-3"},
    // Whole chapters.
    {"isaiah fifty three", "Isaiah 53"},
    {"john chapter fifteen", "John 15"},
    {"psalm twenty three", "Psalms 23"},
    {"first corinthians chapter thirteen", "1 Corinthians 13"},
    {"turn with me to romans eight", "Romans 8"},
    {"genesis fifty", "Genesis 50"},
    {"genesis fifty one", "Genesis 50:1"}, // there is no chapter 51
    // Single-chapter books said with one number, or with "verse".
    {"jude three", "Jude 1:3"},
    {"jude twenty four and twenty five", "Jude 1:24-25"},
    {"third john verse four", "3 John 1:4"},
    {"second john six", "2 John 1:6"},
    {"obadiah fifteen", "Obadiah 1:15"},
    {"obadiah twenty one", "Obadiah 1:21"},
    {"philemon six", "Philemon 1:6"},
    {"philemon verse twenty five", "Philemon 1:25"},
    {"jude one twenty five", "Jude 1:25"},
    {"jude chapter one verse three", "Jude 1:3"},
    {"second john eight verse six", "2 John 1:6"}, // never John 8:6
    {"jude two verse three", "Jude 1:3"},
    // Ranges: "to", "through", a dash; "verses" lost between the numbers.
    {"ephesians two eight through nine", "Ephesians 2:8-9"},
    {"matthew five three to twelve", "Matthew 5:3-12"},
    {"first corinthians chapter thirteen verses four through seven", "1 Corinthians 13:4-7"},
    {"romans twelve verses one to two", "Romans 12:1-2"},
    {"psalm twenty one through six", "Psalms 20:1-6"}, // "psalm twenty verses one through six"
    {"john three sixteen through eighteen", "John 3:16-18"},
    {"lamentations three twenty two twenty three", "Lamentations 3:22-23"},
    {"Ephesians 2:8\u20139", "Ephesians 2:8-9"},
    // Lists.
    {"proverbs three five and six", "Proverbs 3:5-6"},
    {"romans twelve one and two", "Romans 12:1-2"},
    {"philippians four verses six and seven", "Philippians 4:6-7"},
    {"james one verses two three and four", "James 1:2-4"},
    {"hebrews twelve one and three", "Hebrews 12:1"}, // not a run: the first verse
    // Psalms above one hundred, every way said.
    {"psalm one hundred and nineteen verse one hundred and five", "Psalms 119:105"},
    {"psalm one hundred nineteen verse one oh five", "Psalms 119:105"},
    {"psalm one nineteen one oh five", "Psalms 119:105"},
    {"psalm one nineteen", "Psalms 119"},
    {"psalm one hundred", "Psalms 100"},
    {"psalm a hundred and three", "Psalms 103"},
    {"psalm one hundred three verse two", "Psalms 103:2"},
    {"psalm one oh three two", "Psalms 103:2"},
    {"psalm one twenty one one", "Psalms 121:1"},
    {"psalm one hundred twenty one verse one", "Psalms 121:1"},
    {"psalm one thirty nine fourteen", "Psalms 139:14"},
    {"psalm one hundred and thirty nine verse fourteen", "Psalms 139:14"},
    {"psalm one fifty", "Psalms 150"},
    {"psalm one hundred fifty verse six", "Psalms 150:6"},
    {"psalm one hundred fifty six", "Psalms 150:6"},
    {"psalms 119 176", "Psalms 119:176"},
    // Numbered books: ordinals, digits, roman numerals, number words.
    {"first john one nine", "1 John 1:9"},
    {"1 john 1 9", "1 John 1:9"},
    {"i john one nine", "1 John 1:9"},
    {"one john one nine", "1 John 1:9"},
    {"second timothy three sixteen", "2 Timothy 3:16"},
    {"two timothy three sixteen", "2 Timothy 3:16"},
    {"ii kings five ten", "2 Kings 5:10"},
    {"2nd chronicles seven fourteen", "2 Chronicles 7:14"},
    {"first samuel seventeen forty five", "1 Samuel 17:45"},
    {"first thessalonians five sixteen through eighteen", "1 Thessalonians 5:16-18"},
    {"second peter three nine", "2 Peter 3:9"},
    {"the second letter to the corinthians chapter five verse seventeen", "2 Corinthians 5:17"},
    {"first epistle of john chapter four verse eight", "1 John 4:8"},
    {"the first book of kings chapter nineteen verse twelve", "1 Kings 19:12"},
    // Ordinal chapters and verses.
    {"the third chapter of john verse sixteen", "John 3:16"},
    {"in the fifth chapter of matthew", "Matthew 5"},
    {"the eighth chapter of romans the twenty eighth verse", "Romans 8:28"},
    {"chapter thirteen of first corinthians verse four", "1 Corinthians 13:4"},
    // "The book of", the gospels and letters by their long names.
    {"in the book of job chapter one verse twenty one", "Job 1:21"},
    {"the book of ruth chapter one verse sixteen", "Ruth 1:16"},
    {"the gospel of luke chapter two verse ten", "Luke 2:10"},
    {"the acts of the apostles two thirty eight", "Acts 2:38"},
    {"the song of solomon two four", "Song of Solomon 2:4"},
    {"song of songs eight seven", "Song of Solomon 8:7"},
    {"revelations twenty one four", "Revelation 21:4"},
    // Carriers preachers use.
    {"turn with me to micah six eight", "Micah 6:8"},
    {"open your bibles to isaiah forty verse thirty one", "Isaiah 40:31"},
    {"we are reading from galatians five twenty two", "Galatians 5:22"},
    {"let us read together from psalm forty six one", "Psalms 46:1"},
    {"our text this morning is found in joshua one nine", "Joshua 1:9"},
    // Abbreviations the typed reader accepts, with digits.
    {"1 Cor 13:4-7", "1 Corinthians 13:4-7"},
    {"Rev 3:20", "Revelation 3:20"},
    {"Gen 1:1", "Genesis 1:1"},
    {"Deut 31:6", "Deuteronomy 31:6"},
    {"Ps 23:1", "Psalms 23:1"},
    {"Matt 6:33", "Matthew 6:33"},
    {"Phil 4:13", "Philippians 4:13"},
    {"2 Tim 3:16", "2 Timothy 3:16"},
    {"1 Thess 5:17", "1 Thessalonians 5:17"},
    {"1cor 13 4", "1 Corinthians 13:4"},
    {"Heb 11:1", "Hebrews 11:1"},
    {"Eccl 3:1", "Ecclesiastes 3:1"},
    {"Zeph 3:17", "Zephaniah 3:17"},
    // Ordinary words around the reference.
    {"and this is what john three sixteen says", "John 3:16"},
    {"romans eight twenty eight promises us that all things work together", "Romans 8:28"},
    {"psalm twenty three is a psalm of david", "Psalms 23"},
};

class HeardForms : public ::testing::TestWithParam<Said> {};

TEST_P(HeardForms, ReadsExactly) {
    const auto& c = GetParam();
    const auto r = studio::readHeardReference(c.words);
    ASSERT_TRUE(r.has_value()) << "no reference in \"" << c.words << "\"";
    EXPECT_EQ(r->ref, c.ref) << "words: \"" << c.words << "\"";
}

INSTANTIATE_TEST_SUITE_P(Table, HeardForms, ::testing::ValuesIn(kForms));

// Sentences with a book word and numbers that make a real verse, meaning a
// time, an age, a count or an amount. None may give a reference.
const char* const kTraps[] = {
    // Times.
    "mark ten thirty on the calendar",
    "we meet again at john's house at seven thirty",
    "mark eleven fifteen in the morning for the prayer breakfast",
    "luke said nine thirty sharp",
    "the bus leaves at mark two fifteen pm",
    "james five thirty tonight in the hall",
    "choir practice is thursday ruth four o'clock",
    // Ages.
    "luke three sixteen year olds are welcome at youth group",
    "our son james turned two last week",
    "ruth four and her brother are six years old",
    "john three years ago moved to ohio",
    "daniel five months old was dedicated today",
    "little mark one year old took his first steps",
    // Counts.
    "job four and five can wait until next week",
    "james had two sons",
    "acts two people came forward",
    "we need luke ten volunteers for the fair",
    "john six families brought food",
    "pastor john three times said we should pray",
    "mark twelve kids signed up for camp",
    "timothy four of us will go",
    "judges five out of seven agreed",
    "peter two more chairs please",
    "samuel eight students graduated",
    // Amounts.
    "mark ten percent of our giving goes to missions",
    "john twenty dollars covers the lunch",
    "james three fifty for the tickets",
    // Names and things, not the book.
    "the mark three times on the map",
    "my job four days a week keeps me busy",
    "thank you luke three",
    "welcome mark six",
    "brother james five",
    "the acts two of them did were kind",
    "the numbers one two three",
    "mark my words this will change three lives one day",
    "acts of kindness seven days a week",
    "in numbers we trust one two three",
    "john and mary were married here twelve years ago",
    "luke three",
    "john five",
};

class HeardTraps : public ::testing::TestWithParam<const char*> {};

TEST_P(HeardTraps, GiveNoReference) {
    const auto r = studio::readHeardReference(GetParam());
    EXPECT_FALSE(r.has_value()) << "\"" << GetParam() << "\" gave " << r->ref;
}

INSTANTIATE_TEST_SUITE_P(Table, HeardTraps, ::testing::ValuesIn(kTraps));

// How plainly each reading was announced: only Announced and Plain readings
// may go on the listen page by themselves.
TEST(HeardReference, WeighsTheContext) {
    const struct {
        const char* words;
        Context context;
    } cases[] = {
        {"turn with me to romans eight twenty eight", Context::Announced},
        {"john chapter three verse sixteen", Context::Announced},
        {"the book of ruth one sixteen", Context::Announced},
        {"romans eight twenty eight", Context::Plain},
        {"john three sixteen", Context::Plain},
        {"isaiah fifty three", Context::Loose},
        {"psalm twenty three", Context::Loose},
        {"turn to isaiah fifty three", Context::Announced},
    };
    for (const auto& c : cases) {
        const auto r = studio::readHeardReference(c.words);
        ASSERT_TRUE(r) << c.words;
        EXPECT_EQ(r->context, c.context) << c.words;
    }
}

// What may go on the listen page without a click.
TEST(HeardReference, ShowsByItselfOnlyWhatIsSureAndAnnounced) {
    const struct {
        const char* words;
        double confidence;
        bool shows;
    } cases[] = {
        {"turn with me to romans eight twenty eight", 0.9, true},
        {"romans eight twenty eight", 0.9, true},
        {"john chapter three verse sixteen", 0.9, true},
        {"john three sixteen", 0.9, false},                        // "john" may be a name: said plainly, it waits
        {"numbers eleven one", 0.95, false},                       // and "numbers" a word
        {"isaiah fifty three", 0.95, false},                       // a chapter with nothing to say it was meant
        {"turn with me to romans eight twenty eight", 0.7, false}, // the recognizer is unsure
        {"john three sixteen eighty", 0.9, false},                 // its range end was dropped
    };
    for (const auto& c : cases) {
        const auto r = studio::readHeardReference(c.words);
        ASSERT_TRUE(r) << c.words;
        EXPECT_EQ(studio::showsByItself(*r, c.confidence), c.shows) << c.words;
    }
}

// The recognizer's other readings of the same words may put a reading in
// doubt; then it is offered, not shown by itself.
TEST(HeardReference, OtherReadingsCanDisputeAReading) {
    const struct {
        const char* best;
        std::vector<std::string> others;
        bool shows;
    } cases[] = {
        // Another verse with as many numbers.
        {"romans eight twenty eight", {"romans eight twenty nine"}, false},
        // A reading that only lost a word disputes nothing.
        {"romans eight twenty eight", {"romans eight twenty", "romans eight"}, true},
        // A chapter said as one ordinal word that no other reading heard.
        {"the seventh chapter of acts verse thirty eight",
         {"wasn't chapter of acts verse thirty eight", "was a chapter of acts verse thirty eight"},
         false},
        // ... heard by another reading too, or with no other reading to ask.
        {"the second chapter of acts verse thirty eight",
         {"doesn't chapter of acts verse thirty eight", "the second chapter of acts verse thirty days"},
         true},
        {"the fifth chapter of galatians verse twenty two", {}, true},
        // A chapter said as a number is not one word's say.
        {"acts chapter two verse thirty eight", {"acts chapter to verse thirty eight"}, true},
    };
    for (const auto& c : cases) {
        const auto r = studio::readHeardReference(c.best, c.others);
        ASSERT_TRUE(r) << c.best;
        EXPECT_EQ(studio::showsByItself(*r, 0.95), c.shows) << c.best;
    }
}

// Over the recognizer's readings: the first that exists whole wins; one
// whose range end was dropped only when none does.
TEST(HeardReference, PrefersAReadingThatExistsWhole) {
    const auto r = studio::readHeardReference(
        "first thessalonians five sixteen through eighty",
        {"first thessalonians five sixty", "first thessalonians five sixteen through eighteen"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ref, "1 Thessalonians 5:16-18");
    EXPECT_FALSE(r->endDropped);
    const auto dropped = studio::readHeardReference("first thessalonians five sixteen through eighty", {});
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->ref, "1 Thessalonians 5:16");
    EXPECT_TRUE(dropped->endDropped);
}

} // namespace
