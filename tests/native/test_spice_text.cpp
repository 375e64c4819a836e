// Texts into and out of the toolkit, and the two error records' printed forms.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/spice/c_text.hpp"
#include "core/spice/cspice_error.hpp"
#include "core/spice/spice_ffi.hpp"

using namespace orvik;

namespace {

// The UTF-8 encoding of U+FFFD, the replacement character.
const std::string FFFD = "\xEF\xBF\xBD";

}  // namespace

// Expected outputs are Python's bytes.decode("utf-8", "replace"): one U+FFFD per maximal ill-formed subpart.
TEST(SpiceText, InvalidUtf8IsReplacedPerMaximalSubpart) {
    struct Case {
        std::string in, out;
    };
    // Worked example: E0 needs a second byte of A0..BF, so in E0 80 80 each byte is its own
    // ill-formed subpart and gets its own replacement. E1 80 is a valid start that E2 breaks, so
    // those two bytes get one replacement.
    const Case cases[] = {
        {"abc", "abc"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xFF", FFFD},
        {"a\xE2\x82", "a" + FFFD},                           // truncated at the end
        {"\xF0\x9F\x98", FFFD},                              // truncated four-byte form: one replacement
        {"\xE1\x80\xE2\x82\xAC", FFFD + "\xE2\x82\xAC"},     // broken sequence, then a valid one
        {"\xE0\x80\x80", FFFD + FFFD + FFFD},                // overlong
        {"\xC0\xAF", FFFD + FFFD},                           // overlong two-byte lead
        {"\xED\xA0\x80", FFFD + FFFD + FFFD},                // surrogate
        {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},     // past U+10FFFF
        {"\x80\x80x", FFFD + FFFD + "x"},                    // stray continuation bytes
    };
    // PrintToString shows the failing input's escaped bytes.
    for (const auto& c : cases) EXPECT_EQ(spice::utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(SpiceText, BufferEndsAtFirstNulOrAtItsEnd) {
    // The text stops at the first nul, so 'c' and 'd' after it are dropped.
    const std::array<char, 8> with_nul = {'a', 'b', '\0', 'c', 'd', '\0', '\0', '\0'};
    // Without any nul, the whole array is the text.
    const std::array<char, 3> without_nul = {'x', 'y', 'z'};
    EXPECT_EQ(spice::buffer_text(with_nul), "ab");
    EXPECT_EQ(spice::buffer_text(without_nul), "xyz");
}

TEST(SpiceText, NulInsideATextIsRefusedWithPositionAndBytes) {
    auto ok = spice::c_text("EARTH");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(std::string(ok->c_str()), "EARTH");
    // The explicit length keeps the embedded nul, which a C string would cut off.
    auto bad = spice::c_text(std::string_view("a\0b", 3));
    ASSERT_FALSE(bad.has_value());
    // The error gives the nul's offset and every byte in decimal: 'a' is 97 and 'b' is 98.
    EXPECT_EQ(bad.error(), "nul byte at position 1 in [97, 0, 98]");
}

TEST(SpiceText, ErrorRecordDebugFormEscapes) {
    // The length 25 keeps the embedded nul in the long message.
    cspice::Error e{"SPICE(BAD)", "tab\there", std::string("quote\" back\\ nul\0 nl\n cr\r", 25), "a --> b\x01"};
    EXPECT_EQ(e.debug(),
              "Error { short_message: \"SPICE(BAD)\", explanation: \"tab\\there\", "
              "long_message: \"quote\\\" back\\\\ nul\\0 nl\\n cr\\r\", traceback: \"a --> b\\u{1}\" }");
}

TEST(SpiceText, FfiErrorDisplayAndDebugForms) {
    spice_ffi::SpiceFfiError e{"SPICE(X)\n\nlong \"text\""};
    // Display keeps the message raw behind the prefix; debug escapes it inside Failed("...").
    EXPECT_EQ(e.display(), "CSPICE failure: SPICE(X)\n\nlong \"text\"");
    EXPECT_EQ(e.debug(), "Failed(\"SPICE(X)\\n\\nlong \\\"text\\\"\")");
    EXPECT_EQ(spice_ffi::SpiceFfiError{}.display(), "CSPICE failure: ");
}

TEST(SpiceText, NoKernelMessageTailIs72Bytes) {
    const std::string_view tail = "CSPICE 实例无内核加载——请经 SPICEManager.load_kernel 加载";
    // size() counts UTF-8 bytes, not characters.
    EXPECT_EQ(tail.size(), 72u);
    ASSERT_TRUE(spice_ffi::NO_KERNEL_MESSAGE.ends_with(tail));
    auto tag = spice_ffi::NO_KERNEL_MESSAGE.substr(0, spice_ffi::NO_KERNEL_MESSAGE.size() - tail.size());
    EXPECT_TRUE(tag.ends_with(' '));
    // The tag before the tail is one word: its only space is the last character.
    EXPECT_EQ(tag.find(' '), tag.size() - 1) << "the tag is one word";
}
