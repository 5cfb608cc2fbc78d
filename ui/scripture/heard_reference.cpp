#include "ui/scripture/heard_reference.h"

#include "ui/scripture/verse_counts.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace studio {
namespace {

// ---------------------------------------------------------------- words

// Lower-case words, digits apart from letters ("1cor" -> "1", "cor"), with
// ':' and dashes kept as tokens of their own; every other character
// separates. Bytes outside ASCII separate too, except the en and em dash.
std::vector<std::string> tokenize(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    auto flush = [&] {
        while (!word.empty() && word.back() == '\'') word.pop_back();
        if (!word.empty()) out.push_back(std::move(word));
        word.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z') {
            if (!word.empty() && std::isdigit(static_cast<unsigned char>(word.back()))) flush();
            word.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (c >= 'a' && c <= 'z') {
            if (!word.empty() && std::isdigit(static_cast<unsigned char>(word.back())) &&
                !(word.size() <= 2 &&
                  (text.substr(i, 2) == "st" || text.substr(i, 2) == "nd" || text.substr(i, 2) == "rd")))
                flush(); // "1cor", but "1st", "2nd", "3rd" stay whole
            word.push_back(static_cast<char>(c));
        } else if (c >= '0' && c <= '9') {
            if (!word.empty() && !std::isdigit(static_cast<unsigned char>(word.back()))) flush();
            word.push_back(static_cast<char>(c));
        } else if (c == '\'' && !word.empty()) {
            word.push_back('\'');
        } else if (c == ':' || c == '-') {
            flush();
            out.emplace_back(1, static_cast<char>(c));
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0x93 ||
                    static_cast<unsigned char>(text[i + 2]) == 0x94)) {
            flush();
            out.emplace_back("-");
            i += 2;
        } else {
            flush();
        }
    }
    flush();
    return out;
}

using Words = std::vector<std::string>;

bool at(const Words& w, std::size_t i, std::string_view s) { return i < w.size() && w[i] == s; }

// ---------------------------------------------------------------- numbers

constexpr std::array<std::pair<std::string_view, int>, 30> kNumberWords{{
    {"zero", 0},     {"oh", 0},         {"o", 0},         {"one", 1},       {"two", 2},       {"three", 3},
    {"four", 4},     {"five", 5},       {"six", 6},       {"seven", 7},     {"eight", 8},     {"nine", 9},
    {"ten", 10},     {"eleven", 11},    {"twelve", 12},   {"thirteen", 13}, {"fourteen", 14}, {"fifteen", 15},
    {"sixteen", 16}, {"seventeen", 17}, {"eighteen", 18}, {"nineteen", 19}, {"twenty", 20},   {"thirty", 30},
    {"forty", 40},   {"fifty", 50},     {"sixty", 60},    {"seventy", 70},  {"eighty", 80},   {"ninety", 90},
}};

std::optional<int> wordValue(std::string_view w) {
    for (const auto& [word, value] : kNumberWords)
        if (word == w) return value;
    return std::nullopt;
}

