#include "ui/scripture/spoken_reference.h"

#include "ui/scripture/heard_reference.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace studio {
namespace {

// ---------------------------------------------------------------- tables

struct Book {
    std::wstring_view key;
    std::string_view name;
};

// Spoken key -> canonical name. Three rows are aliases (song of songs, psalm,
// revelations). Order matters only among keys of equal length.
constexpr std::array<Book, 69> kBooks{{
    {L"first corinthians", "1 Corinthians"},
    {L"second corinthians", "2 Corinthians"},
    {L"first thessalonians", "1 Thessalonians"},
    {L"second thessalonians", "2 Thessalonians"},
    {L"first timothy", "1 Timothy"},
    {L"second timothy", "2 Timothy"},
    {L"first samuel", "1 Samuel"},
    {L"second samuel", "2 Samuel"},
    {L"first kings", "1 Kings"},
    {L"second kings", "2 Kings"},
    {L"first chronicles", "1 Chronicles"},
    {L"second chronicles", "2 Chronicles"},
    {L"first peter", "1 Peter"},
    {L"second peter", "2 Peter"},
    {L"first john", "1 John"},
    {L"second john", "2 John"},
    {L"third john", "3 John"},
    {L"song of solomon", "Song of Solomon"},
    {L"song of songs", "Song of Solomon"},
    {L"genesis", "Genesis"},
    {L"exodus", "Exodus"},
    {L"leviticus", "Leviticus"},
    {L"numbers", "Numbers"},
    {L"deuteronomy", "Deuteronomy"},
    {L"joshua", "Joshua"},
    {L"judges", "Judges"},
    {L"ruth", "Ruth"},
    {L"ezra", "Ezra"},
    {L"nehemiah", "Nehemiah"},
    {L"esther", "Esther"},
    {L"job", "Job"},
    {L"psalms", "Psalms"},
    {L"psalm", "Psalms"},
    {L"proverbs", "Proverbs"},
    {L"ecclesiastes", "Ecclesiastes"},
    {L"isaiah", "Isaiah"},
    {L"jeremiah", "Jeremiah"},
    {L"lamentations", "Lamentations"},
    {L"ezekiel", "Ezekiel"},
    {L"daniel", "Daniel"},
    {L"hosea", "Hosea"},
    {L"joel", "Joel"},
    {L"amos", "Amos"},
    {L"obadiah", "Obadiah"},
    {L"jonah", "Jonah"},
    {L"micah", "Micah"},
    {L"nahum", "Nahum"},
    {L"habakkuk", "Habakkuk"},
    {L"zephaniah", "Zephaniah"},
    {L"haggai", "Haggai"},
    {L"zechariah", "Zechariah"},
    {L"malachi", "Malachi"},
    {L"matthew", "Matthew"},
    {L"mark", "Mark"},
    {L"luke", "Luke"},
    {L"john", "John"},
    {L"acts", "Acts"},
    {L"romans", "Romans"},
    {L"galatians", "Galatians"},
    {L"ephesians", "Ephesians"},
    {L"philippians", "Philippians"},
    {L"colossians", "Colossians"},
    {L"titus", "Titus"},
    {L"philemon", "Philemon"},
    {L"hebrews", "Hebrews"},
    {L"james", "James"},
    {L"jude", "Jude"},
    {L"revelation", "Revelation"},
    {L"revelations", "Revelation"},
}};

struct NumberWord {
    std::wstring_view word;
    int value;
};

constexpr std::array<NumberWord, 30> kNumberWords{{
    {L"zero", 0},      {L"oh", 0},        {L"o", 0},          {L"one", 1},       {L"two", 2},
    {L"three", 3},     {L"four", 4},      {L"five", 5},       {L"six", 6},       {L"seven", 7},
    {L"eight", 8},     {L"nine", 9},      {L"ten", 10},       {L"eleven", 11},   {L"twelve", 12},
    {L"thirteen", 13}, {L"fourteen", 14}, {L"fifteen", 15},   {L"sixteen", 16},  {L"seventeen", 17},
    {L"eighteen", 18}, {L"nineteen", 19}, {L"twenty", 20},    {L"thirty", 30},   {L"forty", 40},
    {L"fifty", 50},    {L"sixty", 60},    {L"seventy", 70},   {L"eighty", 80},   {L"ninety", 90},
}};

struct Ordinal {
    std::wstring_view spoken;
    std::wstring_view becomes;
};

constexpr std::array<Ordinal, 12> kOrdinals{{
    {L"1", L"first"},  {L"i", L"first"},    {L"one", L"first"},   {L"first", L"first"},
    {L"2", L"second"}, {L"ii", L"second"},  {L"two", L"second"},  {L"second", L"second"},
    {L"3", L"third"},  {L"iii", L"third"},  {L"three", L"third"}, {L"third", L"third"},
}};

std::optional<int> numberWordValue(std::wstring_view w) {
    for (const auto& n : kNumberWords)
        if (n.word == w) return n.value;
    return std::nullopt;
}

// A book and its key as it is searched for: between spaces.
struct BookNeedle {
    const Book* book;
    std::wstring needle;
};

// Book keys, longest first; equal lengths keep table order. Built once.
const std::vector<BookNeedle>& booksLongestFirst() {
    static const std::vector<BookNeedle> sorted = [] {
        std::vector<BookNeedle> v;
        for (const auto& b : kBooks) v.push_back({&b, L" " + std::wstring(b.key) + L" "});
        std::stable_sort(v.begin(), v.end(), [](const BookNeedle& a, const BookNeedle& b) {
            return a.book->key.size() > b.book->key.size();
        });
        return v;
    }();
    return sorted;
}

// ---------------------------------------------------------------- text

// UTF-8 to code points; a malformed sequence becomes U+FFFD, so any byte
// string is acceptable input.
std::wstring decodeUtf8(std::string_view s) {
    std::wstring out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        int len = 0;
        char32_t cp = 0;
        if (c < 0x80) { cp = c; len = 1; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
        else { out.push_back(L'\uFFFD'); ++i; continue; }
        if (i + len > s.size()) { out.push_back(L'\uFFFD'); ++i; continue; }
        bool ok = true;
        for (int k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) { ok = false; break; }
            cp = (cp << 6) | (cc & 0x3F);
        }
        const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (!ok || overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(L'\uFFFD');
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += len;
    }
    return out;
}

// Whitespace as ECMAScript's \s knows it.
bool isSpace(wchar_t c) {
    switch (c) {
    case L' ': case L'\t': case L'\n': case L'\v': case L'\f': case L'\r':
    case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000: case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Every run of whitespace becomes one plain space. Done by hand rather than
// with "\s+": std::regex recurses once per matched character and a long run
// would exhaust the stack.
std::wstring collapseSpaces(const std::wstring& s) {
    std::wstring out;
    out.reserve(s.size());
    bool inRun = false;
    for (wchar_t c : s) {
        if (isSpace(c)) {
            if (!inRun) out.push_back(L' ');
            inRun = true;
        } else {
            out.push_back(c);
            inRun = false;
        }
    }
    return out;
}

void replaceAllPlain(std::wstring& s, std::wstring_view what, std::wstring_view with) {
    size_t pos = 0;
    while ((pos = s.find(what, pos)) != std::wstring::npos) {
        s.replace(pos, what.size(), with);
        pos += with.size();
    }
}

// A word as ECMAScript's \b sees it: a run of ASCII letters, digits and '_'.
bool isWordChar(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_';
}

// The end of the word that starts at i.
std::size_t wordEnd(const std::wstring& s, std::size_t i) {
    while (i < s.size() && isWordChar(s[i])) ++i;
    return i;
}

bool startsWordAt(const std::wstring& s, std::size_t i) {
    return i < s.size() && isWordChar(s[i]) && (i == 0 || !isWordChar(s[i - 1]));
}

template <std::size_t N>
bool isOneOf(std::wstring_view w, const std::array<std::wstring_view, N>& set) {
    return std::find(set.begin(), set.end(), w) != set.end();
}

// "open your bible to" / "open your bibles to", anywhere, to a space.
void dropOpenYourBible(std::wstring& s) {
    static constexpr std::wstring_view kHead = L"open your bible";
    std::wstring out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s.compare(i, kHead.size(), kHead) == 0) {
            std::size_t j = i + kHead.size();
            if (s.compare(j, 4, L"s to") == 0) {
                out += L' ';
                i = j + 4;
                continue;
            }
            if (s.compare(j, 3, L" to") == 0) {
                out += L' ';
                i = j + 3;
                continue;
            }
        }
        out += s[i++];
    }
    s.swap(out);
}

// Whole words that only join or label the numbers become spaces.
void dropFillerWords(std::wstring& s) {
    static constexpr std::array<std::wstring_view, 7> kFiller{L"chapter", L"chapters", L"verse", L"verses",
                                                              L"and",     L"through",  L"to"};
    std::wstring out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (startsWordAt(s, i)) {
            const std::size_t e = wordEnd(s, i);
            const std::wstring_view w(s.data() + i, e - i);
            if (isOneOf(w, kFiller)) out += L' ';
            else out.append(w);
            i = e;
            continue;
        }
        out += s[i++];
    }
    s.swap(out);
}

