// The collation table. Numbers are the server's collation IDs; where a name is
// utf8_*, the server knows it as utf8mb3_* under the same number. The two *_croatian_ci
// keep the numbers 213 and 245 of the name list's order; MariaDB lists its own Croatian
// collations as 576 and 608 and gives 213 and 245 to *_croatian_mysql561_ci. A connection
// switches collation by name, so the number is never what selects it.
#include "database/collations.h"

#include <algorithm>
#include <array>

namespace metacached::database {

namespace {

// Each row gives name, number, charset and whether it is the charset's default. Rows must stay in
// rising order of number, since allCollations() hands them out as they stand; gaps such as 17 or
// 100 to 191 are simply numbers without a row. Each charset needs exactly one default: a row
// wrongly marked true would leave a connection on the charset's real default, because no SET NAMES
// would follow the login. The size is written out by hand: a row too many doesn't compile, but a
// row too few leaves an empty entry at the end, which findCollation("") would then match.
constexpr std::array<Collation, 143> collationTable{{
    {"big5_chinese_ci", 1, "big5", true},
    {"latin2_czech_cs", 2, "latin2", false},
    {"dec8_swedish_ci", 3, "dec8", true},
    {"cp850_general_ci", 4, "cp850", true},
    {"latin1_german1_ci", 5, "latin1", false},
    {"hp8_english_ci", 6, "hp8", true},
    {"koi8r_general_ci", 7, "koi8r", true},
    {"latin1_swedish_ci", 8, "latin1", true},
    {"latin2_general_ci", 9, "latin2", true},
    {"swe7_swedish_ci", 10, "swe7", true},
    {"ascii_general_ci", 11, "ascii", true},
    {"ujis_japanese_ci", 12, "ujis", true},
    {"sjis_japanese_ci", 13, "sjis", true},
    {"cp1251_bulgarian_ci", 14, "cp1251", false},
    {"latin1_danish_ci", 15, "latin1", false},
    {"hebrew_general_ci", 16, "hebrew", true},
    {"tis620_thai_ci", 18, "tis620", true},
    {"euckr_korean_ci", 19, "euckr", true},
    {"latin7_estonian_cs", 20, "latin7", false},
    {"latin2_hungarian_ci", 21, "latin2", false},
    {"koi8u_general_ci", 22, "koi8u", true},
    {"cp1251_ukrainian_ci", 23, "cp1251", false},
    {"gb2312_chinese_ci", 24, "gb2312", true},
    {"greek_general_ci", 25, "greek", true},
    {"cp1250_general_ci", 26, "cp1250", true},
    {"latin2_croatian_ci", 27, "latin2", false},
    {"gbk_chinese_ci", 28, "gbk", true},
    {"cp1257_lithuanian_ci", 29, "cp1257", false},
    {"latin5_turkish_ci", 30, "latin5", true},
    {"latin1_german2_ci", 31, "latin1", false},
    {"armscii8_general_ci", 32, "armscii8", true},
    {"utf8_general_ci", 33, "utf8mb3", true},
    {"cp1250_czech_cs", 34, "cp1250", false},
    {"cp866_general_ci", 36, "cp866", true},
    {"keybcs2_general_ci", 37, "keybcs2", true},
    {"macce_general_ci", 38, "macce", true},
    {"macroman_general_ci", 39, "macroman", true},
    {"cp852_general_ci", 40, "cp852", true},
    {"latin7_general_ci", 41, "latin7", true},
    {"latin7_general_cs", 42, "latin7", false},
    {"macce_bin", 43, "macce", false},
    {"cp1250_croatian_ci", 44, "cp1250", false},
    {"utf8mb4_general_ci", 45, "utf8mb4", true},
    {"utf8mb4_bin", 46, "utf8mb4", false},
    {"latin1_bin", 47, "latin1", false},
    {"latin1_general_ci", 48, "latin1", false},
    {"latin1_general_cs", 49, "latin1", false},
    {"cp1251_bin", 50, "cp1251", false},
    {"cp1251_general_ci", 51, "cp1251", true},
    {"cp1251_general_cs", 52, "cp1251", false},
    {"macroman_bin", 53, "macroman", false},
    {"cp1256_general_ci", 57, "cp1256", true},
    {"cp1257_bin", 58, "cp1257", false},
    {"cp1257_general_ci", 59, "cp1257", true},
    {"binary", 63, "binary", true},
    {"armscii8_bin", 64, "armscii8", false},
    {"ascii_bin", 65, "ascii", false},
    {"cp1250_bin", 66, "cp1250", false},
    {"cp1256_bin", 67, "cp1256", false},
    {"cp866_bin", 68, "cp866", false},
    {"dec8_bin", 69, "dec8", false},
    {"greek_bin", 70, "greek", false},
    {"hebrew_bin", 71, "hebrew", false},
    {"hp8_bin", 72, "hp8", false},
    {"keybcs2_bin", 73, "keybcs2", false},
    {"koi8r_bin", 74, "koi8r", false},
    {"koi8u_bin", 75, "koi8u", false},
    {"utf8_tolower_ci", 76, "utf8mb3", false},
    {"latin2_bin", 77, "latin2", false},
    {"latin5_bin", 78, "latin5", false},
    {"latin7_bin", 79, "latin7", false},
    {"cp850_bin", 80, "cp850", false},
    {"cp852_bin", 81, "cp852", false},
    {"swe7_bin", 82, "swe7", false},
    {"utf8_bin", 83, "utf8mb3", false},
    {"big5_bin", 84, "big5", false},
    {"euckr_bin", 85, "euckr", false},
    {"gb2312_bin", 86, "gb2312", false},
    {"gbk_bin", 87, "gbk", false},
    {"sjis_bin", 88, "sjis", false},
    {"tis620_bin", 89, "tis620", false},
    {"ujis_bin", 91, "ujis", false},
    {"geostd8_general_ci", 92, "geostd8", true},
    {"geostd8_bin", 93, "geostd8", false},
    {"latin1_spanish_ci", 94, "latin1", false},
    {"cp932_japanese_ci", 95, "cp932", true},
    {"cp932_bin", 96, "cp932", false},
    {"eucjpms_japanese_ci", 97, "eucjpms", true},
    {"eucjpms_bin", 98, "eucjpms", false},
    {"cp1250_polish_ci", 99, "cp1250", false},
    {"utf8_unicode_ci", 192, "utf8mb3", false},
    {"utf8_icelandic_ci", 193, "utf8mb3", false},
    {"utf8_latvian_ci", 194, "utf8mb3", false},
    {"utf8_romanian_ci", 195, "utf8mb3", false},
    {"utf8_slovenian_ci", 196, "utf8mb3", false},
    {"utf8_polish_ci", 197, "utf8mb3", false},
    {"utf8_estonian_ci", 198, "utf8mb3", false},
    {"utf8_spanish_ci", 199, "utf8mb3", false},
    {"utf8_swedish_ci", 200, "utf8mb3", false},
    {"utf8_turkish_ci", 201, "utf8mb3", false},
    {"utf8_czech_ci", 202, "utf8mb3", false},
    {"utf8_danish_ci", 203, "utf8mb3", false},
    {"utf8_lithuanian_ci", 204, "utf8mb3", false},
    {"utf8_slovak_ci", 205, "utf8mb3", false},
    {"utf8_spanish2_ci", 206, "utf8mb3", false},
    {"utf8_roman_ci", 207, "utf8mb3", false},
    {"utf8_persian_ci", 208, "utf8mb3", false},
    {"utf8_esperanto_ci", 209, "utf8mb3", false},
    {"utf8_hungarian_ci", 210, "utf8mb3", false},
    {"utf8_sinhala_ci", 211, "utf8mb3", false},
    {"utf8_german2_ci", 212, "utf8mb3", false},
    {"utf8_croatian_ci", 213, "utf8mb3", false},
    {"utf8_unicode_520_ci", 214, "utf8mb3", false},
    {"utf8_vietnamese_ci", 215, "utf8mb3", false},
    {"utf8_general_mysql500_ci", 223, "utf8mb3", false},
    {"utf8mb4_unicode_ci", 224, "utf8mb4", false},
    {"utf8mb4_icelandic_ci", 225, "utf8mb4", false},
    {"utf8mb4_latvian_ci", 226, "utf8mb4", false},
    {"utf8mb4_romanian_ci", 227, "utf8mb4", false},
    {"utf8mb4_slovenian_ci", 228, "utf8mb4", false},
    {"utf8mb4_polish_ci", 229, "utf8mb4", false},
    {"utf8mb4_estonian_ci", 230, "utf8mb4", false},
    {"utf8mb4_spanish_ci", 231, "utf8mb4", false},
    {"utf8mb4_swedish_ci", 232, "utf8mb4", false},
    {"utf8mb4_turkish_ci", 233, "utf8mb4", false},
    {"utf8mb4_czech_ci", 234, "utf8mb4", false},
    {"utf8mb4_danish_ci", 235, "utf8mb4", false},
    {"utf8mb4_lithuanian_ci", 236, "utf8mb4", false},
    {"utf8mb4_slovak_ci", 237, "utf8mb4", false},
    {"utf8mb4_spanish2_ci", 238, "utf8mb4", false},
    {"utf8mb4_roman_ci", 239, "utf8mb4", false},
    {"utf8mb4_persian_ci", 240, "utf8mb4", false},
    {"utf8mb4_esperanto_ci", 241, "utf8mb4", false},
    {"utf8mb4_hungarian_ci", 242, "utf8mb4", false},
    {"utf8mb4_sinhala_ci", 243, "utf8mb4", false},
    {"utf8mb4_german2_ci", 244, "utf8mb4", false},
    {"utf8mb4_croatian_ci", 245, "utf8mb4", false},
    {"utf8mb4_unicode_520_ci", 246, "utf8mb4", false},
    {"utf8mb4_vietnamese_ci", 247, "utf8mb4", false},
    {"gb18030_chinese_ci", 248, "gb18030", true},
    {"gb18030_bin", 249, "gb18030", false},
    {"gb18030_unicode_520_ci", 250, "gb18030", false},
    {"utf8mb4_0900_ai_ci", 255, "utf8mb4", false},
}};

// Kept apart from collationTable and matched by name alone, so a new collation of this kind has to
// be entered in both, spelled alike. In gbk, for example, the bytes BF 5C form one character: a
// backslash written before a quote that follows a lone BF becomes part of that character, and the
// quote is left unescaped. big5, sjis, gbk and cp932 are here with both their rows and gb18030
// with its three, while gb2312 is listed with gb2312_bin only.
constexpr std::array<std::string_view, 12> unsafeCollations{
    "big5_chinese_ci", "sjis_japanese_ci", "gbk_chinese_ci",    "big5_bin",
    "gb2312_bin",      "gbk_bin",          "sjis_bin",          "cp932_japanese_ci",
    "cp932_bin",       "gb18030_chinese_ci", "gb18030_bin",     "gb18030_unicode_520_ci",
};

}  // namespace

// Looks through the table from the front, at most 143 short comparisons, with no index to keep in
// step. Names are unique, so the first match is the only one.
std::optional<Collation> findCollation(std::string_view name) {
  for (const Collation& c : collationTable) {
    // The caller gets a copy of the row. Its name and charset are views of string literals, so
    // they stay valid for the life of the program, whatever becomes of the name passed in.
    if (c.name == name) return c;
  }
  // Also the answer for the newer spelling: "utf8mb3_general_ci" isn't found, as the table has
  // number 33 as "utf8_general_ci" and no alias is tried.
  return std::nullopt;
}

// Doesn't ask whether the name is known: one that is missing from collationTable gives false just
// like an unlisted collation. A caller who needs to tell the two apart must call findCollation()
// as well.
bool isUnsafeCollation(std::string_view name) {
  // string_view compares contents, not addresses, so the match is exact and with case, as in
  // findCollation().
  return std::find(unsafeCollations.begin(), unsafeCollations.end(), name) != unsafeCollations.end();
}

// A view of the table itself, not a copy; the array has static storage, so the span may be kept
// for as long as the program runs.
std::span<const Collation> allCollations() { return collationTable; }

}  // namespace metacached::database
