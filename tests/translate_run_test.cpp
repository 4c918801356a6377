// SPDX-License-Identifier: MIT
// Every kernel built into the programs, and its counting form, with each
// direction's table (and each of a set of classes to count), against that
// direction's one-byte reference. A kernel this CPU cannot run is skipped
// and says so.
#include "kernels/translate_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "detection/other_letters.hpp"
#include "directions.hpp"

namespace {

constexpr std::size_t widest_vector = 64;
// The most bytes any kernel takes in one turn of its main loop.
constexpr std::size_t widest_turn = 128;
constexpr std::uint8_t guard = 0x5A;

std::vector<std::uint8_t> random_bytes(std::size_t length, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> bytes(length);
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(generator());
    }
    return bytes;
}

// Checks out[0, length) against the reference for in[0, length).
void expect_translated(const direction& way, const std::uint8_t* in, const std::uint8_t* out,
                       std::size_t length, const std::string& where) {
    for (std::size_t i = 0; i < length; ++i) {
        if (out[i] != way.reference(in[i])) {
            FAIL() << way.name << ", " << where << ": byte " << i << " of " << length << ", input "
                   << int{in[i]} << " gave " << int{out[i]} << ", expected "
                   << int{way.reference(in[i])};
        }
    }
}

}  // namespace

// Found by the test framework's printer, so it must live beside the type.
void PrintTo(const translate_run_kernel_entry& entry, std::ostream* out) {
    *out << entry.name;
}

void PrintTo(const direction& way, std::ostream* out) {
    *out << way.name;
}

namespace {

class kernel : public testing::TestWithParam<std::tuple<translate_run_kernel_entry, direction>> {
protected:
    void SetUp() override {
        if (!entry().cpu_supports()) {
            GTEST_SKIP() << "this CPU cannot run the " << entry().name
                         << " kernel; it was not tested here";
        }
    }

    static const translate_run_kernel_entry& entry() {
        return std::get<0>(GetParam());
    }

    static const direction& way() {
        return std::get<1>(GetParam());
    }

    static void run(const std::uint8_t* in, std::uint8_t* out, std::size_t length) {
        entry().run(*way().table, in, out, length);
    }

