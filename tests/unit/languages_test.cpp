// The Windows backend's languages: the ISO 639-1 code that a user's UI
// LANGID gives, the code a Linux locale of the same language gives.
#include <gtest/gtest.h>

#include <string>

#include "platform/win32/languages.h"

namespace {

struct Language {
    unsigned langid;
    const char* code;  // "" for a language without a two-letter code
    const char* as;    // what the LANGID is, as Windows documents it
};

void PrintTo(const Language& c, std::ostream* os) { *os << c.as; }

class LanguageOf : public testing::TestWithParam<Language> {};

TEST_P(LanguageOf, GivesTheCodeOfTheWholeLangid) {
    const Language& c = GetParam();
    char code[2] = {'?', '?'};
    const bool found = platform::language_of(c.langid, code);
    EXPECT_EQ(found ? std::string(code, 2) : std::string(), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, LanguageOf,
    testing::Values(
        // One primary language, one code.
        Language{0x0409, "en", "en_US"}, Language{0x0809, "en", "en_GB"}, Language{0x0407, "de", "de_DE"},
        Language{0x0C0C, "fr", "fr_CA"}, Language{0x0411, "ja", "ja_JP"}, Language{0x0401, "ar", "ar_SA"},
        Language{0x0C01, "ar", "ar_EG"}, Language{0x040D, "he", "he_IL"}, Language{0x0429, "fa", "fa_IR"},
        Language{0x0804, "zh", "zh_CN"}, Language{0x0441, "sw", "sw_KE"},
        // 0x1A: Croatian, Serbian and Bosnian.
        Language{0x041A, "hr", "hr_HR"}, Language{0x101A, "hr", "hr_BA"}, Language{0x081A, "sr", "sr_Latn_CS"},
        Language{0x0C1A, "sr", "sr_Cyrl_CS"}, Language{0x181A, "sr", "sr_Latn_BA"}, Language{0x1C1A, "sr", "sr_Cyrl_BA"},
        Language{0x241A, "sr", "sr_Latn_RS"}, Language{0x281A, "sr", "sr_Cyrl_RS"}, Language{0x2C1A, "sr", "sr_Latn_ME"},
        Language{0x301A, "sr", "sr_Cyrl_ME"}, Language{0x141A, "bs", "bs_Latn_BA"}, Language{0x201A, "bs", "bs_Cyrl_BA"},
        // 0x14: Bokmal and Nynorsk.
        Language{0x0414, "nb", "nb_NO"}, Language{0x0814, "nn", "nn_NO"},
        // 0x3B: Northern Sami has a code, the others none.
        Language{0x043B, "se", "se_NO"}, Language{0x083B, "se", "se_SE"}, Language{0x0C3B, "se", "se_FI"},
        Language{0x103B, "", "smj_NO"}, Language{0x143B, "", "smj_SE"}, Language{0x183B, "", "sma_NO"},
        Language{0x1C3B, "", "sma_SE"}, Language{0x203B, "", "sms_FI"}, Language{0x243B, "", "smn_FI"},
        // No two-letter code, or past the table.
        Language{0x0000, "", "neutral"}, Language{0x042E, "", "hsb_DE"}, Language{0x048C, "", "prs_AF"},
        Language{0x007F, "", "invariant"}, Language{0x03FF, "", "primary_past_the_table"}),
    [](const testing::TestParamInfo<Language>& info) { return std::string(info.param.as); });

}  // namespace
