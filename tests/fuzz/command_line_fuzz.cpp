// Fuzz target: build_command_line_from, the quoting of the child's command line.
//
// Input: two bytes of capacity (u16 LE; capacity = 1 + value % 2048, or 32768 when the value is
// 0xFFFF), then text fields (fuzz::fields): argument 0, then arguments 1 .. n-1.
// Argument 0 stands for the executable's path, so it is made one first: non-empty, no quote, and
// no backslash at its end when it needs quotes (a path never ends in one; the split of argument 0
// takes it up to the next quote and knows no escapes).
//
// Properties:
//   - the line is written into a heap block of exactly `capacity` units (ASan sees overruns);
//   - it ends abnormally exactly when the quoted line and its terminator need more than
//     `capacity` units (the length the quoting rules give), and returns otherwise;
//   - splitting the line with pal::command_line_to_argv gives argument 0 and the other
//     arguments back, the empty ones included.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "child/child.h"
#include "fuzz_support.h"
#include "platform/pal.h"

namespace {

using text = std::u16string;

bool quoted(const text& a) {
    if (a.empty()) return true;
    for (char16_t u : a)
        if (u == u' ' || u == u'\t' || u == u'\n' || u == u'\v' || u == u'"') return true;
    return false;
}

// The units the quoting rules give for one argument.
std::size_t quoted_length(const text& a) {
    if (!quoted(a)) return a.size();
    std::size_t n = 2, k = 0;
    for (char16_t u : a) {
        if (u == u'\\') {
            ++k;
            continue;
        }
        n += u == u'"' ? 2 * k + 2 : k + 1;
        k = 0;
    }
    return n + 2 * k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    unsigned value = data[0] | (data[1] << 8);
    std::size_t capacity = value == 0xFFFF ? 32768 : 1 + value % 2048;
    std::vector<text> args = fuzz::fields(data + 2, size - 2);
    if (args.size() > 4000) return 0;

    text& arg0 = args[0];
    text cleaned;
    for (char16_t u : arg0)
        if (u != u'"') cleaned.push_back(u);
    if (cleaned.empty()) cleaned = u"a";
    if (quoted(cleaned) && cleaned.back() == u'\\') cleaned.push_back(u'_');
    arg0 = cleaned;

    std::vector<const char16_t*> argv;
    argv.push_back(u"not-argument-0");   // argv[0] is never read
    for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].c_str());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());

    std::size_t needed = quoted_length(arg0);
    for (std::size_t i = 1; i < args.size(); ++i) needed += 1 + quoted_length(args[i]);

    std::vector<char16_t> line(capacity, u'#');
    bool returned = false;
    fuzz::arm();
    if (setjmp(fuzz::trap.jump) == 0) {
        build_command_line_from(line.data(), capacity, arg0.c_str(), argc, argv.data());
        fuzz::disarm();
        returned = true;
    } else {
        FUZZ_CHECK(fuzz::trap.how == fuzz::ending::abort);
    }
    FUZZ_CHECK(returned == (needed + 1 <= capacity));
    if (!returned) return 0;

    std::size_t n = 0;
    while (n < capacity && line[n] != 0) ++n;
    FUZZ_CHECK(n == needed);

    int count = 0;
    char16_t** split = pal::command_line_to_argv(line.data(), &count);
    FUZZ_CHECK(split != nullptr);
    std::vector<text> expected{arg0};
    for (std::size_t i = 1; i < args.size(); ++i) expected.push_back(args[i]);
    FUZZ_CHECK(count == static_cast<int>(expected.size()));
    for (int i = 0; i < count; ++i) FUZZ_CHECK(text(split[i]) == expected[i]);
    FUZZ_CHECK(split[count] == nullptr);
    std::free(split);
    return 0;
}
