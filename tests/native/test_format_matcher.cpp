// Buffer format strings matched against the double element: one table of formats
// with the message each must produce ("" when the format is accepted).
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format_matcher.h"

namespace {

using flowkern::double_descriptor;
using flowkern::match_buffer_format;

struct FormatCase {
    std::string format;
    std::string message;
};

const std::string ok;

std::string expected_double_got(const std::string &found)
{
    return "Buffer dtype mismatch, expected 'double' but got " + found;
}

std::string expected_end_got(const std::string &found)
{
    return "Buffer dtype mismatch, expected end but got " + found;
}

std::string at_offset(const std::string &offset)
{
    return "Buffer dtype mismatch; next field is at offset " + offset + " but 0 expected";
}

std::string not_understood(const std::string &shown)
{
    return "Does not understand character buffer dtype format string ('" + shown + "')";
}

std::string dimensions(int got)
{
    return "Expected 0 dimension(s), got " + std::to_string(got);
}

const std::string big_endian = "Big-endian buffer not supported on little-endian compiler";

const std::string comma_expected_at_end =
    std::string("Expected a comma in format string, got '") + '\0' + "'";

// "9999...", `count` digits long.
std::string digits(size_t count)
{
    return std::string(count, '9');
}

// A format text as a message quotes it: its first 100 characters, then "...".
std::string quoted(const std::string &format)
{
    return format.size() <= 100 ? format : format.substr(0, 100) + "...";
}

void PrintTo(const FormatCase &c, std::ostream *os)
{
    *os << "format \"" << quoted(c.format) << "\"";
}

// `depth` structures, one inside the other, around `inner`.
std::string nested(int depth, const std::string &inner)
{
    std::string format;
    for (int i = 0; i < depth; ++i)
        format += "T{";
    format += inner;
    for (int i = 0; i < depth; ++i)
        format += "}";
    return format;
}

// Each level reads its body twice before the repetition settles, at every depth.
std::string resettling(int depth)
{
    std::string format = "x3";
    for (int i = 0; i < depth; ++i)
        format = "2T{" + format + "}x3";
    return "d" + format;
}

std::vector<FormatCase> format_cases()
{
    const std::string too_deep = nested(65, "d");
    const std::string too_complex = resettling(40);
    const std::string huge_padding = "d2147483647T{2147483647T{2147483647T{2147483647x}}}";
    return {
        // One double, in every spelling of native little-endian.
        {"d", ok},
        {"@d", ok},
        {"=d", ok},
        {"<d", ok},
        {"^d", ok},
        {"1d", ok},
        {" d", ok},
        {"d:value:", ok},
        {"T{d}", ok},
        {"T{<d:a:}", ok},
        // Padding and empty shape groups around the element; a body cut short.
        {"dx", ok},
        {"dxxxxxxx", ok},
        {"d()", ok},
        {"()d", ok},
        {"T{d}x", ok},
        {"T{d", ok},
        // Native long double has 8 bytes on the target; it has no standard size.
        {"g", ok},
        {"^g", ok},
        {"=g", expected_double_got("'long double'")},
        {"<g", expected_double_got("'long double'")},
        {">d", big_endian},
        {"!d", big_endian},
        {"T{>d}", big_endian},
        // Wrong type: size and group both count ('Zf' has 8 bytes).
        {"f", expected_double_got("'float'")},
        {"q", expected_double_got("'long long'")},
        {"?", expected_double_got("'bool'")},
        {"Zd", expected_double_got("'complex double'")},
        {"Zf", expected_double_got("'complex float'")},
        {"O", expected_double_got("Python object")},
        {"8s", expected_double_got("a string")},
        // A second element, including through repeated or shared structure state
        // and a mode change that splits a run.
        {"2d", expected_end_got("'double'")},
        {"dd", expected_end_got("'double'")},
        {"T{dd}", expected_end_got("'double'")},
        {"T{d}d", expected_end_got("'double'")},
        {"2T{d}", expected_end_got("'double'")},
        {"d=d", expected_end_got("'double'")},
        {"T{<d:a:<d:b:}", expected_end_got("'double'")},
        {"df", expected_end_got("'float'")},
        {"T{d:a:f:b:}", expected_end_got("'float'")},
        // No element at all.
        {"", expected_double_got("end")},
        {"x", expected_double_got("end")},
        {"@", expected_double_got("end")},
        {"T{}", expected_double_got("end")},
        // Padding before the element: aligned in '@' mode only.
        {"xd", at_offset("8")},
        {"@xd", at_offset("8")},
        {"3xd", at_offset("8")},
        {"T{x}d", at_offset("8")},
        {"=xd", at_offset("1")},
        {"^xd", at_offset("1")},
        {"^3xd", at_offset("3")},
        // Repeated bodies: the offset of every reading counts, also when the first
        // reading differs from the later ones, and a zero count reads none.
        {"^3T{2x}d", at_offset("6")},
        {"^3T{x3}d", at_offset("7")},
        {"^2147483647T{x3}d", at_offset("6442450939")},
        {"0T{d}d", ok},
        {"d2147483647T{x}", ok},
        // Shape groups.
        {"(2)d", dimensions(1)},
        {"d(2)", dimensions(1)},
        {"( 2, 3)d", dimensions(2)},
        {"(2,", dimensions(1)},
        {"2(2)d", "Cannot handle repeated arrays in format string"},
        {"(", "Unexpected end of format string, expected ')'"},
        {"(2 3)", "Expected a comma in format string, got ' '"},
        {"(x)", not_understood("x")},
        // A group cut by the end of the text inside an entry: the end itself is
        // the character found.
        {"(2", comma_expected_at_end},
        {"(2,3", comma_expected_at_end},
        {"( ", not_understood(std::string(1, '\0'))},
        {"(2, ", not_understood(std::string(1, '\0'))},
        // Characters that are not understood.
        {"P", not_understood("P")},
        {"e", not_understood("e")},
        {"\td", not_understood("\t")},
        {"d}", not_understood("}")},
        {"d:value", not_understood(":")},
        {"\xe9", not_understood("\\xe9")},
        {"Zx", "Unexpected format string character: 'Z'"},
        {"T", "Buffer acquisition: Expected '{' after 'T'"},
        // Numbers and nesting beyond what is read.
        {"2147483647x", expected_double_got("end")},
        {"2147483648d", "Repeat count in buffer format string '2147483648d' is too large"},
        // A message quotes at most the first 100 characters of the format.
        {digits(100), "Repeat count in buffer format string '" + digits(100) + "' is too large"},
        {digits(101), "Repeat count in buffer format string '" + digits(100) + "...' is too large"},
        {digits(100000),
         "Repeat count in buffer format string '" + digits(100) + "...' is too large"},
        {"(99999999999999999999999)d",
         "Shape entry in buffer format string '(99999999999999999999999)d' is too large"},
        {nested(64, "d"), ok},
        {too_deep,
         "Buffer format string '" + quoted(too_deep) + "' nests structures more than 64 deep"},
        {huge_padding,
         "Item described by buffer format string '" + huge_padding + "' is too large"},
        {too_complex, "Buffer format string '" + quoted(too_complex) + "' is too complex to match"},
        {resettling(10), ok},
    };
}

class FormatMatcherTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatMatcherTest, GivesExpectedMessage)
{
    const FormatCase &c = GetParam();
    EXPECT_EQ(match_buffer_format(c.format.c_str(), double_descriptor), c.message);
}

INSTANTIATE_TEST_SUITE_P(DoubleElement, FormatMatcherTest, testing::ValuesIn(format_cases()));

}  // namespace