    static void expect_translated(const std::uint8_t* in, const std::uint8_t* out,
                                  std::size_t length, const std::string& where) {
        ::expect_translated(way(), in, out, length, where);
    }
};

TEST_P(kernel, every_byte_value_in_every_vector_lane) {
    constexpr std::size_t length = 256 + widest_vector;
    for (std::size_t shift = 0; shift < widest_vector; ++shift) {
        std::vector<std::uint8_t> in(length);
        for (std::size_t i = 0; i < length; ++i) {
            in[i] = static_cast<std::uint8_t>(i + shift);
        }
        std::vector<std::uint8_t> out(length);
        run(in.data(), out.data(), length);
        expect_translated(in.data(), out.data(), length, "shift " + std::to_string(shift));
    }
}

// Lengths 0 to past twice the widest turn, from every start offset, so that
// every combination of start and end alignment and every tail size is met;
// the bytes around the output must stay untouched.
TEST_P(kernel, every_length_and_alignment_out_of_place) {
    constexpr std::size_t max_length = 2 * widest_turn + 17;
    const auto source = random_bytes(max_length + 2 * widest_vector, 1);
    for (std::size_t in_offset = 0; in_offset < widest_vector; ++in_offset) {
        for (std::size_t out_offset : {in_offset, (in_offset + 13) % widest_vector}) {
            for (std::size_t length = 0; length <= max_length; ++length) {
                std::vector<std::uint8_t> out(max_length + 3 * widest_vector, guard);
                std::uint8_t* target = out.data() + widest_vector + out_offset;
                run(source.data() + in_offset, target, length);
                const std::string where = "in offset " + std::to_string(in_offset) +
                                          ", out offset " + std::to_string(out_offset);
                expect_translated(source.data() + in_offset, target, length, where);
                for (std::size_t i = 0; i < out.size(); ++i) {
                    const bool inside =
                        out.data() + i >= target && out.data() + i < target + length;
                    if (!inside && out[i] != guard) {
                        FAIL() << where << ", length " << length << ": wrote outside the run";
                    }
                }
            }
        }
    }
}

TEST_P(kernel, every_length_and_alignment_in_place) {
    constexpr std::size_t max_length = 2 * widest_turn + 17;
    const auto source = random_bytes(max_length + widest_vector, 2);
    for (std::size_t offset = 0; offset < widest_vector; ++offset) {
        for (std::size_t length = 0; length <= max_length; ++length) {
            std::vector<std::uint8_t> buffer = source;
            run(buffer.data() + offset, buffer.data() + offset, length);
            const std::string where = "offset " + std::to_string(offset);
            expect_translated(source.data() + offset, buffer.data() + offset, length, where);
            for (std::size_t i = 0; i < buffer.size(); ++i) {
                if ((i < offset || i >= offset + length) && buffer[i] != source[i]) {
                    FAIL() << where << ", length " << length << ": changed a byte outside the run";
                }
            }
        }
    }
}

// Long runs cut at random points, as reads from a pipe would cut them.
TEST_P(kernel, random_data_in_random_pieces) {
    const auto in = random_bytes(4 * 1024 * 1024 + 3, 3);
    std::vector<std::uint8_t> out(in.size());
    std::mt19937 generator(4);
    std::size_t done = 0;
    while (done < in.size()) {
        const std::size_t piece =
            std::min<std::size_t>(in.size() - done, generator() % (256 * 1024));
        run(in.data() + done, out.data() + done, piece);
        done += piece;
    }
    expect_translated(in.data(), out.data(), in.size(), "random pieces");
}

// A class of upper-half bytes for the counting forms, as the 128 entries it
// is made from, which the tests count by.
struct counted_class {
    const char* name;
    bool in_class[128];
    prepared_byte_class prepared;
};

counted_class make_class(const char* name, bool (*is_in)(int entry)) {
    counted_class made = {name, {}, {}};
    for (int i = 0; i < 128; ++i) {
        made.in_class[i] = is_in(i);
    }
    made.prepared = prepare_byte_class(made.in_class);
    return made;
}

// The other code page's letters, as --guard counts them in each direction.
counted_class guard_class(const char* name, code_page_verdict source) {
    counted_class made = {name, {}, other_letters_in(source)};
    for (int i = 0; i < 128; ++i) {
        made.in_class[i] = made.prepared.full[0x80 + i] != 0;
    }
    return made;
}

// Classes that leave every byte out, take every byte in, change at every
// byte, at every row of 16 and inside rows, and those the programs count.
const counted_class counted_classes[] = {
    make_class("none", [](int) { return false; }),
    make_class("all", [](int) { return true; }),
    make_class("every_other", [](int i) { return i % 2 == 1; }),
    make_class("odd_rows", [](int i) { return i / 16 % 2 == 1; }),
    make_class("scattered", [](int i) { return (i * 37 + i / 16) % 5 < 2; }),
    make_class("last_byte", [](int i) { return i == 127; }),
    guard_class("koi8r_letters", code_page_verdict::cp866),
    guard_class("cp866_letters", code_page_verdict::koi8r),
};

// Found by the test framework's printer, beside the type.
void PrintTo(const counted_class& kind, std::ostream* out) {
    *out << kind.name;
}

// The counting form of every kernel, with each direction's table and each
// class: the same translation as the reference, and the count of the input
// bytes in the class.
class counting_kernel : public testing::TestWithParam<
                            std::tuple<translate_run_kernel_entry, direction, counted_class>> {
protected:
    void SetUp() override {
        if (!std::get<0>(GetParam()).cpu_supports()) {
            GTEST_SKIP() << "this CPU cannot run the " << std::get<0>(GetParam()).name
                         << " kernel; it was not tested here";
        }
    }

    static const direction& way() {
        return std::get<1>(GetParam());
    }

    static std::size_t run(const std::uint8_t* in, std::uint8_t* out, std::size_t length) {
        return std::get<0>(GetParam())
            .run_counting(*way().table, std::get<2>(GetParam()).prepared, in, out, length);
    }

    static std::size_t expected_count(const std::uint8_t* in, std::size_t length) {
        const counted_class& kind = std::get<2>(GetParam());
        std::size_t count = 0;
        for (std::size_t i = 0; i < length; ++i) {
            count += in[i] >= 0x80 && kind.in_class[in[i] - 0x80] ? 1 : 0;
        }
        return count;
    }
};

TEST_P(counting_kernel, every_byte_value_in_every_vector_lane) {
    constexpr std::size_t length = 256 + widest_vector;
    for (std::size_t shift = 0; shift < widest_vector; ++shift) {
        std::vector<std::uint8_t> in(length);
        for (std::size_t i = 0; i < length; ++i) {
            in[i] = static_cast<std::uint8_t>(i + shift);
        }
        std::vector<std::uint8_t> out(length);
        const std::size_t count = run(in.data(), out.data(), length);
        const std::string where = "shift " + std::to_string(shift);
        expect_translated(way(), in.data(), out.data(), length, where);
        EXPECT_EQ(count, expected_count(in.data(), length)) << where;
    }
}

// As for the kernels that do not count: every start, end and tail, out of
// place and in place, and nothing touched outside the run.
TEST_P(counting_kernel, every_length_and_alignment) {
    constexpr std::size_t max_length = 2 * widest_turn + 17;
    const auto source = random_bytes(max_length + 2 * widest_vector, 5);
    for (std::size_t in_offset = 0; in_offset < widest_vector; ++in_offset) {
        for (const bool in_place : {false, true}) {
            for (std::size_t length = 0; length <= max_length; ++length) {
                std::vector<std::uint8_t> buffer(max_length + 3 * widest_vector, guard);
                std::uint8_t* target = buffer.data() + widest_vector + in_offset;
                const std::uint8_t* in = source.data() + in_offset;
                if (in_place) {
                    std::copy(in, in + length, target);
                    in = target;
                }
                const std::vector<std::uint8_t> original(in, in + length);
                const std::size_t count = run(in, target, length);
                const std::string where = std::string(in_place ? "in place" : "out of place") +
                                          ", offset " + std::to_string(in_offset) + ", length " +
                                          std::to_string(length);
                expect_translated(way(), original.data(), target, length, where);
                EXPECT_EQ(count, expected_count(original.data(), length)) << where;
                for (std::size_t i = 0; i < buffer.size(); ++i) {
                    const bool inside =
                        buffer.data() + i >= target && buffer.data() + i < target + length;
                    if (!inside && buffer[i] != guard) {
                        FAIL() << where << ": wrote outside the run";
                    }
                }
            }
        }
    }
}

// A long run in which every byte is counted, so that each lane's count
// reaches the most it can hold before it is summed, and passes it.
TEST_P(counting_kernel, long_runs_of_counted_bytes) {
    const counted_class& kind = std::get<2>(GetParam());
    for (int entry = 0; entry < 128; ++entry) {
        if (kind.in_class[entry]) {
            for (const std::size_t length :
                 {std::size_t{255 * 64}, std::size_t{256 * 64 + 1}, std::size_t{1024 * 64 + 37}}) {
                const std::vector<std::uint8_t> in(length, static_cast<std::uint8_t>(0x80 + entry));
                std::vector<std::uint8_t> out(length);
                EXPECT_EQ(run(in.data(), out.data(), length), length) << "byte " << 0x80 + entry;
                expect_translated(way(), in.data(), out.data(), length, "a long run");
            }
            return;  // one byte of the class is enough
        }
    }
}

TEST_P(counting_kernel, random_data_in_random_pieces) {
    const auto in = random_bytes(4 * 1024 * 1024 + 3, 6);
    std::vector<std::uint8_t> out(in.size());
    std::mt19937 generator(7);
    std::size_t done = 0;
    std::size_t count = 0;
    while (done < in.size()) {
        const std::size_t piece =
            std::min<std::size_t>(in.size() - done, generator() % (256 * 1024));
        count += run(in.data() + done, out.data() + done, piece);
        done += piece;
    }
    expect_translated(way(), in.data(), out.data(), in.size(), "random pieces");
    EXPECT_EQ(count, expected_count(in.data(), in.size()));
}

TEST(kernel_choice, picks_a_kernel_this_cpu_supports) {
    const translate_run_kernel chosen = choose_translate_run_kernel();
    bool found = false;
    for (std::size_t i = 0; i < translate_run_kernel_count; ++i) {
        if (translate_run_kernels[i].run == chosen) {
            found = true;
            EXPECT_TRUE(translate_run_kernels[i].cpu_supports()) << translate_run_kernels[i].name;
            // The list is best-first: nothing before the chosen kernel may be
            // one this CPU supports.
            for (std::size_t j = 0; j < i; ++j) {
                EXPECT_FALSE(translate_run_kernels[j].cpu_supports())
                    << translate_run_kernels[j].name << " was passed over";
            }
        }
    }
    EXPECT_TRUE(found);
}

TEST(kernel_choice, picks_the_counting_form_of_the_same_kernel) {
    const translate_run_kernel chosen = choose_translate_run_kernel();
    for (std::size_t i = 0; i < translate_run_kernel_count; ++i) {
        if (translate_run_kernels[i].run == chosen) {
            EXPECT_EQ(translate_run_kernels[i].run_counting, choose_translate_count_kernel())
                << translate_run_kernels[i].name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(all, kernel,
                         testing::Combine(testing::ValuesIn(translate_run_kernels,
                                                            translate_run_kernels +
                                                                translate_run_kernel_count),
                                          testing::ValuesIn(directions)),
                         [](const testing::TestParamInfo<kernel::ParamType>& param_info) {
                             return std::string(std::get<0>(param_info.param).name) + "_" +
                                    std::get<1>(param_info.param).name;
                         });

INSTANTIATE_TEST_SUITE_P(
    all, counting_kernel,
    testing::Combine(testing::ValuesIn(translate_run_kernels,
                                       translate_run_kernels + translate_run_kernel_count),
                     testing::ValuesIn(directions), testing::ValuesIn(counted_classes)),
    [](const testing::TestParamInfo<counting_kernel::ParamType>& param_info) {
        return std::string(std::get<0>(param_info.param).name) + "_" +
               std::get<1>(param_info.param).name + "_" + std::get<2>(param_info.param).name;
    });

}  // namespace
