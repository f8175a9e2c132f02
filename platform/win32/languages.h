// The ISO 639-1 code of a Windows language identifier (LANGID), as the
// launcher chooses the box's texts by it. Plain data and one function, so
// that the unit tests hold the table to the codes without Windows.
#pragma once

#include <cstddef>

namespace platform {

namespace languages {

// ISO 639-1 codes by primary language identifier (the low 10 bits of a
// LANGID), two letters each from 0x00 on; "--" where Windows' language has
// no two-letter code.
inline constexpr char language_codes[] =
    "--arbgcazhcsdadeelenesfifrhehuisitjakonlnbplptrmroruhrsksqsvthtr"
    "uridukbesletlvlttgfavihyazeu--mksttstnvexhzuafkafohimtsegayimskk"
    "kyswtkuzttbnpaguortateknmlasmrsamnbocykmlomygl----sd--si--iuam--"
    "ksnefyps--dv--ffha--yo----balbkligkromtign--lasoii----------br--"
    "ugmiocco------rwwo----------------gdku";

// The LANGIDs whose language is not their primary language's: Serbian and
// Bosnian share 0x1A with Croatian, Nynorsk 0x14 with Bokmal, and of the
// Sami languages (0x3B) only Northern Sami has a two-letter code. Their
// codes follow, two letters each, in the same order; "--" for none.
inline constexpr unsigned short sublanguage_ids[] = {
    0x081A, 0x0C1A, 0x181A, 0x1C1A, 0x241A, 0x281A, 0x2C1A, 0x301A,  // Serbian: Latin, Cyrillic; in BA, RS, ME
    0x141A, 0x201A,                                                  // Bosnian: Latin, Cyrillic
    0x0814,                                                          // Norwegian Nynorsk
    0x103B, 0x143B, 0x183B, 0x1C3B, 0x203B, 0x243B,                  // Lule, Southern, Skolt and Inari Sami
};
inline constexpr char sublanguage_codes[] = "srsrsrsrsrsrsrsrbsbsnn------------";
static_assert(sizeof sublanguage_codes - 1 == 2 * (sizeof sublanguage_ids / sizeof sublanguage_ids[0]),
              "a code for each LANGID");

}  // namespace languages

// The code of `langid` in `code`: by the whole LANGID where its primary
// language stands for several codes, else by the primary language (its low
// 10 bits). False for a language without a two-letter code.
inline bool language_of(unsigned langid, char (&code)[2]) {
    const char* found = nullptr;
    for (std::size_t i = 0; i < sizeof languages::sublanguage_ids / sizeof languages::sublanguage_ids[0]; ++i) {
        if (languages::sublanguage_ids[i] == langid) found = languages::sublanguage_codes + 2 * i;
    }
    const unsigned primary = langid & 0x3FF;
    if (found == nullptr && primary < (sizeof languages::language_codes - 1) / 2) {
        found = languages::language_codes + 2 * primary;
    }
    if (found == nullptr || found[0] == '-') return false;
    code[0] = found[0];
    code[1] = found[1];
    return true;
}

}  // namespace platform
