/*
 * Supplies two fixed word lists as the known answers for speech tests. Each list is built inside
 * its accessor on the first call and then handed out by const reference, so callers share one copy
 * and must copy it to reorder or thin it. The speech benchmark turns the entries into its own
 * items, puts them ahead of its fresh phrases in the tuning half, speaks them through the
 * synthesised voices and compares what was heard with the expected reference.
 */
#pragma once
// Spoken announcements with the reference each must give, and sermon
// sentences that must give none. Shared by the benchmark and the
// recognition test.
#include <string>
#include <vector>

namespace speech_bench {

// Both pointers refer to string literals, which live as long as the program, so copying a Phrase
// is cheap and leaves nothing to free.
struct Phrase {
    // Lower case without punctuation, numbers spelled out: the same string goes to the synthesiser
    // and, in the text-only check, straight to the reader.
    const char* text;
    // Compared as an exact string, so book name, colon and hyphen must match the reader's
    // spelling: "Psalms 23:1", not "Psalm 23:1". Test for null before making a std::string from
    // it.
    const char* reference; // nullptr: must not give a reference
};

// No entry may have a null reference here, because the benchmark converts each one to std::string
// unchecked.
inline const std::vector<Phrase>& referencePhrases() {
    // Order matters. The benchmark picks the listening condition from an item's position, and
    // --quick keeps positions 0, 6, 12 and so on, so "john three sixteen" is followed by
    // "philippians four thirteen". Inserting a phrase moves the later ones to other conditions,
    // and a changed count can shift which fresh phrases are held out.
    static const std::vector<Phrase> p = {
        {"john three sixteen", "John 3:16"},
        {"turn with me to first corinthians chapter thirteen verses four through seven", "1 Corinthians 13:4-7"},
        {"psalm twenty three verse one", "Psalms 23:1"},
        {"romans eight twenty eight", "Romans 8:28"},
        {"genesis chapter one verse one", "Genesis 1:1"},
        {"open your bibles to isaiah forty thirty one", "Isaiah 40:31"},
        {"philippians four thirteen", "Philippians 4:13"},
        {"jeremiah twenty nine eleven", "Jeremiah 29:11"},
        {"proverbs three five and six", "Proverbs 3:5-6"},
        {"matthew chapter five verse nine", "Matthew 5:9"},
        {"hebrews eleven one", "Hebrews 11:1"},
        {"ephesians two eight through nine", "Ephesians 2:8-9"},
        {"second timothy three sixteen", "2 Timothy 3:16"},
        {"first john one nine", "1 John 1:9"},
        {"galatians five twenty two", "Galatians 5:22"},
        {"joshua one nine", "Joshua 1:9"},
        {"lamentations three twenty two", "Lamentations 3:22"},
        {"micah six eight", "Micah 6:8"},
        {"james one five", "James 1:5"},
        {"revelation twenty one four", "Revelation 21:4"},
        {"luke two ten", "Luke 2:10"},
        {"acts two thirty eight", "Acts 2:38"},
        {"deuteronomy thirty one six", "Deuteronomy 31:6"},
        {"colossians three twenty three", "Colossians 3:23"},
        {"second chronicles seven fourteen", "2 Chronicles 7:14"},
        {"first peter five seven", "1 Peter 5:7"},
        {"ecclesiastes three one", "Ecclesiastes 3:1"},
        {"mark ten forty five", "Mark 10:45"},
        {"let us read from exodus fourteen fourteen", "Exodus 14:14"},
        {"please open to nehemiah eight ten", "Nehemiah 8:10"},
        {"zephaniah three seventeen", "Zephaniah 3:17"},
        {"first thessalonians five sixteen through eighteen", "1 Thessalonians 5:16-18"},
        {"daniel three seventeen", "Daniel 3:17"},
        {"habakkuk two fourteen", "Habakkuk 2:14"},
        {"in the book of job chapter one verse twenty one", "Job 1:21"},
        {"malachi three ten", "Malachi 3:10"},
        {"psalm one hundred nineteen verse one oh five", "Psalms 119:105"},
        {"psalm one hundred twenty one verse one", "Psalms 121:1"},
    };
    return p;
}

// The benchmark stores an empty expected string for these instead of reading the null reference,
// so any reference heard counts as false.
inline const std::vector<Phrase>& sermonSentences() {
    // Several sentences use a book name as an ordinary word or a person's name, some with a number
    // nearby: "james had two sons" must not become James 2. The benchmark still files them all as
    // ordinary sentences, outside its trap count.
    static const std::vector<Phrase> p = {
        {"good morning church it is so good to see all of you here today", nullptr},
        {"let us bow our heads and pray together", nullptr},
        {"the love of god is patient and kind and it never fails", nullptr},
        {"we are going to talk about forgiveness this morning", nullptr},
        {"mark my words this will change the way you live", nullptr},
        {"mark my words", nullptr},
        {"james had two sons and he loved them both", nullptr},
        {"james had two sons", nullptr},
        {"the acts of kindness you show your neighbour matter more than you think", nullptr},
        {"acts of kindness", nullptr},
        {"in numbers we trust", nullptr},
        {"there were three men in the story and one of them walked away", nullptr},
        {"our youth group meets on wednesday at seven in the evening", nullptr},
        {"grace is not something we earn it is a gift", nullptr},
        {"the numbers in our small groups have grown this year", nullptr},
        {"please stand as we sing the next song together", nullptr},
        {"he lost his job and his home but he did not lose his faith", nullptr},
        {"john and mary were married here twelve years ago", nullptr},
        {"luke came to me after the service last week", nullptr},
        {"we have twenty one volunteers and forty families", nullptr},
        {"the offering today goes to the food bank on fifth street", nullptr},
        {"peter asked me a question i could not answer", nullptr},
        {"take a moment to greet the people around you", nullptr},
        {"we will have coffee in the hall after the second service", nullptr},
        {"the choir will sing two songs before the message", nullptr},
        {"god does not give up on you even when you give up on yourself", nullptr},
        {"daniel and his family moved here three years ago", nullptr},
        {"if you are visiting for the first time we are glad you came", nullptr},
        {"our building fund reached ninety percent this month", nullptr},
        {"ruth stayed when everyone else would have left", nullptr},
        {"the job of a shepherd is to look after the sheep", nullptr},
        {"let us read together and then we will pray", nullptr},
        {"paul wrote these letters from a prison cell", nullptr},
        {"the children will go to their classes now", nullptr},
    };
    return p;
}

} // namespace speech_bench