// "ii kings", "two kings", "2 kings" -> "second kings" for the books that
// come in numbered parts. Expects whitespace collapsed to single spaces.
std::wstring normaliseOrdinals(const std::wstring& s) {
    static constexpr std::array<std::wstring_view, 8> kNumberedBooks{
        L"john", L"peter", L"corinthians", L"thessalonians", L"timothy", L"samuel", L"kings", L"chronicles"};
    std::wstring out;
    out.reserve(s.size() + 16);
    std::size_t i = 0;
    while (i < s.size()) {
        if (startsWordAt(s, i)) {
            const std::size_t e = wordEnd(s, i);
            const std::wstring_view w(s.data() + i, e - i);
            if (e < s.size() && s[e] == L' ' && startsWordAt(s, e + 1)) {
                const std::size_t be = wordEnd(s, e + 1);
                const std::wstring_view book(s.data() + e + 1, be - e - 1);
                const auto o =
                    std::find_if(kOrdinals.begin(), kOrdinals.end(), [&](const Ordinal& x) { return x.spoken == w; });
                if (o != kOrdinals.end() && isOneOf(book, kNumberedBooks)) {
                    out += L' ';
                    out += o->becomes;
                    out += L' ';
                    out += book;
                    out += L' ';
                    i = be;
                    continue;
                }
            }
            out.append(w);
            i = e;
            continue;
        }
        out += s[i++];
    }
    return out;
}