std::optional<std::int64_t> digits(std::string_view w) {
    if (w.empty() || w.size() > 6) return std::nullopt;
    std::int64_t v = 0;
    for (char c : w) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

bool isZero(std::string_view w) { return w == "zero" || w == "oh" || w == "o"; }
std::optional<int> unit(std::string_view w) {
    const auto v = wordValue(w);
    return v && *v >= 1 && *v <= 9 ? v : std::nullopt;
}
bool isTens(std::string_view w) {
    const auto v = wordValue(w);
    return v && *v >= 20 && *v % 10 == 0;
}
bool isNumberWord(std::string_view w) { return digits(w) || wordValue(w) || w == "hundred"; }

// "first" .. "fiftieth" (and "1st" .. "3rd"); "twenty first" takes two words.
std::optional<std::pair<int, std::size_t>> ordinalAt(const Words& w, std::size_t i) {
    static const std::array<std::pair<std::string_view, int>, 28> kOrdinals{{
        {"first", 1},      {"second", 2},       {"third", 3},       {"fourth", 4},      {"fifth", 5},
        {"sixth", 6},      {"seventh", 7},      {"eighth", 8},      {"ninth", 9},       {"tenth", 10},
        {"eleventh", 11},  {"twelfth", 12},     {"thirteenth", 13}, {"fourteenth", 14}, {"fifteenth", 15},
        {"sixteenth", 16}, {"seventeenth", 17}, {"eighteenth", 18}, {"nineteenth", 19}, {"twentieth", 20},
        {"thirtieth", 30}, {"fortieth", 40},    {"fiftieth", 50},   {"1st", 1},         {"2nd", 2},
        {"3rd", 3},        {"sixtieth", 60},    {"seventieth", 70},
    }};
    auto lookup = [](std::string_view s) -> std::optional<int> {
        for (const auto& [word, value] : kOrdinals)
            if (word == s) return value;
        return std::nullopt;
    };
    if (i >= w.size()) return std::nullopt;
    if (isTens(w[i]) && i + 1 < w.size())
        if (const auto o = lookup(w[i + 1]); o && *o <= 9) return std::pair{*wordValue(w[i]) + *o, std::size_t{2}};
    if (const auto o = lookup(w[i])) return std::pair{*o, std::size_t{1}};
    return std::nullopt;
}

struct Step {
    std::int64_t value;
    std::size_t used;
};

// "x hundred [and] [tens] [unit | teen]" at i ("a hundred" counts as one).
std::optional<Step> hundreds(const Words& t, std::size_t i, std::size_t end) {
    if (i + 1 >= end || t[i + 1] != "hundred") return std::nullopt;
    const auto u = t[i] == "a" ? std::optional<int>(1) : unit(t[i]);
    if (!u) return std::nullopt;
    Step s{*u * 100, 2};
    std::size_t j = i + 2;
    if (j < end && t[j] == "and") ++j;
    const auto rest = j < end ? wordValue(t[j]) : std::nullopt;
    if (rest && *rest >= 20 && *rest % 10 == 0) {
        s.value += *rest;
        s.used = j + 1 - i;
        if (const auto u2 = j + 1 < end ? unit(t[j + 1]) : std::nullopt) {
            s.value += *u2;
            s.used = j + 2 - i;
        }
    } else if (rest && *rest >= 1) {
        s.value += *rest;
        s.used = j + 1 - i;
    }
    return s;
}

// Every way of reading the number words t[i, end) as a sequence of numbers,
// the plain reading first: a tens word takes the unit after it ("twenty one"
// is 21, and also 20 then 1), "one hundred nineteen", "one oh five" and "one
// nineteen" (119) are hundreds.
void numberReadings(const Words& t, std::size_t i, std::size_t end, std::vector<std::int64_t>& nums,
                    std::vector<std::vector<std::int64_t>>& out) {
    while (i < end && isZero(t[i])) ++i; // a zero alone says nothing ("one oh five" is read at "one")
    if (i >= end || nums.size() >= 6 || out.size() >= 48) {
        if (out.size() < 48) out.push_back(nums);
        return;
    }
    std::vector<Step> steps;
    if (const auto d = digits(t[i])) {
        steps.push_back({*d, 1});
    } else if (const auto h = hundreds(t, i, end)) {
        steps.push_back(*h);
        // The shorter readings: "one hundred fifty six" may be 150 and 6.
        for (std::size_t used = h->used - 1; used >= 2; --used)
            if (const auto s = hundreds(t, i, i + used); s && s->used == used && t[i + used - 1] != "and")
                steps.push_back(*s);
    } else if (t[i] == "one" && i + 2 < end && isZero(t[i + 1]) && unit(t[i + 2])) {
        steps.push_back({100 + *unit(t[i + 2]), 3}); // "one oh five"
        steps.push_back({1, 1});
    } else if (const auto v = wordValue(t[i])) {
        const bool tensUnit = isTens(t[i]) && i + 1 < end && unit(t[i + 1]);
        if (tensUnit) steps.push_back({*v + *unit(t[i + 1]), 2});
        // Also 20 then 1, when those two words are all there is: "psalm
        // twenty (verses) one through six" with "verses" lost, "genesis
        // fifty one" (Genesis has fifty chapters).
        if (!tensUnit || (nums.empty() && end - i == 2)) steps.push_back({*v, 1});
        // "one nineteen", "one twenty one": a hundred said the short way.
        if (t[i] == "one" && i + 1 < end) {
            if (const auto next = wordValue(t[i + 1]); next && *next >= 10) {
                Step s{100 + *next, 2};
                if (*next >= 20 && i + 2 < end && unit(t[i + 2])) s = {100 + *next + *unit(t[i + 2]), 3};
                steps.push_back(s);
            }
        }
    } else {
        numberReadings(t, i + 1, end, nums, out); // "hundred" alone, "and" inside a number
        return;
    }
    for (const auto& s : steps) {
        nums.push_back(s.value);
        numberReadings(t, i + s.used, end, nums, out);
        nums.pop_back();
    }
}

// ---------------------------------------------------------------- books

struct BookName {
    std::string_view spoken; // one or more words
    std::string_view name;   // canonical; a numbered book's name without its number
    int parts = 0;           // numbered books: how many (1 Kings, 2 Kings: 2)
};

constexpr BookName kBookNames[] = {
    {"genesis", "Genesis"},
    {"exodus", "Exodus"},
    {"leviticus", "Leviticus"},
    {"numbers", "Numbers"},
    {"deuteronomy", "Deuteronomy"},
    {"joshua", "Joshua"},
    {"judges", "Judges"},
    {"ruth", "Ruth"},
    {"samuel", "Samuel", 2},
    {"kings", "Kings", 2},
    {"chronicles", "Chronicles", 2},
    {"ezra", "Ezra"},
    {"nehemiah", "Nehemiah"},
    {"esther", "Esther"},
    {"job", "Job"},
    {"psalms", "Psalms"},
    {"psalm", "Psalms"},
    {"proverbs", "Proverbs"},
    {"ecclesiastes", "Ecclesiastes"},
    {"song of solomon", "Song of Solomon"},
    {"song of songs", "Song of Solomon"},
    {"songs of solomon", "Song of Solomon"},
    {"isaiah", "Isaiah"},
    {"jeremiah", "Jeremiah"},
    {"lamentations", "Lamentations"},
    {"ezekiel", "Ezekiel"},
    {"daniel", "Daniel"},
    {"hosea", "Hosea"},
    {"joel", "Joel"},
    {"amos", "Amos"},
    {"obadiah", "Obadiah"},
    {"jonah", "Jonah"},
    {"micah", "Micah"},
    {"nahum", "Nahum"},
    {"habakkuk", "Habakkuk"},
    {"zephaniah", "Zephaniah"},
    {"haggai", "Haggai"},
    {"zechariah", "Zechariah"},
    {"malachi", "Malachi"},
    {"matthew", "Matthew"},
    {"mark", "Mark"},
    {"luke", "Luke"},
    {"john", "John", 3},
    {"acts of the apostles", "Acts"},
    {"acts", "Acts"},
    {"romans", "Romans"},
    {"corinthians", "Corinthians", 2},
    {"galatians", "Galatians"},
    {"ephesians", "Ephesians"},
    {"philippians", "Philippians"},
    {"colossians", "Colossians"},
    {"thessalonians", "Thessalonians", 2},
    {"timothy", "Timothy", 2},
    {"titus", "Titus"},
    {"philemon", "Philemon"},
    {"hebrews", "Hebrews"},
    {"james", "James"},
    {"peter", "Peter", 2},
    {"jude", "Jude"},
    {"revelation", "Revelation"},
    {"revelations", "Revelation"},
    {"canticles", "Song of Solomon"},
    {"apocalypse", "Revelation"},
    {"philipians", "Philippians"},
    {"psalter", "Psalms"},
    {"qoheleth", "Ecclesiastes"},
    {"thess", "Thessalonians", 2},
    {"cor", "Corinthians", 2},
    {"tim", "Timothy", 2},
    {"pet", "Peter", 2},
    {"sam", "Samuel", 2},
};

// Short forms the typed reference reader accepts, usable here only before a
// number in digits ("1 cor 13:4", "rev 3:20"): said aloud they are words.
constexpr std::pair<std::string_view, std::string_view> kAbbreviations[] = {
    {"ge", "Genesis"},
    {"gn", "Genesis"},
    {"gen", "Genesis"},
    {"ex", "Exodus"},
    {"exo", "Exodus"},
    {"exod", "Exodus"},
    {"lv", "Leviticus"},
    {"lev", "Leviticus"},
    {"nm", "Numbers"},
    {"num", "Numbers"},
    {"dt", "Deuteronomy"},
    {"deut", "Deuteronomy"},
    {"jos", "Joshua"},
    {"josh", "Joshua"},
    {"jdgs", "Judges"},
    {"jg", "Judges"},
    {"judg", "Judges"},
    {"rth", "Ruth"},
    {"neh", "Nehemiah"},
    {"est", "Esther"},
    {"esth", "Esther"},
    {"ps", "Psalms"},
    {"psa", "Psalms"},
    {"pss", "Psalms"},
    {"prv", "Proverbs"},
    {"pr", "Proverbs"},
    {"prov", "Proverbs"},
    {"eccl", "Ecclesiastes"},
    {"ecc", "Ecclesiastes"},
    {"qoh", "Ecclesiastes"},
    {"ssol", "Song of Solomon"},
    {"sos", "Song of Solomon"},
    {"isa", "Isaiah"},
    {"jer", "Jeremiah"},
    {"lam", "Lamentations"},
    {"eze", "Ezekiel"},
    {"ezk", "Ezekiel"},
    {"ezek", "Ezekiel"},
    {"dan", "Daniel"},
    {"hos", "Hosea"},
    {"obad", "Obadiah"},
    {"jon", "Jonah"},
    {"mic", "Micah"},
    {"nah", "Nahum"},
    {"hab", "Habakkuk"},
    {"zep", "Zephaniah"},
    {"zeph", "Zephaniah"},
    {"hag", "Haggai"},
    {"zec", "Zechariah"},
    {"zech", "Zechariah"},
    {"mal", "Malachi"},
    {"mat", "Matthew"},
    {"mt", "Matthew"},
    {"matt", "Matthew"},
    {"mk", "Mark"},
    {"mrk", "Mark"},
    {"lk", "Luke"},
    {"jn", "John"},
    {"jhn", "John"},
    {"rom", "Romans"},
    {"gal", "Galatians"},
    {"rev", "Revelation"},
};
constexpr std::pair<std::string_view, std::string_view> kMoreAbbreviations[] = {
    {"ac", "Acts"},         {"rm", "Romans"},       {"eph", "Ephesians"},   {"phil", "Philippians"},
    {"php", "Philippians"}, {"phi", "Philippians"}, {"col", "Colossians"},  {"tit", "Titus"},
    {"phmn", "Philemon"},   {"phlm", "Philemon"},   {"philem", "Philemon"}, {"heb", "Hebrews"},
    {"jas", "James"},       {"jm", "James"},        {"jud", "Jude"},        {"song", "Song of Solomon"},
};
// Numbered books' short forms, after a digit or roman numeral.
constexpr std::pair<std::string_view, std::string_view> kNumberedAbbreviations[] = {
    {"sm", "Samuel"},     {"sa", "Samuel"},        {"ki", "Kings"},    {"kgs", "Kings"},        {"chr", "Chronicles"},
    {"ch", "Chronicles"}, {"th", "Thessalonians"}, {"pt", "Peter"},    {"jn", "John"},          {"jhn", "John"},
    {"ti", "Timothy"},    {"co", "Corinthians"},   {"kings", "Kings"}, {"chron", "Chronicles"},
};

// Book words that are also names or things of their own: alone they may well
// not be the book ("mark my words", "luke turns three", "my job").
const std::set<std::string_view> kAmbiguousBooks = {
    "mark", "john", "james", "luke",  "matthew", "peter", "timothy", "samuel", "daniel", "joshua", "ruth", "esther",
    "jude", "joel", "amos",  "titus", "job",     "acts",  "numbers", "judges", "jonah",  "micah",  "ezra"};
// Book words that are also common nouns: after "the", "a", "my" they are the
// noun ("a revelation", "the romans").
const std::set<std::string_view> kNounBooks = {"genesis",  "exodus", "revelation", "revelations", "lamentations",
                                               "proverbs", "romans", "hebrews",    "chronicles",  "kings"};

struct BookAt {
    std::string name; // canonical, "1 Corinthians"
    std::size_t begin = 0, end = 0;
    bool ambiguous = false; // see kAmbiguousBooks
    bool noun = false;      // see kNounBooks (or ambiguous)
    bool announced = false; // said as "the book of ...", "the first letter to ..."
};

std::optional<int> partNumber(std::string_view w) {
    static const std::array<std::pair<std::string_view, int>, 15> kParts{{
        {"1", 1},
        {"i", 1},
        {"one", 1},
        {"first", 1},
        {"1st", 1},
        {"2", 2},
        {"ii", 2},
        {"two", 2},
        {"second", 2},
        {"2nd", 2},
        {"3", 3},
        {"iii", 3},
        {"three", 3},
        {"third", 3},
        {"3rd", 3},
    }};
    for (const auto& [s, n] : kParts)
        if (s == w) return n;
    return std::nullopt;
}

bool matchesAt(const Words& w, std::size_t i, std::string_view phrase, std::size_t& end) {
    std::size_t j = i, p = 0;
    while (p <= phrase.size()) {
        const auto sp = phrase.find(' ', p);
        const auto part = phrase.substr(p, sp == std::string_view::npos ? std::string_view::npos : sp - p);
        if (!at(w, j, part)) return false;
        ++j;
        if (sp == std::string_view::npos) break;
        p = sp + 1;
    }
    end = j;
    return true;
}

// The book named at w[i], if any.
std::optional<BookAt> bookAt(const Words& w, std::size_t i) {
    // A numbered book: "first corinthians", "2 kings", "the second letter
    // to the corinthians", "first book of samuel", "third john".
    if (const auto part = i < w.size() ? partNumber(w[i]) : std::nullopt) {
        std::size_t j = i + 1;
        bool announced = false;
        for (std::string_view lead : {"book of", "letter of", "letter to the", "letter to", "epistle of",
                                      "epistle to the", "epistle to", "epistle of saint", "letter of saint"}) {
            std::size_t e = 0;
            if (matchesAt(w, j, lead, e)) {
                j = e;
                announced = true;
            }
        }
        for (const auto& b : kBookNames) {
            std::size_t e = 0;
            if (b.parts >= *part && matchesAt(w, j, b.spoken, e))
                return BookAt{std::to_string(*part) + " " + std::string(b.name), i, e, false, false, announced};
        }
        if (j < w.size() && j + 1 < w.size() && digits(w[j + 1]))
            for (const auto& [abbr, name] : kNumberedAbbreviations)
                if (w[j] == abbr)
                    return BookAt{std::to_string(*part) + " " + std::string(name), i, j + 1, false, false, false};
    }
    if (i >= w.size()) return std::nullopt;
    for (const auto& b : kBookNames) {
        std::size_t e = 0;
        if (!matchesAt(w, i, b.spoken, e)) continue;
        if (b.parts > 0 && b.name != "John") break; // "corinthians" alone: which letter?
        const bool ambiguous = kAmbiguousBooks.count(b.spoken) > 0;
        return BookAt{std::string(b.name), i, e, ambiguous, ambiguous || kNounBooks.count(b.spoken) > 0, false};
    }
    // Short forms the typed reader accepts, before digits only.
    if (i + 1 < w.size() && digits(w[i + 1]) && w[i].size() >= 2) {
        for (const auto& [abbr, name] : kAbbreviations)
            if (w[i] == abbr) return BookAt{std::string(name), i, i + 1, false, false, false};
        for (const auto& [abbr, name] : kMoreAbbreviations)
            if (w[i] == abbr) return BookAt{std::string(name), i, i + 1, false, false, false};
        // Any other start of exactly one book's name, as the typed reader
        // allows ("deu 6 5").
        if (w[i].size() >= 3) {
            const BookName* only = nullptr;
            int found = 0;
            for (const auto& b : kBookNames)
                if (b.parts == 0 && b.spoken.substr(0, w[i].size()) == w[i] && (!only || only->name != b.name)) {
                    only = &b;
                    ++found;
                }
            if (found == 1) return BookAt{std::string(only->name), i, i + 1, false, false, false};
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- context

// Words before a book that announce a reading.
const std::set<std::string_view> kCueWords = {
    "turn",   "turning",   "open",   "reading", "read",    "scripture", "scriptures", "passage", "text",
    "gospel", "epistle",   "letter", "book",    "written", "verse",     "verses",     "chapter", "psalmist",
    "preach", "preaching", "sermon", "lesson",  "found",   "look",      "says",       "writes",  "wrote"};

// Words right before a book name that make it a person or a thing: "the
// mark", "my job", "pastor james", "brother john".
const std::set<std::string_view> kBeforeName = {
    "the",     "a",      "an",     "my",    "your", "his",  "her",    "our",     "their",   "this",   "that",
    "these",   "those",  "every",  "each",  "no",   "any",  "some",   "whose",   "brother", "sister", "pastor",
    "uncle",   "aunt",   "mr",     "mrs",   "ms",   "miss", "dr",     "deacon",  "elder",   "son",    "daughter",
    "baby",    "little", "big",    "young", "old",  "dear", "cousin", "grandpa", "grandma", "many",   "few",
    "welcome", "thank",  "thanks", "met",   "meet", "told", "asked",  "called",  "saw",     "named"};

// Words after the numbers that make them a time, an age, a count or an
// amount.
const std::set<std::string_view> kAfterNumbers = {
    "year",    "years",    "yrs",   "old",    "olds",     "aged",     "month",     "months",     "week",
    "weeks",   "day",      "days",  "hour",   "hours",    "minute",   "minutes",   "mins",       "second",
    "seconds", "percent",  "per",   "cent",   "o'clock",  "oclock",   "am",        "pm",         "dollar",
    "dollars", "bucks",    "cents", "pound",  "pounds",   "euros",    "people",    "person",     "persons",
    "folks",   "men",      "women", "kids",   "children", "students", "members",   "volunteers", "families",
    "times",   "time",     "miles", "feet",   "inches",   "degrees",  "points",    "pages",      "seats",
    "chairs",  "tables",   "cars",  "buses",  "meals",    "boxes",    "thousand",  "million",    "billion",
    "tonight", "tomorrow", "today", "sharp",  "morning",  "evening",  "afternoon", "ish",        "th",
    "clock",   "kilos",    "grams", "votes",  "bags",     "cups",     "rows",      "tickets",    "rounds",
    "laps",    "steps",    "more",  "less",   "fewer",    "plus",     "minus",     "each",       "apiece",
    "total",   "until",    "till",  "before", "after",    "ago",      "later",     "straight",   "sharp"};

// Phrases after the numbers that do the same: "on the calendar", "three of
// them", "four out of five", "in the morning".
constexpr std::array<std::string_view, 18> kAfterNumbersPhrases{
    "on the calendar", "on the schedule",  "on the clock", "on the agenda", "on the dot", "in the morning",
    "in the evening",  "in the afternoon", "at night",     "of them",       "of us",      "of you",
    "of those",        "of these",         "out of",       "in a row",      "a m",        "p m"};

// Words ending in "s" after a reference that are verbs, not counted things.
const std::set<std::string_view> kVerbsInS = {
    "says",      "tells",    "reads",   "shows",    "teaches",    "reminds",    "speaks",     "gives",     "promises",
    "describes", "explains", "records", "declares", "puts",       "begins",     "ends",       "continues", "talks",
    "asks",      "answers",  "calls",   "commands", "warns",      "proclaims",  "states",     "reveals",   "makes",
    "takes",     "brings",   "paints",  "captures", "sums",       "opens",      "closes",     "follows",   "goes",
    "comes",     "lets",     "means",   "invites",  "assures",    "encourages", "challenges", "insists",   "urges",
    "was",       "is",       "has",     "this",     "us",         "its",        "his",        "as",        "jesus",
    "yes",       "thus",     "always",  "perhaps",  "afterwards", "sometimes",  "seems",      "remains",   "matters",
    "applies",   "points",   "focuses", "contains", "includes",   "mentions",   "quotes",     "stands",    "sits"};

// Auxiliaries right after the numbers: the numbers are the subject ("job
// four and five can wait").
const std::set<std::string_view> kAuxiliaries = {
    "can", "will", "would", "could", "should", "must", "may",  "might", "shall", "are",    "were",  "have",
    "had", "did",  "do",    "got",   "went",   "came", "left", "need",  "needs", "cannot", "won't", "can't"};

bool isJoiner(std::string_view w) {
    return w == "chapter" || w == "chapters" || w == "verse" || w == "verses" || w == "through" || w == "thru" ||
           w == "to" || w == "and" || w == "till" || w == "until" || w == ":" || w == "-";
}

// Whether the words after the numbers say they were no reference.
bool followerSaysNot(const Words& w, std::size_t i, bool ambiguousBook, bool announced) {
    if (i >= w.size()) return false;
    const std::string& f = w[i];
    if (kAfterNumbers.count(f)) return true;
    for (const auto phrase : kAfterNumbersPhrases) {
        std::size_t e = 0;
        if (matchesAt(w, i, phrase, e)) return true;
    }
    // A counted thing ("sons", "volunteers"): a plural noun, so a word in -s
    // that is not a verb or a word that only looks plural.
    if (f.size() >= 4 && f.back() == 's' && !f.ends_with("ss") && !f.ends_with("us") && !f.ends_with("is") &&
        !f.ends_with("'s") && !kVerbsInS.count(f) && !bookAt(w, i))
        return true;
    if (ambiguousBook && !announced && kAuxiliaries.count(f)) return true;
    return false;
}

bool announcedBefore(const Words& w, std::size_t bookBegin) {
    const std::size_t from = bookBegin > 8 ? bookBegin - 8 : 0;
    for (std::size_t i = from; i < bookBegin; ++i)
        if (kCueWords.count(w[i])) return true;
    return false;
}

// ---------------------------------------------------------------- readings

enum class Mark { None, Chapter, Verse, Through, And };

struct Group {
    Mark mark = Mark::None;
    std::size_t begin = 0, end = 0; // number words
};

struct Candidate {
    std::int64_t chapter = 0, verse = 0, end = 0; // 0: not said
    bool chapterList = false;                     // "one through three" with no verse: chapters
};

Mark markOf(std::string_view w) {
    if (w == "chapter" || w == "chapters") return Mark::Chapter;
    if (w == "verse" || w == "verses" || w == ":") return Mark::Verse;
    if (w == "and") return Mark::And;
    return Mark::Through;
}

// The run of numbers and joiners from w[i]: groups of number words, each with
// the joiner before it. Ends at the first other word (returned in `next`).
std::vector<Group> numberRun(const Words& w, std::size_t i, std::size_t& next) {
    std::vector<Group> groups;
    Mark pending = Mark::None;
    while (i < w.size()) {
        if (isNumberWord(w[i]) || (w[i] == "a" && at(w, i + 1, "hundred"))) {
            Group g{pending, i, i};
            while (i < w.size() &&
                   (isNumberWord(w[i]) || (w[i] == "a" && at(w, i + 1, "hundred")) ||
                    (w[i] == "and" && i > 0 && w[i - 1] == "hundred" && i + 1 < w.size() && wordValue(w[i + 1]))))
                ++i;
            g.end = i;
            groups.push_back(g);
            pending = Mark::None;
        } else if (isJoiner(w[i]) && (i + 1 < w.size() && (isNumberWord(w[i + 1]) || isJoiner(w[i + 1]) ||
                                                           (w[i + 1] == "a" && at(w, i + 2, "hundred"))))) {
            const Mark m = markOf(w[i]);
            // "verse" after "chapter three" beats an "and" before it.
            if (pending == Mark::None || m == Mark::Verse || m == Mark::Chapter) pending = m;
            ++i;
        } else {
            break;
        }
    }
    next = i;
    return groups;
}

// Chapter, verse and range end from one reading of the numbers.
std::optional<Candidate> interpret(const std::vector<std::pair<Mark, std::int64_t>>& nums, bool singleChapter,
                                   bool numberIsVerse) {
    Candidate c;
    std::size_t k = 0;
    if (nums.empty()) return std::nullopt;
    if (singleChapter && (numberIsVerse || nums[0].first == Mark::Verse)) {
        c.chapter = 1;
        // "jude two verse three": the number before "verse" was no chapter
        // of a one-chapter book.
        if (numberIsVerse && nums.size() >= 2 && nums[1].first == Mark::Verse) ++k;
    } else {
        if (nums[0].first == Mark::Verse || nums[0].first == Mark::Through || nums[0].first == Mark::And)
            return std::nullopt;
        c.chapter = nums[k++].second;
    }
    if (k < nums.size()) {
        const Mark m = nums[k].first;
        if (m == Mark::Through || m == Mark::And) {
            c.chapterList = true; // chapters: the first is shown
            return c;
        }
        if (m == Mark::Chapter) return c;
        c.verse = nums[k++].second;
    }
    if (k < nums.size()) {
        const auto [m, n] = nums[k];
        // "verse" again, or "chapter": not the end of a range.
        if (m == Mark::Chapter || m == Mark::Verse) return c;
        if (m != Mark::And || n == c.verse + 1) c.end = n;
        ++k;
    }
    while (c.end && k < nums.size() && nums[k].first == Mark::And && nums[k].second == c.end + 1)
        c.end = nums[k++].second;
    return c;
}

struct Found {
    HeardReference reading;
    int rank = 0; // 0 whole, 1 range end dropped, 2 chapters said as a list
    // The words that said the chapter as an ordinal ("seventh" in "the
    // seventh chapter of acts"), when it was said so.
    std::string ordinalChapter;
};

std::string formatRef(const std::string& book, const Candidate& c, bool& endDropped) {
    std::string out = book + " " + std::to_string(c.chapter);
    endDropped = false;
    if (!c.verse) return out;
    out += ":" + std::to_string(c.verse);
    if (c.end && c.end != c.verse) {
        if (c.end > c.verse && c.end <= versesInChapter(book, c.chapter)) out += "-" + std::to_string(c.end);
        else endDropped = true;
    }
    return out;
}

bool exists(const std::string& book, const Candidate& c) {
    const int verses = versesInChapter(book, c.chapter);
    if (verses == 0) return false;
    return c.verse == 0 || (c.verse >= 1 && c.verse <= verses);
}

// Every reading of the numbers w[from, ...) after `book`, in order of
// preference; the best that exists.
std::optional<Found> readNumbers(const Words& w, const BookAt& book, std::size_t from, std::int64_t presetChapter,
                                 bool announced) {
    std::size_t next = from;
    const std::vector<Group> groups = numberRun(w, from, next);
    if (groups.empty() && !presetChapter) return std::nullopt;
    bool marked = presetChapter != 0;
    for (const auto& g : groups)
        if (g.mark == Mark::Chapter || g.mark == Mark::Verse) marked = true;
    if (!groups.empty() && groups.front().mark == Mark::None && from < w.size() &&
        (w[from] == "chapter" || w[from] == "chapters"))
        marked = true;
    announced = announced || marked || book.announced;
    if (followerSaysNot(w, next, book.ambiguous, announced)) return std::nullopt;
    const bool singleChapter = versesInChapter(book.name, 2) == 0;

    // Readings of each group, combined in order.
    std::vector<std::vector<std::vector<std::int64_t>>> perGroup;
    for (const auto& g : groups) {
        std::vector<std::int64_t> nums;
        std::vector<std::vector<std::int64_t>> out;
        numberReadings(w, g.begin, g.end, nums, out);
        out.erase(std::remove_if(out.begin(), out.end(), [](const auto& r) { return r.empty(); }), out.end());
        if (out.empty()) return std::nullopt;
        perGroup.push_back(std::move(out));
    }
    std::vector<std::size_t> pick(perGroup.size(), 0);
    std::optional<Found> best;
    for (int guard = 0; guard < 200; ++guard) {
        std::vector<std::pair<Mark, std::int64_t>> nums;
        if (presetChapter) nums.push_back({Mark::Chapter, presetChapter});
        for (std::size_t g = 0; g < groups.size(); ++g) {
            const auto& r = perGroup[g][pick[g]];
            for (std::size_t k = 0; k < r.size(); ++k)
                nums.push_back(
                    {k == 0 ? (presetChapter && g == 0 && groups[g].mark == Mark::None ? Mark::Verse : groups[g].mark)
                            : Mark::None,
                     r[k]});
        }
        if (!nums.empty() && nums[0].first == Mark::Chapter) nums[0].first = Mark::None;
        for (bool asVerse : {false, true}) {
            // A single-chapter book's number may be its verse ("jude
            // three"), unless it is the chapter said as one.
            if (asVerse && (!singleChapter || nums.front().second == 1)) break;
            const auto c = interpret(nums, singleChapter, asVerse);
            if (!c || !exists(book.name, *c)) continue;
            Found f;
            f.reading.ref = formatRef(book.name, *c, f.reading.endDropped);
            f.reading.ambiguousBook = book.ambiguous;
            f.rank = c->chapterList ? 2 : f.reading.endDropped ? 1 : 0;
            const bool chapterOnly = c->verse == 0;
            if (chapterOnly && !announced && book.ambiguous) continue; // "luke three"
            f.reading.context = announced     ? HeardReference::Context::Announced
                                : chapterOnly ? HeardReference::Context::Loose
                                : book.ambiguous && !singleChapter && nums.size() < 2 ? HeardReference::Context::Loose
                                                                                      : HeardReference::Context::Plain;
            if (!best || f.rank < best->rank) best = f;
            if (best->rank == 0) return best;
        }
        // Next combination.
        std::size_t g = 0;
        while (g < pick.size() && ++pick[g] == perGroup[g].size()) pick[g++] = 0;
        if (g == pick.size()) break;
    }
    return best;
}

// "the third chapter of john (verse sixteen | the sixteenth verse)" and
// "chapter three of john ...": the chapter comes before the book.
std::optional<Found> chapterFirst(const Words& w, std::size_t i) {
    std::int64_t chapter = 0;
    std::size_t j = i;
    std::string ordinal;
    if (const auto o = ordinalAt(w, j); o && at(w, j + o->second, "chapter")) {
        chapter = o->first;
        for (std::size_t k = j; k < j + o->second; ++k) ordinal += (ordinal.empty() ? "" : " ") + w[k];
        j += o->second + 1;
    } else if (at(w, j, "chapter")) {
        std::size_t k = j + 1;
        while (k < w.size() && isNumberWord(w[k])) ++k;
        std::vector<std::int64_t> nums;
        std::vector<std::vector<std::int64_t>> out;
        numberReadings(w, j + 1, k, nums, out);
        if (out.empty() || out.front().size() != 1) return std::nullopt;
        chapter = out.front().front();
        j = k;
    } else {
        return std::nullopt;
    }
    if (!at(w, j, "of")) return std::nullopt;
    ++j;
    if (at(w, j, "the") && !bookAt(w, j)) ++j;
    const auto book = bookAt(w, j);
    if (!book) return std::nullopt;
    std::size_t k = book->end;
    // "the sixteenth verse" / "verse sixteen" / nothing.
    if (at(w, k, "the") || at(w, k, "and") || at(w, k, "in")) {
        std::size_t m = k;
        while (at(w, m, "and") || at(w, m, "in") || at(w, m, "the")) ++m;
        if (const auto o = ordinalAt(w, m); o && at(w, m + o->second, "verse")) {
            Candidate c{chapter, o->first, 0, false};
            if (!exists(book->name, c)) return std::nullopt;
            Found f;
            f.reading.ref = formatRef(book->name, c, f.reading.endDropped);
            f.reading.context = HeardReference::Context::Announced;
            f.ordinalChapter = ordinal;
            return f;
        }
    }
    auto f = readNumbers(w, *book, k, chapter, true);
    if (f) f->ordinalChapter = ordinal;
    return f;
}

std::size_t numberWordsIn(std::string_view text) {
    const Words w = tokenize(text);
    return static_cast<std::size_t>(
        std::count_if(w.begin(), w.end(), [](const std::string& t) { return isNumberWord(t); }));
}

std::optional<Found> readOne(std::string_view text) {
    const Words w = tokenize(text);
    std::optional<Found> best;
    for (std::size_t i = 0; i < w.size(); ++i) {
        std::optional<Found> f;
        if (w[i] == "chapter" || ordinalAt(w, i)) f = chapterFirst(w, i);
        if (!f) {
            auto book = bookAt(w, i);
            if (!book) continue;
            // A person or a thing, not the book: "the mark", "pastor james".
            if (book->noun && i > 0 && kBeforeName.count(w[i - 1]) && !(i > 1 && w[i - 2] == "book")) {
                i = book->end - 1;
                continue;
            }
            std::size_t from = book->end;
            if (at(w, from, "'s") || at(w, from, "s")) ++from;
            f = readNumbers(w, *book, from, 0, announcedBefore(w, i));
            i = book->end - 1; // the longer name wins: "second john", never the "john" in it
            if (!f) continue;
        }
        if (!best || f->rank < best->rank) best = f;
        if (best->rank == 0) break;
    }
    return best;
}

} // namespace

std::optional<HeardReference> readHeardReference(std::string_view text) {
    auto f = readOne(text);
    if (!f) return std::nullopt;
    return f->reading;
}

std::optional<HeardReference> readHeardReference(std::string_view best, const std::vector<std::string>& alternatives) {
    auto first = readOne(best);
    if (first && first->rank == 0) {
        // Another reading with as many numbers that names another verse
        // ("luke ten ten" beside "luke two ten"); one that lost a word
        // ("romans eight twenty" beside "... twenty eight") is no dispute.
        const auto numbers = numberWordsIn(best);
        for (const auto& a : alternatives)
            if (auto f = readOne(a);
                f && f->rank == 0 && f->reading.ref != first->reading.ref && numberWordsIn(a) == numbers) {
                first->reading.disputed = true;
                break;
            }
        // A chapter said as one ordinal word ("the seventh chapter of acts")
        // rests on that word alone: when none of the other readings heard it,
        // the chapter is in doubt ("the second chapter" was heard "seventh"
        // beside "wasn't chapter of acts ...").
        if (!first->ordinalChapter.empty() && !alternatives.empty() &&
            std::none_of(alternatives.begin(), alternatives.end(), [&](const std::string& a) {
                const std::string padded = " " + a + " ";
                return padded.find(" " + first->ordinalChapter + " ") != std::string::npos;
            }))
            first->reading.disputed = true;
        return first->reading;
    }
    for (const auto& a : alternatives) {
        auto f = readOne(a);
        if (f) f->reading.fromAlternative = true;
        if (f && f->rank == 0) return f->reading;
        if (f && (!first || f->rank < first->rank)) first = f;
    }
    if (!first) return std::nullopt;
    return first->reading;
}

bool showsByItself(const HeardReference& reading, double confidence) {
    // A book that is also a name or a word ("numbers", "mark") needs the
    // reading announced: "numbers eleven one" was Hebrews 11:1 misheard by
    // both decoders alike.
    const bool announcedEnough = reading.context == HeardReference::Context::Announced ||
                                 (reading.context == HeardReference::Context::Plain && !reading.ambiguousBook);
    return confidence >= kConfidentAt && announcedEnough && !reading.endDropped && !reading.fromAlternative &&
           !reading.disputed;
}

} // namespace studio
