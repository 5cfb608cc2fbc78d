/*
 * Turns typed Bible references and search words into verses kept in SQLite. Text passes through
 * lower(), ordinalToDigit() and compact() to a key that matchBooks() looks up; parseReference()
 * adds the chapter and verse numbers. lookup() and suggest() call ensureLoaded() first, which
 * fills the verses table from a file or the `bible` reader, and only then take the database lock
 * for their queries. Books travel, and are stored, as numbers 1 to 66 in the order of bookNames(),
 * so that order must not change.
 */
#include "service/local/scripture.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

extern char** environ;

namespace halvix::service {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Lower case, letters and digits only ("1 Cor." -> "1cor").
std::string compact(std::string_view s) {
    std::string out;
    for (unsigned char c : s)
        if (std::isalnum(c)) out.push_back(static_cast<char>(std::tolower(c)));
    return out;
}

// Maps compacted names to book numbers, built once on the first call. The extra list adds short
// forms that are no prefix of the name, such as "jn", and settles one that two books share: "phil"
// begins both Philippians and Philemon but is entered as 50. The map must stay sorted, because
// matchBooks() walks neighbouring keys.
const std::map<std::string, int>& aliases() {
    static const std::map<std::string, int> table = [] {
        std::map<std::string, int> t;
        const auto& names = bookNames();
        for (int i = 0; i < static_cast<int>(names.size()); ++i) t[compact(names[i])] = i + 1;
        const std::pair<const char*, int> extra[] = {
            {"ge", 1}, {"gn", 1}, {"exo", 2}, {"ex", 2}, {"lv", 3}, {"nm", 4}, {"dt", 5}, {"jos", 6},
            {"jdgs", 7}, {"jg", 7}, {"rth", 8}, {"1sm", 9}, {"1sa", 9}, {"2sm", 10}, {"2sa", 10},
            {"1ki", 11}, {"1kgs", 11}, {"2ki", 12}, {"2kgs", 12}, {"1chr", 13}, {"2chr", 14},
            {"neh", 16}, {"est", 17}, {"psalm", 19}, {"ps", 19}, {"psa", 19}, {"pss", 19}, {"prv", 20},
            {"pr", 20}, {"eccl", 21}, {"qoh", 21}, {"ssol", 22}, {"songofsongs", 22}, {"song", 22},
            {"songs", 22}, {"canticles", 22}, {"sos", 22}, {"isa", 23}, {"jer", 24}, {"lam", 25},
            {"eze", 26}, {"ezk", 26}, {"dan", 27}, {"hos", 28}, {"obad", 31}, {"jon", 32}, {"mic", 33},
            {"nah", 34}, {"hab", 35}, {"zep", 36}, {"hag", 37}, {"zec", 38}, {"mal", 39}, {"mat", 40},
            {"mt", 40}, {"matt", 40}, {"mk", 41}, {"mrk", 41}, {"lk", 42}, {"jn", 43}, {"jhn", 43},
            {"ac", 44}, {"rom", 45}, {"rm", 45}, {"1cor", 46}, {"2cor", 47}, {"gal", 48}, {"eph", 49},
            {"phi", 50}, {"phil", 50}, {"php", 50}, {"col", 51}, {"1th", 52}, {"1thess", 52},
            {"2th", 53}, {"2thess", 53}, {"1tim", 54}, {"2tim", 55}, {"tit", 56}, {"phmn", 57},
            {"phlm", 57}, {"heb", 58}, {"jas", 59}, {"jm", 59}, {"1pet", 60}, {"1pt", 60}, {"2pet", 61},
            {"2pt", 61}, {"1jn", 62}, {"2jn", 63}, {"3jn", 64}, {"rev", 66}, {"revelations", 66},
            {"apocalypse", 66}};
        for (const auto& [k, v] : extra) t[k] = v;
        return t;
    }();
    return table;
}

// "first john" -> "1 john"; "ii kings" -> "2 kings".
std::string ordinalToDigit(std::string s) {
    // Each entry ends in a space, so only a whole first word is replaced: "i john" becomes "1
    // john" while "isaiah" keeps its i. The text must already be lower case and start with the
    // ordinal.
    static const std::pair<const char*, const char*> words[] = {
        {"first ", "1 "}, {"second ", "2 "}, {"third ", "3 "}, {"1st ", "1 "}, {"2nd ", "2 "},
        {"3rd ", "3 "},   {"iii ", "3 "},    {"ii ", "2 "},     {"i ", "1 "}};
    for (const auto& [w, d] : words) {
        const std::string ws(w);
        if (s.rfind(ws, 0) == 0) return std::string(d) + s.substr(ws.size());
    }
    return s;
}

int toInt(const std::string& s) {
    if (s.empty() || s.size() > 4) return -1;
    return std::stoi(s);
}

// Leaves out what is zero or redundant: (43, 3, 16, 18) gives "John 3:16-18", (43, 3, 16, 0) gives
// "John 3:16" and (19, 23, 0, 0) gives "Psalms 23". `book` must be 1 to 66, as it indexes the
// names unchecked.
std::string canonical(int book, int chapter, int from, int to) {
    std::string ref = bookNames()[book - 1] + " " + std::to_string(chapter);
    if (from > 0) {
        ref += ":" + std::to_string(from);
        if (to > from) ref += "-" + std::to_string(to);
    }
    return ref;
}

} // namespace

