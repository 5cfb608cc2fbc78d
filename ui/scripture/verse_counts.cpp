/*
 * Finds a verse count by scanning a constant table for an exact book name, then indexing that
 * book's list by chapter.
 */
#include "ui/scripture/verse_counts.h"

#include <initializer_list>

namespace studio {
namespace {

struct BookShape {
    std::string_view name;
    std::initializer_list<int> verses; // per chapter, from chapter 1
};

const BookShape kShapes[] = {
#include "ui/scripture/verse_counts.inc"
};

} // namespace

int versesInChapter(std::string_view book, long long chapter) {
    for (const auto& b : kShapes) {
        if (b.name != book) continue;
        // Checked before the lookup, where chapter 1 is index 0.
        if (chapter < 1 || chapter > static_cast<long long>(b.verses.size())) return 0;
        return *(b.verses.begin() + (chapter - 1));
    }
    return 0;
}

} // namespace studio