std::wstring normalise(std::string_view text) {
    std::wstring s = decodeUtf8(text);
    for (auto& c : s)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    s = L" " + s + L" ";

    static constexpr std::wstring_view kPunctuation = L".:;,-\u2013\u2014/\\!?\u2026";
    for (auto& c : s)
        if (kPunctuation.find(c) != std::wstring_view::npos) c = L' ';

    replaceAllPlain(s, L"turn with me to", L" ");
    replaceAllPlain(s, L"please open", L" ");
    dropOpenYourBible(s);
    replaceAllPlain(s, L"in the book of", L" ");
    dropFillerWords(s);
    return collapseSpaces(normaliseOrdinals(collapseSpaces(s)));
}

// ---------------------------------------------------------------- numbers

// A decimal integer token. Longer than 18 digits is not taken as a number
// (it would not fit the sums below).
std::optional<std::int64_t> parseInt(std::wstring_view t) {
    if (!t.empty() && t.front() == L'+') t.remove_prefix(1);
    if (t.empty() || t.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (wchar_t c : t) {
        if (c < L'0' || c > L'9') return std::nullopt;
        v = v * 10 + (c - L'0');
    }
    return v;
}

std::optional<std::int64_t> parseNum(const std::vector<std::wstring_view>& words) {
    if (words.empty()) return std::nullopt;
    std::int64_t total = 0, tens = 0;
    for (auto w : words) {
        if (auto v = parseInt(w)) {
            total += tens + *v;
            tens = 0;
            continue;
        }
        auto c = numberWordValue(w);
        if (!c) return std::nullopt;
        if (*c < 20 || *c % 10 != 0) {
            total += tens + *c;
            tens = 0;
        } else {
            tens += *c;
        }
    }
    const auto result = total + tens;
    if (result > 0) return result;
    return std::nullopt;
}

std::vector<std::wstring_view> splitTokens(std::wstring_view s) {
    std::vector<std::wstring_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == L' ') ++i;
        size_t j = i;
        while (j < s.size() && s[j] != L' ') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// ---------------------------------------------------------------- readings

bool isZeroWord(std::wstring_view w) { return w == L"zero" || w == L"oh" || w == L"o"; }

// 1..9 as a word.
std::optional<int> unitWord(std::wstring_view w) {
    const auto v = numberWordValue(w);
    if (v && *v >= 1 && *v <= 9) return v;
    return std::nullopt;
}

// A number token: an integer or a number word (zero words included).
bool isNumberToken(std::wstring_view w) { return parseInt(w) || numberWordValue(w) || w == L"hundred"; }

// One way of reading spoken numbers starting at tokens[i]: the value and how
// many tokens it takes. Ordered: the plain reading first.
struct Step {
    std::int64_t value;
    size_t used;
};

// "x hundred [tens] [unit | teen]" at i, when tokens[i] is a unit word.
std::optional<Step> hundreds(const std::vector<std::wstring_view>& t, size_t i) {
    const auto u = i < t.size() ? unitWord(t[i]) : std::nullopt;
    if (!u || i + 1 >= t.size() || t[i + 1] != L"hundred") return std::nullopt;
    Step s{*u * 100, 2};
    const auto rest = i + 2 < t.size() ? numberWordValue(t[i + 2]) : std::nullopt;
    if (rest && *rest >= 20 && *rest % 10 == 0) {
        s.value += *rest;
        s.used = 3;
        if (const auto unit = i + 3 < t.size() ? unitWord(t[i + 3]) : std::nullopt) {
            s.value += *unit;
            s.used = 4;
        }
    } else if (rest && *rest >= 1) {
        s.value += *rest;
        s.used = 3;
    }
    return s;
}

// "one oh five" -> 105: a hundred said digit by digit.
std::optional<Step> ohDigits(const std::vector<std::wstring_view>& t, size_t i) {
    if (i + 2 >= t.size() || t[i] != L"one" || !isZeroWord(t[i + 1])) return std::nullopt;
    const auto d = unitWord(t[i + 2]);
    if (!d) return std::nullopt;
    return Step{100 + *d, 3};
}

// The plain reading at i: an integer, a tens word with its unit, hundreds,
// or a single word. Nothing for a token that is no number (or a lone zero).
std::optional<Step> plainStep(const std::vector<std::wstring_view>& t, size_t i) {
    if (auto v = parseInt(t[i])) return Step{*v, 1};
    if (auto h = hundreds(t, i)) return h;
    if (auto o = ohDigits(t, i)) return o;
    auto single = parseNum({t[i]});
    if (!single) return std::nullopt;
    // A tens word takes the unit word after it ("twenty one" -> 21). Only
    // a unit: "forty thirty one" is chapter 40, verse 31, never 70 and 1.
    const auto own = numberWordValue(t[i]);
    const auto next = i + 1 < t.size() ? unitWord(t[i + 1]) : std::nullopt;
    if (own && *own >= 20 && next) {
        if (auto pair = parseNum({t[i], t[i + 1]})) return Step{*pair, 2};
    }
    return Step{*single, 1};
}

constexpr size_t kMaxNumbers = 3;

// Every reading of the numbers from tokens[i] on, plain choices first; words
// that are no number are skipped.
void readings(const std::vector<std::wstring_view>& t, size_t i, std::vector<std::int64_t>& nums,
              std::vector<std::vector<std::int64_t>>& out) {
    // Skipping is a loop, not recursion: the text may be long. Recursion
    // only branches on numbers, at most three deep.
    std::vector<Step> steps;
    for (;; ++i) {
        if (nums.size() == kMaxNumbers || i >= t.size() || out.size() >= 64) {
            out.push_back(nums);
            return;
        }
        if (!isNumberToken(t[i])) continue; // words that are no number are skipped
        if (auto p = plainStep(t, i)) {
            steps.push_back(*p);
            // "one hundred fifty six" may be 150 and 6 ("verse" is gone by
            // now): the shorter readings of a hundreds number come next.
            if (auto h = hundreds(t, i); h && h->value == p->value)
                for (size_t used = h->used - 1; used >= 2; --used)
                    if (auto shorter = hundreds(std::vector<std::wstring_view>(t.begin() + i, t.begin() + i + used), 0))
                        if (shorter->used == used) steps.push_back(*shorter);
        }
        if (!steps.empty()) break; // else a lone zero word, or "hundred" alone: skipped
    }
    for (const auto& s : steps) {
        nums.push_back(s.value);
        readings(t, i + s.used, nums, out);
        nums.pop_back();
    }
}

struct Located {
    const Book* book = nullptr;
    std::vector<std::wstring_view> tokens; // after the book name
    std::wstring text;                     // owns what tokens point into
};

Located locate(std::string_view text) {
    Located l;
    l.text = normalise(text);
    size_t after = 0;
    for (const auto& [book, needle] : booksLongestFirst()) {
        const auto pos = l.text.find(needle);
        if (pos != std::wstring::npos) {
            l.book = book;
            after = pos + needle.size();
            break;
        }
    }
    if (l.book) l.tokens = splitTokens(std::wstring_view(l.text).substr(after));
    return l;
}

std::string format(const Book& book, std::int64_t chapter, std::int64_t verse, std::optional<std::int64_t> end) {
    std::string out = std::string(book.name) + " " + std::to_string(chapter) + ":" + std::to_string(verse);
    if (end && *end != verse) out += "-" + std::to_string(*end);
    return out;
}

} // namespace

std::optional<std::string> parseSpokenReference(std::string_view text) {
    const Located l = locate(text);
    if (!l.book || l.tokens.empty()) return std::nullopt;
    std::vector<std::int64_t> nums;
    std::vector<std::vector<std::int64_t>> all;
    readings(l.tokens, 0, nums, all);
    for (const auto& n : all) // the first reading with a chapter and a verse
        if (n.size() >= 2) return format(*l.book, n[0], n[1], n.size() == 3 ? std::optional(n[2]) : std::nullopt);
    return std::nullopt;
}

std::optional<std::string> parseHeardReference(std::string_view text) {
    auto h = readHeardReference(text);
    return h ? std::optional(std::move(h->ref)) : std::nullopt;
}

std::optional<std::string> parseHeardReference(std::string_view best, const std::vector<std::string>& alternatives) {
    auto h = readHeardReference(best, alternatives);
    return h ? std::optional(std::move(h->ref)) : std::nullopt;
}

} // namespace studio
