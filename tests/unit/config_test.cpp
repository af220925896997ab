// The configuration block that `onefile build` writes and the launcher reads before anything
// else: a good block gives its values; every kind of damage, a block of another layout or
// target, and a prebuilt launcher's unwritten block are refused without changing a value.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "resources/build_config.h"
#include "resources/config_block.h"

namespace {

#ifdef _WIN32
constexpr std::uint32_t own_target = config_target_windows, other_target = config_target_native;
#else
constexpr std::uint32_t own_target = config_target_native, other_target = config_target_windows;
#endif

// A block laid out by hand from the layout in config_block.h, in a section of `capacity` bytes.
struct block_maker {
    std::vector<std::u16string> texts = {u"Company", u"Product", u"1.2.3.4", u"{TEMP}\\ZEDA_{PID}_{TIME}", u"app.dll",
                                         u"", u"", u""};
    std::uint32_t flags = 0;
    std::uint32_t threads = 4;
    std::uint64_t payload = 0x2000, payload_size = 1234, index = 0, index_size = 0;
    std::uint32_t capacity = config_section_capacity;

    std::vector<unsigned char> make() const {
        std::vector<unsigned char> b(capacity, 0);
        std::memcpy(b.data(), config_magic, sizeof config_magic);
        config_store_u32(&b[config_at_layout], config_layout);
        config_store_u32(&b[config_at_capacity], capacity);
        config_store_u32(&b[config_at_state], config_state_written);
        config_store_u32(&b[config_at_target], own_target);
        std::memcpy(&b[config_at_version], "3.0.0", 5);
        config_store_u32(&b[config_at_flags], flags);
        config_store_u32(&b[config_at_threads], threads);
        config_store_u64(&b[config_at_payload], payload);
        config_store_u64(&b[config_at_payload_size], payload_size);
        config_store_u64(&b[config_at_index], index);
        config_store_u64(&b[config_at_index_size], index_size);
        std::size_t at = config_fixed_size;
        for (std::size_t i = 0; i < config_text_count; ++i) {
            if (texts[i].empty()) continue;
            config_store_u32(&b[config_at_texts + 8 * i], static_cast<std::uint32_t>(at));
            config_store_u32(&b[config_at_texts + 8 * i + 4], static_cast<std::uint32_t>(texts[i].size()));
            for (char16_t unit : texts[i]) {
                b[at++] = static_cast<unsigned char>(unit & 0xFF);
                b[at++] = static_cast<unsigned char>(unit >> 8);
            }
            at += 2;
        }
        config_store_u32(&b[config_at_size], static_cast<std::uint32_t>(at));
        seal(b);
        return b;
    }

