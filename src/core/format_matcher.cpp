// Matching of a buffer's struct-syntax format string against an expected element.
//
// One pass, left to right. Consecutive items of one type and one byte-order mode
// are gathered into a pending run; the run is compared with the expected element
// when something that cannot join it follows, at the end of a structure body and
// at the end of the format. Structure bodies are read recursively but share one
// FormatMatcher state. Every function that can fail returns false (or a null
// position) after storing the message in the context; nothing allocates unless a
// message is being built.
#include "format_matcher.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace flowkern {

namespace {

// Deepest nesting of structure bodies that is read; each level is one recursion.
constexpr int max_structure_depth = 64;

// Characters that repeated structure readings may step over in total. A repeated
// body normally settles after one or two readings and the rest are accounted for
// at once (see read_structure), but bodies that keep resettling inside each other
// could otherwise cost time exponential in their depth.
constexpr uint64_t max_repeated_work = uint64_t{1} << 22;

// Offsets and the messages that print them stay within a signed 64-bit value.
constexpr uint64_t max_offset = INT64_MAX;

// Repeat counts and shape entries stay within a signed 32-bit value.
constexpr uint64_t max_count = INT32_MAX;

struct TypeInfo {
    char group;
    size_t native_size;
    size_t standard_size;  // 0: no standard size
    size_t alignment;      // in '@' mode
    const char *description;
    const char *complex_description;  // null: no complex form
};

// Native sizes are those of the 64-bit target: 4-byte long, 8-byte long double.
const TypeInfo *type_info(char c)
{
    static const TypeInfo bool_info = {'U', 1, 1, 1, "'bool'", nullptr};
    static const TypeInfo char_info = {'H', 1, 1, 1, "'char'", nullptr};
    static const TypeInfo schar_info = {'I', 1, 1, 1, "'signed char'", nullptr};
    static const TypeInfo uchar_info = {'U', 1, 1, 1, "'unsigned char'", nullptr};
    static const TypeInfo short_info = {'I', 2, 2, 2, "'short'", nullptr};
    static const TypeInfo ushort_info = {'U', 2, 2, 2, "'unsigned short'", nullptr};
    static const TypeInfo int_info = {'I', 4, 4, 4, "'int'", nullptr};
    static const TypeInfo uint_info = {'U', 4, 4, 4, "'unsigned int'", nullptr};
    static const TypeInfo long_info = {'I', 4, 4, 4, "'long'", nullptr};
    static const TypeInfo ulong_info = {'U', 4, 4, 4, "'unsigned long'", nullptr};
    static const TypeInfo llong_info = {'I', 8, 8, 8, "'long long'", nullptr};
    static const TypeInfo ullong_info = {'U', 8, 8, 8, "'unsigned long long'", nullptr};
    static const TypeInfo float_info = {'R', 4, 4, 4, "'float'", "'complex float'"};
    static const TypeInfo double_info = {'R', 8, 8, 8, "'double'", "'complex double'"};
    static const TypeInfo ldouble_info = {'R', 8, 0, 8, "'long double'", "'complex long double'"};
    static const TypeInfo object_info = {'O', 8, 8, 8, "Python object", nullptr};
    static const TypeInfo string_info = {'I', 1, 1, 1, "a string", nullptr};

    switch (c) {
    case '?': return &bool_info;
    case 'c': return &char_info;
    case 'b': return &schar_info;
    case 'B': return &uchar_info;
    case 'h': return &short_info;
    case 'H': return &ushort_info;
    case 'i': return &int_info;
    case 'I': return &uint_info;
    case 'l': return &long_info;
    case 'L': return &ulong_info;
    case 'q': return &llong_info;
    case 'Q': return &ullong_info;
    case 'f': return &float_info;
    case 'd': return &double_info;
    case 'g': return &ldouble_info;
    case 'O': return &object_info;
    case 's':
    case 'p': return &string_info;
    default: return nullptr;
    }
}

struct FormatMatcher {
    bool complete = false;     // the expected element has been matched
    uint64_t offset = 0;       // byte offset within the item reached so far
    uint64_t new_count = 1;    // repeat count for the next item
    uint64_t run_count = 0;    // elements in the pending run
    bool run_complex = false;  // the pending run is complex ('Z' prefix)
    char run_type = 0;         // type of the pending run; 0 when none is pending
    char new_mode = '@';       // byte-order and alignment mode for the next item
    char run_mode = '@';       // mode of the pending run
};

struct MatchContext {
    const char *format;
    const ElementDescriptor &expected;
    FormatMatcher state;
    uint64_t repeated_work = 0;
    std::string error;
};

// A byte of 0x80 or above is shown as an escape so that messages stay ASCII.
void append_byte(std::string &out, unsigned char c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
        return;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
    out += escaped;
}

// Longest part of the format text that a message quotes.
constexpr size_t max_quoted_format = 100;

// The format text, cut after max_quoted_format characters with "...", so that
// a message stays short whatever the exporter hands over.
void append_format(std::string &out, const char *format)
{
    size_t quoted = 0;
    for (const char *p = format; *p; ++p, ++quoted) {
        if (quoted == max_quoted_format) {
            out += "...";
            return;
        }
        append_byte(out, static_cast<unsigned char>(*p));
    }
}

bool fail(MatchContext &ctx, const char *message)
{
    ctx.error = message;
    return false;
}

bool fail_with_char(MatchContext &ctx, const char *before, char c, const char *after)
{
    ctx.error = before;
    append_byte(ctx.error, static_cast<unsigned char>(c));
    ctx.error += after;
    return false;
}

bool fail_not_understood(MatchContext &ctx, char c)
{
    return fail_with_char(ctx, "Does not understand character buffer dtype format string ('", c,
                          "')");
}

// Failures that no sensible exporter produces quote the format string.
bool fail_with_format(MatchContext &ctx, const char *before, const std::string &after)
{
    ctx.error = before;
    append_format(ctx.error, ctx.format);
    ctx.error += after;
    return false;
}

const char *pending_description(const FormatMatcher &state)
{
    if (state.run_type == 0)
        return "end";
    const TypeInfo *info = type_info(state.run_type);
    return state.run_complex ? info->complex_description : info->description;
}

bool fail_mismatch(MatchContext &ctx)
{
    ctx.error = "Buffer dtype mismatch, expected ";
    if (ctx.state.complete) {
        ctx.error += "end";
    } else {
        ctx.error += '\'';
        ctx.error += ctx.expected.name;
        ctx.error += '\'';
    }
    ctx.error += " but got ";
    ctx.error += pending_description(ctx.state);
    return false;
}

// offset += amount * times, refused when the item would exceed max_offset.
bool advance_offset(MatchContext &ctx, uint64_t amount, uint64_t times = 1)
{
    uint64_t room = max_offset - ctx.state.offset;
    if (amount != 0 && times > room / amount)
        return fail_with_format(ctx, "Item described by buffer format string '", "' is too large");
    ctx.state.offset += amount * times;
    return true;
}

// Compares the pending run with the expected element, which sits at offset 0.
bool flush_run(MatchContext &ctx)
{
    FormatMatcher &state = ctx.state;
    if (state.run_type == 0)
        return true;
    if (state.complete)
        return fail_mismatch(ctx);

    const TypeInfo *info = type_info(state.run_type);
    bool native = state.run_mode == '@' || state.run_mode == '^';
    size_t size = native ? info->native_size : info->standard_size;
    char group = info->group;
    if (state.run_complex) {
        size *= 2;
        group = 'C';
    }
    if (state.run_mode == '@') {
        uint64_t misalignment = state.offset % info->alignment;
        if (misalignment != 0 && !advance_offset(ctx, info->alignment - misalignment))
            return false;
    }
    if (size != ctx.expected.size || group != ctx.expected.group)
        return fail_mismatch(ctx);
    if (state.offset != 0) {
        char message[120];
        std::snprintf(message, sizeof message,
                      "Buffer dtype mismatch; next field is at offset %lld but %d expected",
                      static_cast<long long>(state.offset), 0);
        return fail(ctx, message);
    }
    if (!advance_offset(ctx, size))
        return false;
    // A run of count 0 wraps here and is refused like a run of two.
    state.run_count -= 1;
    state.complete = true;
    if (state.run_count != 0)
        return fail_mismatch(ctx);
    state.run_type = 0;
    state.run_complex = false;
    return true;
}

bool add_to_run(MatchContext &ctx, char type, bool is_complex)
{
    FormatMatcher &state = ctx.state;
    if (type != 's' && state.run_type == type && state.run_complex == is_complex &&
        state.run_mode == state.new_mode) {
        // Saturating: any count other than 1 is refused, so the exact value past
        // the top no longer matters.
        uint64_t room = UINT64_MAX - state.run_count;
        state.run_count += state.new_count < room ? state.new_count : room;
        state.new_count = 1;
        return true;
    }
    if (!flush_run(ctx))
        return false;
    state.run_type = type;
    state.run_count = state.new_count;
    state.run_mode = state.new_mode;
    state.run_complex = is_complex;
    state.new_count = 1;
    return true;
}

bool end_of_format(MatchContext &ctx)
{
    if (ctx.state.run_type != 0 && ctx.state.complete)
        return fail_mismatch(ctx);
    if (!flush_run(ctx))
        return false;
    if (!ctx.state.complete)
        return fail_mismatch(ctx);
    return true;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads the decimal number at *p, advancing p past it. Values above max_count are
// refused with a message naming `what`, before they can overflow.
bool read_number(MatchContext &ctx, const char *&p, uint64_t &value, const char *what)
{
    value = 0;
    for (; is_digit(*p); ++p) {
        unsigned digit = static_cast<unsigned>(*p - '0');
        if (value > (max_count - digit) / 10)
            return fail_with_format(ctx, what, "' is too large");
        value = value * 10 + digit;
    }
    return true;
}

bool is_shape_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// p is at '('. Returns the position after ')', or null on failure.
const char *read_shape_group(MatchContext &ctx, const char *p)
{
    if (ctx.state.new_count != 1) {
        fail(ctx, "Cannot handle repeated arrays in format string");
        return nullptr;
    }
    if (!flush_run(ctx))
        return nullptr;

    uint64_t entries = 0;
    ++p;
    // An entry cut by the end of the text is refused at the end itself, the
    // NUL shown as the character found: "( " and "(2, " want a digit there,
    // "(2" and "(2,3" a comma.
    while (*p != '\0' && *p != ')') {
        while (is_shape_space(*p))
            ++p;
        if (!is_digit(*p)) {
            fail_not_understood(ctx, *p);
            return nullptr;
        }
        uint64_t extent;
        if (!read_number(ctx, p, extent, "Shape entry in buffer format string '"))
            return nullptr;
        if (*p != ',' && *p != ')') {
            fail_with_char(ctx, "Expected a comma in format string, got '", *p, "'");
            return nullptr;
        }
        if (*p == ',')
            ++p;
        ++entries;
    }
    uint64_t expected_ndim = static_cast<uint64_t>(ctx.expected.array_ndim);
    if (entries != expected_ndim) {
        char message[80];
        std::snprintf(message, sizeof message, "Expected %d dimension(s), got %llu",
                      ctx.expected.array_ndim, static_cast<unsigned long long>(entries));
        fail(ctx, message);
        return nullptr;
    }
    if (*p == '\0') {
        fail(ctx, "Unexpected end of format string, expected ')'");
        return nullptr;
    }
    ctx.state.new_count = 1;
    return p + 1;
}

// Steps over a field name ":name:" starting at its first ':'; null (with the
// message set) when the closing ':' is missing.
const char *skip_field_name(MatchContext &ctx, const char *p)
{
    const char *close = std::strchr(p + 1, ':');
    if (close == nullptr) {
        fail_not_understood(ctx, ':');
        return nullptr;
    }
    return close + 1;
}

// Finds the end of a structure body that is repeated zero times: nothing in it is
// matched, only nested bodies and field names (which may hold braces) are followed.
const char *skip_structure_body(MatchContext &ctx, const char *p)
{
    uint64_t open = 1;
    while (*p != '\0') {
        switch (*p) {
        case ':':
            p = skip_field_name(ctx, p);
            if (p == nullptr)
                return nullptr;
            break;
        case 'T':
            if (p[1] != '{') {
                fail(ctx, "Buffer acquisition: Expected '{' after 'T'");
                return nullptr;
            }
            ++open;
            p += 2;
            break;
        case '}':
            ++p;
            if (--open == 0)
                return p;
            break;
        default: ++p; break;
        }
    }
    return p;
}

bool same_except_offset(const FormatMatcher &a, const FormatMatcher &b)
{
    return a.complete == b.complete && a.new_count == b.new_count && a.run_count == b.run_count &&
           a.run_complex == b.run_complex && a.run_type == b.run_type && a.new_mode == b.new_mode &&
           a.run_mode == b.run_mode;
}

const char *read_level(MatchContext &ctx, const char *p, int depth);

// p is at 'T'. Returns the position after the body's last reading, or null.
const char *read_structure(MatchContext &ctx, const char *p, int depth)
{
    FormatMatcher &state = ctx.state;
    uint64_t repeats = state.new_count;
    state.new_count = 1;
    if (p[1] != '{') {
        fail(ctx, "Buffer acquisition: Expected '{' after 'T'");
        return nullptr;
    }
    if (!flush_run(ctx))
        return nullptr;
    state.run_type = 0;
    state.run_count = 0;
    if (depth >= max_structure_depth) {
        fail_with_format(ctx, "Buffer format string '",
                         "' nests structures more than " + std::to_string(max_structure_depth) +
                             " deep");
        return nullptr;
    }

    const char *body = p + 2;
    if (repeats == 0)
        return skip_structure_body(ctx, body);

    const char *end = body;
    for (uint64_t done = 0; done < repeats;) {
        FormatMatcher before = state;
        end = read_level(ctx, body, depth + 1);
        if (end == nullptr)
            return nullptr;
        ++done;
        if (repeats > 1) {
            ctx.repeated_work += static_cast<uint64_t>(end - body);
            if (ctx.repeated_work > max_repeated_work) {
                fail_with_format(ctx, "Buffer format string '", "' is too complex to match");
                return nullptr;
            }
        }
        // A reading that leaves everything but the offset as it found it matched
        // no element (that would have set `complete` or failed), so every further
        // reading repeats it exactly: only the offset moves, by the same amount.
        if (done < repeats && same_except_offset(before, state)) {
            if (!advance_offset(ctx, state.offset - before.offset, repeats - done))
                return nullptr;
            break;
        }
    }
    return end;
}

// Reads up to the end of the text or, inside a structure body (depth > 0), up to
// and including its '}'. Returns the position reached, or null on failure.
const char *read_level(MatchContext &ctx, const char *p, int depth)
{
    FormatMatcher &state = ctx.state;
    for (;;) {
        char c = *p;
        switch (c) {
        case '\0':
            // A body cut short by the end of the text ends as the format does;
            // the outer levels then see the same end.
            return end_of_format(ctx) ? p : nullptr;
        case ' ':
        case '\r':
        case '\n': ++p; break;
        case '@':
        case '=':
        case '^':
            state.new_mode = c;
            ++p;
            break;
        case '<':
            state.new_mode = '=';
            ++p;
            break;
        case '>':
        case '!':
            fail(ctx, "Big-endian buffer not supported on little-endian compiler");
            return nullptr;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            if (!read_number(ctx, p, state.new_count, "Repeat count in buffer format string '"))
                return nullptr;
            break;
        case 'Z':
            if (p[1] != 'f' && p[1] != 'd' && p[1] != 'g') {
                fail_with_char(ctx, "Unexpected format string character: '", 'Z', "'");
                return nullptr;
            }
            if (!add_to_run(ctx, p[1], true))
                return nullptr;
            p += 2;
            break;
        case 'x':
            if (!flush_run(ctx) || !advance_offset(ctx, state.new_count))
                return nullptr;
            state.new_count = 1;
            state.run_count = 0;
            state.run_type = 0;
            state.run_mode = state.new_mode;
            ++p;
            break;
        case ':':
            p = skip_field_name(ctx, p);
            if (p == nullptr)
                return nullptr;
            break;
        case 'T':
            p = read_structure(ctx, p, depth);
            if (p == nullptr)
                return nullptr;
            break;
        case '}':
            if (depth == 0) {
                fail_not_understood(ctx, c);
                return nullptr;
            }
            return flush_run(ctx) ? p + 1 : nullptr;
        case '(':
            p = read_shape_group(ctx, p);
            if (p == nullptr)
                return nullptr;
            break;
        default:
            if (type_info(c) == nullptr) {
                fail_not_understood(ctx, c);
                return nullptr;
            }
            if (!add_to_run(ctx, c, false))
                return nullptr;
            ++p;
            break;
        }
    }
}

}  // namespace

std::string match_buffer_format(const char *format, const ElementDescriptor &expected)
{
    MatchContext ctx{format, expected, {}, 0, {}};
    if (read_level(ctx, format, 0) == nullptr)
        return std::move(ctx.error);
    return {};
}

}  // namespace flowkern
