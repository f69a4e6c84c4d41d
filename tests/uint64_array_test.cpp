// SPDX-License-Identifier: MIT
// Sorted identifier arrays: search positions, insertion and growth, removals, and a randomized model test
// against std::set.
#include <gtest/gtest.h>

#include "common.h"

#include <cstdlib>
#include <random>
#include <set>
#include <vector>

namespace {

// An identifier array owned by the test; the memory is released with free as the callers of the library do.
struct id_array_t {
    // The library may move this memory when it grows, so add() passes the addresses of all three
    // members. A pointer copied from values is only good until the next growth.
    uint64_t *values = nullptr;
    int alloc = 0;
    int num = 0;

    id_array_t() = default;
    // Two copies would share values and free it twice.
    id_array_t(const id_array_t &) = delete;
    id_array_t &operator=(const id_array_t &) = delete;
    ~id_array_t() {
        std::free(values);
    }

    // Returns the index at which v stands afterwards, whether it was inserted now or had been
    // there before.
    int add(uint64_t v, int step = 16) {
        return uint64_array_add(&values, &alloc, &num, v, step);
    }
    // Copies the num values in use and not the alloc slots, as the rest is unset memory. Before
    // the first add both pointers are null, which gives an empty vector.
    std::vector<uint64_t> contents() const {
        return std::vector<uint64_t>(values, values + num);
    }
};

TEST(Uint64Array, NearestIndexIsTheKeyOrTheInsertionPlace) {
    const uint64_t keys[] = {10, 20, 30};
    // The search sees only the first num keys. With num 2, looking for 30 gives 2, the place after
    // the last visible key, although 30 does stand in the array. With num 0 the answer is 0.
    struct {
        int num;
        uint64_t id;
        int expected;
    } cases[] = {
        {3, 5, 0},  {3, 10, 0}, {3, 15, 1}, {3, 20, 1}, {3, 25, 2}, {3, 30, 2},
        {3, 40, 3}, {0, 5, 0},  {1, 5, 0},  {1, 10, 0}, {1, 11, 1}, {2, 30, 2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, get_nearestindex(keys, sizeof(uint64_t), c.num, c.id))
            << "num " << c.num << " id " << c.id;
}

// Records larger than the key: the search must step by the record size and read only the first eight bytes.
TEST(Uint64Array, NearestIndexOnRecordsWithTheKeyFirst) {
    // Where uint64_t is aligned to eight bytes, 8 + 12 bytes are padded to 24, so the step must be
    // sizeof(record_t) and not the sum of the members.
    struct record_t {
        uint64_t key;
        char payload[12];
    };
    // The keys must be in ascending unsigned order. As signed numbers the last two would be
    // negative and the array would not be sorted.
    record_t records[] = {{3, "c"}, {7, "g"}, {UINT64_C(0x8000000000000001), "x"}, {UINT64_MAX, "z"}};
    struct {
        uint64_t id;
        int expected;
    } cases[] = {{0, 0},
                 {3, 0},
                 {4, 1},
                 {7, 1},
                 {8, 2},
                 {UINT64_C(0x8000000000000001), 2},
                 {UINT64_MAX - 1, 3},
                 {UINT64_MAX, 3}};
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, get_nearestindex(records, sizeof(record_t), 4, c.id)) << "id " << c.id;
}

TEST(Uint64Array, AddKeepsOrderSkipsDuplicatesAndGrowsByTheStep) {
    id_array_t a;
    // The indexes follow from the order: 5 goes to 0, 3 is placed before it at 0, 9 goes to the
    // end at 2, and the second 5 is found at 1, where the insertion of 3 has moved it.
    EXPECT_EQ(0, a.add(5));
    EXPECT_EQ(16, a.alloc);
    EXPECT_EQ(1, a.num);
    EXPECT_EQ(0, a.add(3));
    EXPECT_EQ(2, a.add(9));
    EXPECT_EQ(1, a.add(5));
    EXPECT_EQ((std::vector<uint64_t>{3, 5, 9}), a.contents());
    EXPECT_EQ(16, a.alloc);

    // No reallocation while there is room; one step when the array is full.
    uint64_t *before = a.values;
    // Thirteen values, 100 to 112, fill the array from 3 to exactly 16.
    for (uint64_t v = 100; a.num < a.alloc; v++)
        a.add(v);
    EXPECT_EQ(before, a.values);
    EXPECT_EQ(16, a.alloc);
    // The seventeenth value needs growth and, as the smallest, also moves all the others up by
    // one, so both happen in the same call.
    a.add(1);
    EXPECT_EQ(32, a.alloc);
    EXPECT_EQ(17, a.num);
    EXPECT_EQ(1u, a.values[0]);
}

// Values with the top bit set are large unsigned numbers, not negative ones.
TEST(Uint64Array, ComparisonIsUnsigned) {
    id_array_t a;
    const uint64_t big = UINT64_C(0x8000000000000000) + 5;
    a.add(big);
    a.add(UINT64_MAX);
    a.add(7);
    // This value and the next lie on both sides of the 32-bit limit. Cut to 32 bits, the next one
    // would be 0 and sort before 7.
    a.add(UINT64_C(0xFFFFFFFF));
    a.add(UINT64_C(0x100000000));
    EXPECT_EQ((std::vector<uint64_t>{7, UINT64_C(0xFFFFFFFF), UINT64_C(0x100000000), big, UINT64_MAX}),
              a.contents());
    EXPECT_EQ(SUCCEED, uint64_array_exists(a.values, a.num, big));
    // Differs from a stored value in the lowest bits only, which a comparison through a
    // floating-point or shortened type would miss.
    EXPECT_EQ(FAIL, uint64_array_exists(a.values, a.num, big - 1));
}

TEST(Uint64Array, ExistsAndRemoveIgnoreAbsentValues) {
    EXPECT_EQ(FAIL, uint64_array_exists(nullptr, 0, 0));

    id_array_t a;
    for (uint64_t v : {10, 20, 30, 40})
        a.add(v);
    const uint64_t absent[] = {5, 15, 45, UINT64_MAX};
    // The call gets the array by value and no capacity, so it can lower num but cannot move or
    // shrink the memory; the checks on before and alloc below rely on this.
    uint64_array_remove(a.values, &a.num, absent, 4);
    EXPECT_EQ((std::vector<uint64_t>{10, 20, 30, 40}), a.contents());

    uint64_t *before = a.values;
    const uint64_t last[] = {40};
    uint64_array_remove(a.values, &a.num, last, 1);
    EXPECT_EQ((std::vector<uint64_t>{10, 20, 30}), a.contents());
    EXPECT_EQ(before, a.values);
    EXPECT_EQ(16, a.alloc);

    // Removed values in any order, one given twice.
    const uint64_t some[] = {30, 10, 30};
    // The second 30 meets an array that no longer has it and must be passed over like any absent
    // value.
    uint64_array_remove(a.values, &a.num, some, 3);
    EXPECT_EQ((std::vector<uint64_t>{20}), a.contents());
}

TEST(Uint64Array, RemoveBothDropsTheCommonValues) {
    struct {
        std::vector<uint64_t> first, second, first_after, second_after;
    } cases[] = {
        {{1, 2, 3, 5}, {2, 4, 5}, {1, 3}, {4}},
        {{1, 2, 3}, {1, 2, 3}, {}, {}},
        {{1, 2, 3}, {}, {1, 2, 3}, {}},
        {{}, {4, 5}, {}, {4, 5}},
        // The second array is walked in its own order; neighbours that are both common are both removed.
        {{1, 2, 3, 4, 5}, {5, 3, 4, 9, 1}, {2}, {9}},
    };
    for (const auto &c : cases) {
        std::vector<uint64_t> first = c.first, second = c.second;
        first.push_back(0); // keep data() valid for empty cases
        second.push_back(0);
        // The counts are taken from the case, so the extra zero lies behind the end and must not
        // be treated as a value.
        int num = static_cast<int>(c.first.size()), other_num = static_cast<int>(c.second.size());
        // Both counts are updated in place. In the last row, taking 3 out of the second array
        // moves 4 into its position, so a walk that steps on after each removal would leave 4
        // behind.
        uint64_array_remove_both(first.data(), &num, second.data(), &other_num);
        EXPECT_EQ(c.first_after, std::vector<uint64_t>(first.begin(), first.begin() + num));
        EXPECT_EQ(c.second_after, std::vector<uint64_t>(second.begin(), second.begin() + other_num));
    }
}

TEST(Uint64Array, MergeOfPresentValuesAddsNothingAndKeepsTheMemory) {
    id_array_t a;
    // A step of 4 makes the array exactly full, so even one needless request for room would raise
    // alloc to 8 and show.
    for (uint64_t v : {1, 2, 3, 4})
        a.add(v, 4);
    uint64_t *before = a.values;
    const uint64_t present[] = {4, 2, 1};
    uint64_array_merge(&a.values, &a.alloc, &a.num, present, 3, 4);
    EXPECT_EQ(4, a.num);
    EXPECT_EQ(4, a.alloc);
    EXPECT_EQ(before, a.values);

    // Of these four, 0 and the first 9 are new, 4 is present and the second 9 is a duplicate
    // within the batch. Six values then need one more step, from 4 to 8.
    const uint64_t more[] = {0, 9, 4, 9};
    uint64_array_merge(&a.values, &a.alloc, &a.num, more, 4, 4);
    EXPECT_EQ((std::vector<uint64_t>{0, 1, 2, 3, 4, 9}), a.contents());
    EXPECT_EQ(8, a.alloc);
}

TEST(Uint64ArrayDeathTest, FullArrayWithoutGrowthStepStops) {
    // In this style the test program is started again for the child process instead of only being
    // forked, which stays reliable when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    id_array_t a;
    // A step of 1 leaves room for one value only, so the next new value has to grow the array.
    a.add(1, 1);
    // The statement runs in a child process, so the array here is unchanged and the next check
    // starts from the same full state.
    EXPECT_DEATH(a.add(2, 0), "Unable to reallocate buffer");
    EXPECT_DEATH(a.add(2, -3), "Unable to reallocate buffer");
    // A present value needs no room, so a step of 0 is fine for it.
    EXPECT_EQ(0, a.add(1, 0));
}

// Random adds, merges, removals and lookups over a small value range, so that duplicates and hits are
// frequent, checked against std::set after every operation.
TEST(Uint64Array, RandomOperationsMatchStdSet) {
    // The fixed seed makes each run perform the same operations, so a failure can be repeated.
    std::mt19937_64 rng(20240607);
    for (int round = 0; round < 20; round++) {
        const uint64_t range = round % 2 ? 64 : 4096;
        // Every fourth round sets the top bit in all its values, which brings the unsigned
        // comparison into the test. Those rounds use the small range.
        auto pick = [&] {
            uint64_t v = rng() % range;
            return round % 4 == 3 ? v | UINT64_C(0x8000000000000000) : v;
        };
        id_array_t a;
        std::set<uint64_t> model;
        // Steps from 1 to 7: a step of 1 grows the array on each insertion into a full one, while
        // larger steps leave free slots.
        const int step = 1 + round % 7;

        for (int op = 0; op < 600; op++) {
            uint64_t v = pick();
            switch (rng() % 5) {
            case 0:
            case 1: {
                int index = a.add(v, step);
                model.insert(v);
                // The index returned must be the rank of the value in the model, for new values
                // and for those already present.
                ASSERT_EQ(std::distance(model.begin(), model.find(v)), index);
                break;
            }
            case 2: {
                // From 0 to 5 values, so empty batches and repeated values inside a batch both
                // occur.
                std::vector<uint64_t> batch(rng() % 6);
                for (auto &b : batch)
                    b = pick();
                uint64_array_merge(&a.values, &a.alloc, &a.num, batch.data(), static_cast<int>(batch.size()),
                                   step);
                model.insert(batch.begin(), batch.end());
                break;
            }
            case 3: {
                std::vector<uint64_t> batch(rng() % 6);
                for (auto &b : batch) {
                    b = pick();
                    model.erase(b);
                }
                uint64_array_remove(a.values, &a.num, batch.data(), static_cast<int>(batch.size()));
                break;
            }
            default: {
                std::vector<uint64_t> other(rng() % 8);
                std::set<uint64_t> other_model;
                for (auto &b : other) {
                    // Draws again until the value is new, so the second array has no duplicates.
                    // At most 7 values out of at least 64 are needed, so the loop ends.
                    do
                        b = pick();
                    while (!other_model.insert(b).second);
                }
                // The expected rest is collected before the model loses the common values, as
                // afterwards none would be recognised as common. It keeps the drawn order, which
                // the removal must keep too.
                std::vector<uint64_t> expected_other;
                for (uint64_t b : other)
                    if (0 == model.count(b))
                        expected_other.push_back(b);
                for (uint64_t b : other)
                    model.erase(b);
                int other_num = static_cast<int>(other.size());
                // Added after other_num was taken, so it only keeps data() valid for an empty
                // array and is not part of the values.
                other.push_back(0);
                uint64_array_remove_both(a.values, &a.num, other.data(), &other_num);
                ASSERT_EQ(expected_other, std::vector<uint64_t>(other.begin(), other.begin() + other_num));
            }
            }
            ASSERT_EQ(std::vector<uint64_t>(model.begin(), model.end()), a.contents()) << "round " << round;
            ASSERT_LE(a.num, a.alloc);
            // Capacity starts at 0 and grows by whole steps, and removals do not change it, so it
            // stays a multiple of the step.
            ASSERT_EQ(0, a.alloc % step);
            uint64_t probe = pick();
            ASSERT_EQ(model.count(probe) ? SUCCEED : FAIL, uint64_array_exists(a.values, a.num, probe));
            // lower_bound gives the first value not less than the probe, which is the definition
            // of the nearest index for present and absent values alike.
            ASSERT_EQ(std::distance(model.begin(), model.lower_bound(probe)),
                      get_nearestindex(a.values, sizeof(uint64_t), a.num, probe));
        }
    }
}

} // namespace
