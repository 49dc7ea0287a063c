// libFuzzer harness for the buffer format matcher.
//
// The input bytes, cut at the first NUL as an exporter's C string would be,
// are matched against the double element. Besides the sanitizers' own checks
// (memory errors, undefined behaviour, libFuzzer's time and memory limits),
// the harness aborts when an outcome breaks what callers rely on:
//   - the same format gives the same outcome twice (no hidden state);
//   - a refusal carries one of the matcher's known messages, in ASCII only
//     (the Python face turns it into a ValueError text), a NUL only where a
//     shape entry is cut by the end of the text, and short whatever the
//     length of the format;
//   - an accepted format names a double ('d') or a native long double ('g'),
//     the only 8-byte real types.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "element_descriptor.h"
#include "format_matcher.h"

namespace {

const char *const known_message_prefixes[] = {
    "Buffer dtype mismatch, expected ",
    "Buffer dtype mismatch; next field is at offset ",
    "Big-endian buffer not supported on little-endian compiler",
    "Does not understand character buffer dtype format string ('",
    "Unexpected format string character: '",
    "Buffer acquisition: Expected '{' after 'T'",
    "Cannot handle repeated arrays in format string",
    "Expected a comma in format string, got '",
    "Expected 0 dimension(s), got ",
    "Unexpected end of format string, expected ')'",
    // Limits of the matcher itself: oversized counts, offsets, nesting, work.
    "Repeat count in buffer format string '",
    "Shape entry in buffer format string '",
    "Item described by buffer format string '",
    "Buffer format string '",
};

// The messages that show the end of the text as the character found.
const std::string messages_at_end[] = {
    std::string("Does not understand character buffer dtype format string ('") + '\0' + "')",
    std::string("Expected a comma in format string, got '") + '\0' + "'",
};

// A message quotes at most 100 bytes of the format, each shown in at most four
// characters.
constexpr size_t max_message_length = 600;

bool is_message_at_end(const std::string &message)
{
    for (const std::string &at_end : messages_at_end) {
        if (message == at_end)
            return true;
    }
    return false;
}

bool has_known_prefix(const std::string &message)
{
    for (const char *prefix : known_message_prefixes) {
        if (message.compare(0, std::strlen(prefix), prefix) == 0)
            return true;
    }
    return false;
}

[[noreturn]] void broken(const char *what, const std::string &format, const std::string &message)
{
    std::fprintf(stderr, "format matcher invariant broken: %s\n  format (%zu bytes): ", what,
                 format.size());
    for (unsigned char c : format)
        std::fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
    std::fprintf(stderr, "\n  message: %s\n", message.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // std::string keeps its own terminating NUL; the matcher stops at the first one.
    std::string format(reinterpret_cast<const char *>(data), size);
    format.resize(std::strlen(format.c_str()));

    const std::string first =
        flowkern::match_buffer_format(format.c_str(), flowkern::double_descriptor);
    const std::string second =
        flowkern::match_buffer_format(format.c_str(), flowkern::double_descriptor);
    if (first != second)
        broken("two matches of one format differ", format, first + " / " + second);

    if (first.empty()) {
        if (format.find_first_of("dg") == std::string::npos)
            broken("accepted without a double", format, first);
        return 0;
    }
    for (unsigned char c : first) {
        if (c >= 0x80 || (c == '\0' && !is_message_at_end(first)))
            broken("message is not plain ASCII", format, first);
    }
    if (first.size() > max_message_length)
        broken("message too long", format, first);
    if (!has_known_prefix(first))
        broken("unknown message", format, first);
    return 0;
}
