#pragma once
// The shape of the King James text: how many chapters each book has and how
// many verses each chapter has. Pure, constant data (generated from Debian's
// bible-kjv text by make_verse_counts.py).
#include <string_view>

namespace studio {

// Verses in `chapter` of `book` (canonical name, "1 Corinthians"); 0 when the
// book or chapter does not exist.
int versesInChapter(std::string_view book, long long chapter);

} // namespace studio
