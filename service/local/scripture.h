#pragma once
// The King James text for the scripture endpoints. The verses come from
// Debian's bible-kjv package (its `bible` reader prints them) and are copied
// into SQLite once (at start-up in the service, else on first use); after
// that every lookup is a query.
#include "service/local/sqlite_db.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace halvix::service {

class ScriptureUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ParsedReference {
    int book = 0;        // 1..66
    int chapter = 0;     // 0 = none given
    int verseFrom = 0;   // 0 = whole chapter
    int verseTo = 0;     // 0 = single verse
};

struct Passage {
    std::string ref;   // canonical, e.g. "John 3:16-18"
    std::string text;
};

struct Suggestion {
    std::string ref;
    std::string preview;
};

const std::vector<std::string>& bookNames();
// Books whose names (or usual abbreviations) start with `word`.
std::vector<int> matchBooks(std::string_view word);
// "john 3:16", "1 Cor 13:4-7", "Psalm 23", "first john 1 9"...
std::optional<ParsedReference> parseReference(std::string_view text);

class Scripture {
public:
    // sourceFile: lines "<abbr><chapter>:<verse> <text>" as the `bible`
    // reader prints them; empty = run the reader.
    Scripture(Database& db, std::string sourceFile);

    // The passage, or nothing when the reference names no verse of the text.
    std::optional<Passage> lookup(std::string_view ref);
    std::vector<Suggestion> suggest(std::string_view query, std::size_t limit = 8);
    // Loads the text when it is not there yet; throws ScriptureUnavailable.
    void ensureLoaded();
    // Makes a load in progress give up between slices (the service is stopping).
    void cancelLoading() { cancelled_ = true; }

private:
    std::string readSource() const;
    std::string previewOf(std::string text) const;

    Database& db_;
    std::string sourceFile_;
    std::mutex loadMutex_;
    std::atomic<bool> loaded_{false};
    std::atomic<bool> cancelled_{false};
};

} // namespace halvix::service
