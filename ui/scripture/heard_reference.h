#pragma once
// Bible references in words a recognizer heard (or an operator typed), read
// the way preachers say them, with what surrounds the numbers weighed so that
// ordinary sentences ("mark ten thirty on the calendar", "luke three sixteen
// year olds") give none.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

struct HeardReference {
    // "John 3:16", "1 Corinthians 13:4-7", or a whole chapter, "Isaiah 53".
    std::string ref;
    // How plainly the words announced a reference:
    //   Announced  a carrier ("turn to", "reading from", "the book of") or
    //              "chapter"/"verse" said with the numbers;
    //   Plain      a book with its chapter and verse said together
    //              ("romans eight twenty eight");
    //   Loose      a book that is also a name or a common word, or a chapter
    //              without a verse, with nothing else to say it was meant.
    enum class Context { Loose, Plain, Announced };
    Context context = Context::Loose;
    // The range end that was said did not fit the chapter and was dropped.
    bool endDropped = false;
    // Over several readings: it came from one of the other readings, not the
    // best text; or another reading names a different verse that exists
    // ("luke ten ten" beside "luke two ten"), or the chapter was said as one
    // ordinal word that none of the other readings has ("the seventh chapter
    // of acts" beside "wasn't chapter of acts").
    bool fromAlternative = false;
    bool disputed = false;
    // The book's word is also a name or a common word ("mark", "numbers").
    bool ambiguousBook = false;
};

// The reading of one text: the numbers must follow the book (or "the third
// chapter of john ..."), every chapter and verse must exist in the King
// James text, and nothing around them may say they are a time, an age, a
// count or an amount. Nothing when no such reading exists.
std::optional<HeardReference> readHeardReference(std::string_view text);

// Over a recognizer's best text and its other readings (best first): the
// first reading that exists whole; failing that, the first whose range end
// had to be dropped.
std::optional<HeardReference> readHeardReference(std::string_view best, const std::vector<std::string>& alternatives);

// Whether a reading may go on the listen page without the operator (after the
// panel's countdown): the recognizer is sure of its words (`confidence`, 0..1,
// at least kConfidentAt), the words announced a verse (Announced, or Plain
// with a book word that is no name or common word), and no other reading of
// the same words says otherwise. Any other reading is
// offered and waits for a click.
constexpr double kConfidentAt = 0.8;
bool showsByItself(const HeardReference& reading, double confidence);

} // namespace studio
