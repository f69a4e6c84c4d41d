// SPDX-License-Identifier: MIT
// Sorted identifier arrays beside std::set and a sorted std::vector: building from random values, and
// lookups over the result.
#include "common.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

namespace {

constexpr int ALLOC_STEP = 4096;

// The same seed gives the same sequence, so the three build benchmarks, all using seed 1, insert
// identical values in identical order.
std::vector<uint64_t> random_values(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> v(n);
    for (auto &x : v)
        x = rng();
    return v;
}

void BM_Uint64ArrayAdd(benchmark::State &state) {
    const auto input = random_values(static_cast<size_t>(state.range(0)), 1);
    for (auto _ : state) {
        // Every round starts from a null array with zero counts, so growing it from nothing is
        // part of the measured time, as is the free below.
        uint64_t *values = nullptr;
        int alloc = 0, num = 0;
        for (uint64_t v : input)
            uint64_array_add(&values, &alloc, &num, v, ALLOC_STEP);
        benchmark::DoNotOptimize(values);
        std::free(values);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StdSetInsert(benchmark::State &state) {
    const auto input = random_values(static_cast<size_t>(state.range(0)), 1);
    for (auto _ : state) {
        // The set is destroyed at the end of each round, so freeing its nodes is timed too.
        std::set<uint64_t> s;
        for (uint64_t v : input)
            s.insert(v);
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SortedVectorInsert(benchmark::State &state) {
    const auto input = random_values(static_cast<size_t>(state.range(0)), 1);
    for (auto _ : state) {
        std::vector<uint64_t> s;
        for (uint64_t v : input) {
            // lower_bound finds the first element not less than v, which is where v belongs. With
            // {3, 7}, 5 goes in before 7, while a second 7 is skipped. Each insertion shifts the
            // tail, so the total cost grows quadratically.
            auto it = std::lower_bound(s.begin(), s.end(), v);
            if (it == s.end() || *it != v)
                s.insert(it, v);
        }
        benchmark::DoNotOptimize(s.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

/* The three structures holding the same 1,000,000 random values, and probes of which about half hit. */
struct lookup_data_t {
    std::vector<uint64_t> sorted;
    std::set<uint64_t> set;
    std::vector<uint64_t> probes;

    lookup_data_t() {
        sorted = random_values(1000000, 1);
        std::sort(sorted.begin(), sorted.end());
        // unique drops only adjacent duplicates, so the sort must come first.
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        set.insert(sorted.begin(), sorted.end());
        std::mt19937_64 rng(2);
        auto misses = random_values(4096, 3);
        probes.resize(8192);
        // Odd slots take a stored value and always hit; even ones take misses[i / 2], up to
        // misses[4095] for i = 8190, and hit only by chance.
        for (size_t i = 0; i < probes.size(); i++)
            probes[i] = i % 2 ? sorted[rng() % sorted.size()] : misses[i / 2];
    }
};

const lookup_data_t &lookup_data() {
    // Built on the first call and shared from then on; callers fetch it before their timed loop,
    // which keeps the setup out of the results.
    static const lookup_data_t data;
    return data;
}

void BM_Uint64ArrayExists(benchmark::State &state) {
    const auto &d = lookup_data();
    const int num = static_cast<int>(d.sorted.size());
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(uint64_array_exists(d.sorted.data(), num, d.probes[i]));
        // The index wraps from 8191 to 0. All three lookup benchmarks step this way, so they share
        // the probe order and the overhead.
        i = (i + 1) % d.probes.size();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_StdSetFind(benchmark::State &state) {
    const auto &d = lookup_data();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.set.find(d.probes[i]) != d.set.end());
        i = (i + 1) % d.probes.size();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SortedVectorLowerBound(benchmark::State &state) {
    const auto &d = lookup_data();
    size_t i = 0;
    for (auto _ : state) {
        auto it = std::lower_bound(d.sorted.begin(), d.sorted.end(), d.probes[i]);
        // A probe above the largest value yields end(), which must be ruled out before the
        // dereference.
        benchmark::DoNotOptimize(it != d.sorted.end() && *it == d.probes[i]);
        i = (i + 1) % d.probes.size();
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

// Iterations(1) fixes a single round per size, so each reported time is that of one complete
// build.
BENCHMARK(BM_Uint64ArrayAdd)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSetInsert)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortedVectorInsert)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Uint64ArrayExists);
BENCHMARK(BM_StdSetFind);
BENCHMARK(BM_SortedVectorLowerBound);

BENCHMARK_MAIN();