    // The checksum again, after a change that should be refused for what it says, not for the
    // damage the checksum shows.
    static void seal(std::vector<unsigned char>& b) {
        config_store_u32(&b[config_at_checksum], config_checksum(b.data(), config_load_u32(&b[config_at_size])));
    }
};

std::u16string text(const char16_t* t) { return t == nullptr ? u"(null)" : std::u16string(t); }

TEST(Config, AGoodBlockGivesItsValues) {
    block_maker m;
    m.texts[config_exec_arguments] = std::u16string(u"--flag") + config_argument_end + u"{UNPACK_DIR}\\x" +
                                     config_argument_end;
    m.flags = config_flag_exec;
    const auto block = m.make();
    ASSERT_TRUE(read_build_config(block.data(), block.size()));
    EXPECT_EQ(text(onefile_company), u"Company");
    EXPECT_EQ(text(onefile_product), u"Product");
    EXPECT_EQ(text(onefile_version), u"1.2.3.4");
    EXPECT_EQ(text(onefile_unpack_template), u"{TEMP}\\ZEDA_{PID}_{TIME}");
    EXPECT_EQ(text(onefile_entry_name), u"app.dll");
    EXPECT_EQ(text(onefile_exec_arguments), m.texts[config_exec_arguments]);
    EXPECT_TRUE(onefile_exec);
    EXPECT_FALSE(onefile_cached);
    EXPECT_EQ(onefile_unpack_threads, 4);
    EXPECT_EQ(onefile_payload_location, 0x2000u);
    EXPECT_EQ(onefile_payload_size, 1234u);

    block_maker cached;
    cached.flags = config_flag_cached | config_flag_cache_verify;
    cached.texts[config_cache_identity] = u"0123456789abcdef0123456789abcdef";
    cached.index = 0x3000;
    cached.index_size = 64;
    const auto cached_block = cached.make();
    ASSERT_TRUE(read_build_config(cached_block.data(), cached_block.size()));
    EXPECT_TRUE(onefile_cached && onefile_cache_verify && !onefile_exec);
    EXPECT_EQ(text(onefile_cache_identity), u"0123456789abcdef0123456789abcdef");
    EXPECT_EQ(onefile_exec_arguments, nullptr);
}

TEST(Config, EveryDamageIsRefusedAndChangesNothing) {
    using change = std::function<void(block_maker&, std::vector<unsigned char>&)>;
    const auto u32_at = [](std::size_t at, std::uint32_t value, bool seal) -> change {
        return [=](block_maker&, std::vector<unsigned char>& b) {
            config_store_u32(&b[at], value);
            if (seal) block_maker::seal(b);
        };
    };
    const auto maker = [](std::function<void(block_maker&)> f) -> change {
        return [=](block_maker& m, std::vector<unsigned char>& b) {
            f(m);
            b = m.make();
        };
    };
    const std::size_t company_entry = config_at_texts + 8 * config_company;
    struct damage {
        const char* label;
        change apply;
    };
    const std::vector<damage> cases = {
        {"no block at all", [](block_maker&, std::vector<unsigned char>& b) { std::fill(b.begin(), b.end(), 0); }},
        {"another magic", [](block_maker&, std::vector<unsigned char>& b) { b[3] = 'X'; }},
        {"another layout", u32_at(config_at_layout, config_layout + 1, true)},
        {"a prebuilt launcher's unwritten block", u32_at(config_at_state, config_state_prebuilt, true)},
        {"the other target", u32_at(config_at_target, other_target, true)},
        {"a size past the section", u32_at(config_at_size, config_section_capacity + 2, false)},
        {"a size below the fixed part", u32_at(config_at_size, config_fixed_size - 8, false)},
        {"another capacity", u32_at(config_at_capacity, config_section_capacity / 2, true)},
        {"one flipped bit in a text", [](block_maker&, std::vector<unsigned char>& b) { b[config_fixed_size + 2] ^= 1; }},
        {"one flipped bit in the payload's place", [](block_maker&, std::vector<unsigned char>& b) { b[config_at_payload] ^= 1; }},
        {"a text past the block", u32_at(company_entry, config_section_capacity - 2, true)},
        {"a text at an odd offset", u32_at(company_entry, config_fixed_size + 1, true)},
        {"a text inside the fixed part", u32_at(company_entry, config_at_texts, true)},
        {"a text longer than its limit", u32_at(company_entry + 4, 256, true)},
        {"a text without its end", u32_at(company_entry + 4, 6, true)},
        {"a text with a 0 inside", maker([](block_maker& m) { m.texts[config_product] = std::u16string(u"Pro\0d", 5); })},
        {"no company", maker([](block_maker& m) { m.texts[config_company].clear(); })},
        {"no unpack template", maker([](block_maker& m) { m.texts[config_unpack_template].clear(); })},
        {"no payload", maker([](block_maker& m) { m.payload_size = 0; })},
        {"a payload that wraps around", maker([](block_maker& m) { m.payload = ~std::uint64_t{0} - 10; })},
        {"too many threads", maker([](block_maker& m) { m.threads = 65; })},
        {"negative threads", maker([](block_maker& m) { m.threads = 0xFFFFFFFFu; })},
        {"cached without identity", maker([](block_maker& m) { m.flags = config_flag_cached; })},
        {"verify without cached", maker([](block_maker& m) {
             m.flags = config_flag_cache_verify;
             m.index_size = 8;
         })},
        {"verify without index", maker([](block_maker& m) {
             m.flags = config_flag_cached | config_flag_cache_verify;
             m.texts[config_cache_identity] = u"00";
         })},
        {"an index without verify", maker([](block_maker& m) { m.index_size = 8; })},
        {"exec without a program", maker([](block_maker& m) {
             m.flags = config_flag_exec;
             m.texts[config_entry].clear();
         })},
        {"arguments without exec", maker([](block_maker& m) {
             m.texts[config_exec_arguments] = std::u16string(u"a") + config_argument_end;
         })},
        {"an argument without its end", maker([](block_maker& m) {
             m.flags = config_flag_exec;
             m.texts[config_exec_arguments] = std::u16string(u"a") + config_argument_end + u"b";
         })},
    };
    block_maker known;
    known.texts[config_company] = u"Known";
    const auto known_block = known.make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(read_build_config(known_block.data(), known_block.size()));
        block_maker m;
        auto block = m.make();
        c.apply(m, block);
        EXPECT_FALSE(read_build_config(block.data(), block.size()));
        EXPECT_EQ(text(onefile_company), u"Known") << "a refused block changed a value";
    }
    EXPECT_FALSE(read_build_config(nullptr, config_section_capacity));
    EXPECT_FALSE(read_build_config(known_block.data(), config_fixed_size - 1));
}

}  // namespace