const std::vector<std::string>& bookNames() {
    static const std::vector<std::string> names = {
        "Genesis", "Exodus", "Leviticus", "Numbers", "Deuteronomy", "Joshua", "Judges", "Ruth", "1 Samuel",
        "2 Samuel", "1 Kings", "2 Kings", "1 Chronicles", "2 Chronicles", "Ezra", "Nehemiah", "Esther", "Job",
        "Psalms", "Proverbs", "Ecclesiastes", "Song of Solomon", "Isaiah", "Jeremiah", "Lamentations",
        "Ezekiel", "Daniel", "Hosea", "Joel", "Amos", "Obadiah", "Jonah", "Micah", "Nahum", "Habakkuk",
        "Zephaniah", "Haggai", "Zechariah", "Malachi", "Matthew", "Mark", "Luke", "John", "Acts", "Romans",
        "1 Corinthians", "2 Corinthians", "Galatians", "Ephesians", "Philippians", "Colossians",
        "1 Thessalonians", "2 Thessalonians", "1 Timothy", "2 Timothy", "Titus", "Philemon", "Hebrews",
        "James", "1 Peter", "2 Peter", "1 John", "2 John", "3 John", "Jude", "Revelation"};
    return names;
}

std::vector<int> matchBooks(std::string_view word) {
    const std::string key = compact(ordinalToDigit(lower(word)));
    std::vector<int> out;
    // An empty key is a prefix of every alias and would return all 66 books.
    if (key.empty()) return out;
    const auto& t = aliases();
    if (auto it = t.find(key); it != t.end()) {
        out.push_back(it->second);
        return out;
    }
    // Keys with the same prefix lie side by side, starting at lower_bound(). "ma" is no alias
    // itself and gathers 39, 40 and 41; "mat", "matt" and "matthew" all name book 40, hence the
    // check for duplicates.
    for (auto it = t.lower_bound(key); it != t.end() && it->first.rfind(key, 0) == 0; ++it)
        if (std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<ParsedReference> parseReference(std::string_view text) {
    if (text.size() > 120) return std::nullopt;
    std::string s = ordinalToDigit(lower(text));
    static const std::regex re(
        R"(^\s*([1-3]?\s*[a-z][a-z .]*?)\.?\s*(?:(\d{1,3})(?:\s*[:. ]\s*(\d{1,3})(?:\s*[-\u2013]\s*(\d{1,3}))?)?)?\s*$)");
    std::smatch m;
    if (!std::regex_match(s, m, re)) return std::nullopt;
    const auto books = matchBooks(m[1].str());
    if (books.size() != 1) return std::nullopt;
    ParsedReference r;
    r.book = books.front();
    // For "first john 1 9" the groups are "1 john", "1" and "9", giving book 62, chapter 1, verse
    // 9 and verseTo 0. A bare book name parses too, with chapter 0, which lookup() refuses and
    // suggest() accepts.
    r.chapter = m[2].matched ? toInt(m[2].str()) : 0;
    r.verseFrom = m[3].matched ? toInt(m[3].str()) : 0;
    r.verseTo = m[4].matched ? toInt(m[4].str()) : 0;
    if (r.chapter < 0 || r.verseFrom < 0 || r.verseTo < 0) return std::nullopt;
    if (r.verseTo && r.verseTo < r.verseFrom) return std::nullopt;
    return r;
}

Scripture::Scripture(Database& db, std::string sourceFile) : db_(db), sourceFile_(std::move(sourceFile)) {}

std::string Scripture::readSource() const {
    if (!sourceFile_.empty()) {
        std::ifstream in(sourceFile_, std::ios::binary);
        if (!in) throw ScriptureUnavailable("Scripture text file cannot be read: " + sourceFile_);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Fixed arguments, no shell: the reader prints every verse, one a line.
    int fds[2];
    if (pipe(fds) != 0) throw ScriptureUnavailable("Scripture text unavailable (pipe failed)");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", 0, 0);
    char arg0[] = "bible", arg1[] = "-f", arg2[] = "-l100000", arg3[] = "Gen1:1-Rev22:21";
    char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "bible", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end before reading: read() reports end of file only when
    // every copy is closed, and the loop below would otherwise never finish.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw ScriptureUnavailable("Scripture text is not installed (Debian package bible-kjv)");
    }
    std::string out;
    char buf[65536];
    // The pipe is drained before waitpid(): a child that prints more than the pipe holds blocks
    // until someone reads, so waiting first would hang both sides. EINTR only means that a signal
    // interrupted the read, which is then retried.
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

void Scripture::ensureLoaded() {
    // Fast path once the text is there: the atomic flag is read without the mutex. The second
    // check, under loadMutex_, serves callers that waited while another one loaded.
    if (loaded_) return;
    // One loader at a time; requests that need verses wait here, while
    // everything else keeps the database: it is taken only per slice below.
    std::lock_guard loading(loadMutex_);
    if (loaded_) return;
    {
        auto lock = db_.lock();
        auto count = db_.prepare("SELECT COUNT(*) FROM verses");
        // Rows of an earlier run are reused only if that load had finished. With 31,102 verses in
        // slices of 2000, a load stopped before its last slice leaves at most 30,000 rows, which
        // is not above the limit.
        if (count.step() && count.integer(0) > 30000) {
            loaded_ = true;
            return;
        }
    }
    struct Row {
        int book, chapter, verse;
        std::string text;
    };
    std::vector<Row> rows;
    {
        const std::string source = readSource();
        static const std::regex line(R"(^([1-3]?[A-Za-z]+)(\d+):(\d+) (.*)$)");
        std::istringstream in(source);
        std::string l, lastAbbr;
        int book = 0;
        std::smatch m;
        while (std::getline(in, l)) {
            if (!l.empty() && l.back() == '\r') l.pop_back();
            if (!std::regex_match(l, m, line)) continue;
            // Books are numbered by counting changes of abbreviation, not by looking names up, so
            // the source must list them in the order of bookNames(), each in one run. A book that
            // came back later would count as a new one.
            if (m[1].str() != lastAbbr) {
                lastAbbr = m[1].str();
                ++book;
            }
            if (book > 66) break;
            rows.push_back({book, std::stoi(m[2].str()), std::stoi(m[3].str()), m[4].str()});
        }
        if (book != 66 || rows.size() < 30000) throw ScriptureUnavailable("Scripture text is incomplete");
    }
    // Written in slices, each its own transaction under the lock; a crash
    // part-way leaves fewer rows than a Bible has, and the next start
    // loads again.
    constexpr std::size_t kSlice = 2000;
    for (std::size_t from = 0; from < rows.size(); from += kSlice) {
        // Tested before the lock and BEGIN, so giving up leaves only whole slices behind. The flag
        // is not cleared in this class, so a later load that gets this far stops here too.
        if (cancelled_) throw ScriptureUnavailable("Scripture loading was stopped");
        auto lock = db_.lock();
        db_.exec("BEGIN");
        try {
            // Leftovers of an unfinished load go in the same transaction that brings the first new
            // slice, so old and new verses do not mix.
            if (from == 0) db_.exec("DELETE FROM verses");
            auto insert = db_.prepare("INSERT INTO verses(book, chapter, verse, text) VALUES(?1, ?2, ?3, ?4)");
            for (std::size_t i = from; i < std::min(rows.size(), from + kSlice); ++i) {
                insert.bind(1, rows[i].book).bind(2, rows[i].chapter).bind(3, rows[i].verse).bind(4, rows[i].text);
                insert.run();
                insert.reset();
            }
            db_.exec("COMMIT");
        } catch (...) {
            db_.exec("ROLLBACK");
            throw;
        }
    }
    // Set only after the last commit, so lookup() and suggest() do not query a half-filled table;
    // after an exception it stays false and the next caller tries again.
    loaded_ = true;
}

// Cuts at the last space at or before byte 110; when that space lies before byte 40, or there is
// none, it cuts at 110 itself. text[cut] is the first byte dropped. The ellipsis adds three bytes,
// so a preview has at most 113.
std::string Scripture::previewOf(std::string text) const {
    constexpr std::size_t kMax = 110;
    if (text.size() <= kMax) return text;
    std::size_t cut = text.rfind(' ', kMax);
    if (cut == std::string::npos || cut < 40) cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut; // stay on a UTF-8 boundary
    return text.substr(0, cut) + "\xE2\x80\xA6";
}

std::optional<Passage> Scripture::lookup(std::string_view refText) {
    const auto parsed = parseReference(refText);
    if (!parsed || parsed->chapter == 0) return std::nullopt;
    ensureLoaded();
    auto lock = db_.lock();
    const int from = parsed->verseFrom ? parsed->verseFrom : 1;
    const int to = parsed->verseFrom ? (parsed->verseTo ? parsed->verseTo : parsed->verseFrom) : 999;
    auto q = db_.prepare("SELECT verse, text FROM verses WHERE book = ?1 AND chapter = ?2 AND verse BETWEEN ?3 AND ?4 "
                         "ORDER BY verse");
    q.bind(1, parsed->book).bind(2, parsed->chapter).bind(3, from).bind(4, to);
    Passage p;
    int first = 0, last = 0;
    while (q.step()) {
        if (!first) first = static_cast<int>(q.integer(0));
        last = static_cast<int>(q.integer(0));
        if (!p.text.empty()) p.text += " ";
        p.text += q.text(1);
    }
    if (!first) return std::nullopt;
    // The reference is built from the verses found, not those asked for: John 3 ends at verse 36,
    // so "John 3:35-40" comes back as "John 3:35-36".
    p.ref = parsed->verseFrom ? canonical(parsed->book, parsed->chapter, first, last)
                              : canonical(parsed->book, parsed->chapter, 0, 0);
    return p;
}

std::vector<Suggestion> Scripture::suggest(std::string_view queryText, std::size_t limit) {
    std::vector<Suggestion> out;
    std::string query(queryText.substr(0, std::min<std::size_t>(queryText.size(), 200)));
    if (compact(query).empty()) return out;
    ensureLoaded();
    auto lock = db_.lock();

    // Appends verses from the given place onward until `limit` is reached, running into later
    // chapters of the same book but not into the next book: "Psalm 117", which has two verses,
    // continues with 118:1.
    auto addVerses = [&](int book, int chapter, int fromVerse) {
        auto q = db_.prepare("SELECT chapter, verse, text FROM verses WHERE book = ?1 AND "
                             "(chapter > ?2 OR (chapter = ?2 AND verse >= ?3)) ORDER BY chapter, verse LIMIT ?4");
        q.bind(1, book).bind(2, chapter).bind(3, fromVerse).bind(4, static_cast<std::int64_t>(limit - out.size()));
        while (q.step() && out.size() < limit) {
            const int c = static_cast<int>(q.integer(0));
            const int v = static_cast<int>(q.integer(1));
            out.push_back({canonical(book, c, v, 0), previewOf(q.text(2))});
        }
    };

    // A parsed reference ends the search even when it finds no verse. Text such as "mark"
    // therefore lists Mark 1:1 onward and is not searched for as a word.
    if (auto ref = parseReference(query)) {
        addVerses(ref->book, std::max(1, ref->chapter), std::max(1, ref->verseFrom));
        return out;
    }
    // A book name being typed: the first verse of every book it may be.
    {
        static const std::regex bookOnly(R"(^\s*([1-3]?\s*[A-Za-z][A-Za-z .]*?)\s*$)");
        std::smatch m;
        if (std::regex_match(query, m, bookOnly)) {
            for (int book : matchBooks(m[1].str())) {
                if (out.size() >= limit) break;
                const std::size_t before = out.size();
                addVerses(book, 1, 1);
                // addVerses() fills all the room left, so the list is cut back to one new entry
                // per book; "ma" then shows the first verses of Malachi, Matthew and Mark.
                out.resize(std::min(out.size(), before + 1));
            }
            if (!out.empty()) return out;
        }
    }
    // Words of the verse text, all of them, in canonical order.
    std::vector<std::string> words;
    {
        std::string word;
        for (char c : query + " ") {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') word.push_back(c);
            else if (!word.empty()) {
                if (word.size() >= 2 && words.size() < 6) words.push_back(word);
                word.clear();
            }
        }
    }
    if (words.empty()) return out;
    std::string sql = "SELECT book, chapter, verse, text FROM verses WHERE 1";
    // Adds one numbered placeholder per word, ?1 for the first and ?2 for the second; the words
    // are bound below and do not become part of the SQL. LIKE matches inside words, so "love" also
    // finds "loved".
    for (std::size_t i = 0; i < words.size(); ++i) sql += " AND text LIKE ?" + std::to_string(i + 1) + " ESCAPE '\\'";
    sql += " ORDER BY book, chapter, verse LIMIT " + std::to_string(limit);
    auto q = db_.prepare(sql);
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string pattern = "%";
        for (char c : words[i]) {
            if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
            pattern.push_back(c);
        }
        pattern += "%";
        q.bind(static_cast<int>(i + 1), pattern);
    }
    while (q.step())
        out.push_back({canonical(static_cast<int>(q.integer(0)), static_cast<int>(q.integer(1)),
                                 static_cast<int>(q.integer(2)), 0),
                       previewOf(q.text(3))});
    return out;
}

} // namespace halvix::service
