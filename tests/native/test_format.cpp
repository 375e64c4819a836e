/*
 * Tests for the text-formatting and checked-arithmetic helpers. Each test compares exact outputs,
 * either from a table of cases or from direct expectations. Floats are checked in positional,
 * exponent and fixed forms, including signed zero, NaN, infinities and the smallest subnormal.
 * Quoting is checked for escapes of control, invisible, unassigned and invalid UTF-8 input.
 * Checked multiply and add must come back empty on size_t overflow, and the double-to-u64
 * conversion must clamp to 0 and UINT64_MAX.
 */
#include "core/support/checked.hpp"
#include "core/support/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace orvik {
namespace {

// Positional output never uses an exponent: 1e21 prints all 22 digits and 5e-324 prints 323 zeros
// before the 5, while 0.1 + 0.2 needs 17 significant digits to show it differs from 0.3.
TEST(Format, ShortestPositionalFloat) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        std::string text;
    } cases[] = {
        {1.0, "1"},           {-2.5, "-2.5"},         {0.1, "0.1"},          {1e-7, "0.0000001"},
        {1e21, "1000000000000000000000"},             {0.1 + 0.2, "0.30000000000000004"},
        {-0.0, "-0"},         {std::nan(""), "NaN"},  {inf, "inf"},          {-inf, "-inf"},
        {5e-324, "0." + std::string(323, '0') + "5"},
    };
    // Streaming the value names the failing case in the test log.
    for (const Case& c : cases) EXPECT_EQ(fmt_float(c.value), c.text) << c.value;
}

TEST(Format, ExponentAndFixedForms) {
    EXPECT_EQ(fmt_exp(1.23456e-9, 3), "1.235e-9");
    EXPECT_EQ(fmt_exp(0.5, 3), "5.000e-1");
    EXPECT_EQ(fmt_exp(0.0, 3), "0.000e0");
    // 12345 is 1.2345e4, which rounds to 1.23 at two decimals; the exponent has no plus sign and
    // no padding.
    EXPECT_EQ(fmt_exp(12345.0, 2), "1.23e4");
    EXPECT_EQ(fmt_exp(-1.5e300, 2), "-1.50e300");
    EXPECT_EQ(fmt_exp(std::nan(""), 3), "NaN");
    EXPECT_EQ(fmt_fixed(0.125, 2), "0.12");  // the exact binary value ties, to even
    // 2/3 is 0.66666…, so the fifth digit rounds the fourth up to 7.
    EXPECT_EQ(fmt_fixed(2.0 / 3.0, 4), "0.6667");
    EXPECT_EQ(fmt_fixed(-1.0, 0), "-1");
}

TEST(Format, QuotedTextsAndFill) {
    EXPECT_EQ(quote_text("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\u{1}\"");
    EXPECT_EQ(quote_list({"EARTH", "MOON"}), "[\"EARTH\", \"MOON\"]");
    EXPECT_EQ(quote_list({}), "[]");
    EXPECT_EQ(fill("t={} of {}", {"1.5", "x"}), "t=1.5 of x");
}

TEST(Format, BracketedIntegerLists) {
    const std::vector<std::int64_t> key = {0, 1, 0, 2, 0, 0};
    EXPECT_EQ(fmt_int_list(key), "[0, 1, 0, 2, 0, 0]");
    EXPECT_EQ(fmt_int_list({}), "[]");
    const std::vector<std::int64_t> extremes = {std::numeric_limits<std::int64_t>::min(), -1,
                                                std::numeric_limits<std::int64_t>::max()};
    EXPECT_EQ(fmt_int_list(extremes), "[-9223372036854775808, -1, 9223372036854775807]");
}

TEST(Format, QuotedTextsEscapeEveryInvisibleCharacter) {
    struct Case {
        const char* what;
        std::string text, quoted;
    } cases[] = {
        {"C0 control", "a\x1b[2Jb", "\"a\\u{1b}[2Jb\""},
        {"delete", "\x7f", "\"\\u{7f}\""},
        {"C1 next line", "\u0085", "\"\\u{85}\""},
        {"no-break space", "\u00a0", "\"\\u{a0}\""},
        {"soft hyphen", "\u00ad", "\"\\u{ad}\""},
        {"zero-width space", "x\u200by", "\"x\\u{200b}y\""},
        {"right-to-left override", "\u202eabc", "\"\\u{202e}abc\""},
        {"line separator", "\u2028", "\"\\u{2028}\""},
        {"paragraph separator", "\u2029", "\"\\u{2029}\""},
        {"byte order mark", "\ufeff", "\"\\u{feff}\""},
        {"private use", "\ue000", "\"\\u{e000}\""},
        {"unassigned", "\u0378", "\"\\u{378}\""},
        {"noncharacter", "\U0010ffff", "\"\\u{10ffff}\""},
        {"supplementary private use", "\U000f0000", "\"\\u{f0000}\""},
        {"tag character", "\U000e0001", "\"\\u{e0001}\""},
        {"printable non-ASCII stays", "月 é 𝄞 ﷺ", "\"月 é 𝄞 ﷺ\""},
        {"space stays", " ", "\" \""},
        {"NUL", std::string("a\0b", 3), "\"a\\0b\""},
        {"invalid bytes", "\xff\xc3(\xed\xa0\x80", "\"\\xff\\xc3(\\xed\\xa0\\x80\""},
        {"truncated sequence", "\xe6\x9c", "\"\\xe6\\x9c\""},
    };
    // Valid printable text, NUL and invalid bytes are each handled differently: NUL becomes \0,
    // and each undecodable byte becomes its own \xNN.
    for (const Case& c : cases) EXPECT_EQ(quote_text(c.text), c.quoted) << c.what;
}

TEST(Checked, MultiplicationOverflow) {
    EXPECT_EQ(checked_mul(3, 4), 12u);
    // 2^40 times 2^40 is 2^80, past a 64-bit size_t.
    EXPECT_FALSE(checked_mul(std::size_t(1) << 40, std::size_t(1) << 40).has_value());
    EXPECT_FALSE(checked_add(std::numeric_limits<std::size_t>::max(), 1).has_value());
}

TEST(Checked, SaturatingCountFromDouble) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        std::uint64_t count;
    } cases[] = {
        {std::nan(""), 0}, {-1.0, 0}, {-inf, 0}, {-0.0, 0}, {0.0, 0}, {0.99, 0}, {2.5, 2},
        {9007199254740993.0, 9007199254740992ULL}, {18446744073709549568.0, 18446744073709549568ULL},
        {18446744073709551616.0, UINT64_MAX}, {1e300, UINT64_MAX}, {inf, UINT64_MAX},
    };
    // The literal 9007199254740993.0 is already 2^53 as a double, so 2^53 is expected.
    // 18446744073709549568 is the largest double below 2^64 and fits exactly, while 2^64 clamps to
    // the maximum.
    for (const Case& c : cases) EXPECT_EQ(saturating_u64(c.value), c.count) << c.value;
}

}  // namespace
}  // namespace orvik
