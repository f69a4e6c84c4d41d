// SPDX-License-Identifier: MIT
// JSON benchmarks: the sender's request of 250 values built with the writer, side by side with RapidJSON's
// Writer into a StringBuffer, and the worker's read of a typical answer (open, then "response" and "info").
#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <string>
#include <vector>

#include "json.h"

namespace {

struct value_t {
    std::string host, key, value;
};

/* 250 values of realistic lengths; some keys and values hold quotes, slashes, tabs or line feeds. */
std::vector<value_t> make_batch() {
    // The lists hold 4, 6 and 7 entries, so a combination of host, key and value first repeats
    // after 84 items, their least common multiple. Item 249, the last, takes hosts[1], keys[3] and
    // values[4].
    const char *hosts[] = {"web-frontend-01.example.com", "db02", "cache-node-17.dc2.example.net", "gw"};
    const char *keys[] = {"system.cpu.load[percpu,avg1]",   "vfs.fs.size[/var/log,pused]",
                          "net.if.in[\"eth0\",bytes]",      "app.requests",
                          "log.last[\"/var/log/app.log\"]", "custom.metric.queue_length[orders,pending]"};
    const char *values[] = {
        "0.753", "18446744073",
        "OK",    "2024-06-01 12:00:03 worker 7: request \"GET /api/v1/items\" took 153 ms",
        "-12.5", "line one\nline two\ttabbed",
        "42"};
    std::vector<value_t> batch;
    for (size_t i = 0; i < 250; i++)
        batch.push_back({hosts[i % ARRSIZE(hosts)], keys[i % ARRSIZE(keys)], values[i % ARRSIZE(values)]});
    return batch;
}

void BM_request_ostrel(benchmark::State &state) {
    const std::vector<value_t> batch = make_batch();
    static kvn_json_writer_t j; /* the record is large; the sender keeps one and cleans it per request */
    kvn_json_init(&j, KVN_JSON_BUILTIN_SIZE);

    for (auto _ : state) {
        // Cleaning starts every round with an empty request, while the init above runs once, ahead
        // of the timed loop.
        kvn_json_clean(&j);
        kvn_json_addstring(&j, "request", "sender data", JSON_VALUE_STRING);
        kvn_json_addarray(&j, "data");
        for (const value_t &v : batch) {
            // Elements of an array carry no name, hence NULL; the close after the three strings
            // ends this object, so the next one becomes its sibling.
            kvn_json_addobject(&j, NULL);
            kvn_json_addstring(&j, "host", v.host.c_str(), JSON_VALUE_STRING);
            kvn_json_addstring(&j, "key", v.key.c_str(), JSON_VALUE_STRING);
            kvn_json_addstring(&j, "value", v.value.c_str(), JSON_VALUE_STRING);
            kvn_json_close(&j);
        }
        // This ends the "data" array. The outermost object is neither opened nor closed by a call
        // here, unlike in the RapidJSON version.
        kvn_json_close(&j);
        // Together with the clobber below, this makes the compiler assume the text is read, so the
        // writes that build it cannot be dropped.
        benchmark::DoNotOptimize(j.text);
        benchmark::ClobberMemory();
    }
    // Each round rebuilds the same text, so the length left by the last one is the size of a
    // single request, not a sum.
    state.counters["bytes"] = static_cast<double>(j.length);
    kvn_json_free(&j);
}
BENCHMARK(BM_request_ostrel);

void BM_request_rapidjson(benchmark::State &state) {
    const std::vector<value_t> batch = make_batch();
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);

    for (auto _ : state) {
        buffer.Clear();
        // Clear empties the buffer but not the writer's own state. A writer that has completed a
        // root value must be reset before it may start another.
        writer.Reset(buffer);
        writer.StartObject();
        writer.Key("request");
        writer.String("sender data");
        writer.Key("data");
        writer.StartArray();
        for (const value_t &v : batch) {
            writer.StartObject();
            writer.Key("host");
            // The known length spares RapidJSON a strlen, whereas the writer above is given only
            // the C string.
            writer.String(v.host.c_str(), static_cast<rapidjson::SizeType>(v.host.size()));
            writer.Key("key");
            writer.String(v.key.c_str(), static_cast<rapidjson::SizeType>(v.key.size()));
            writer.Key("value");
            writer.String(v.value.c_str(), static_cast<rapidjson::SizeType>(v.value.size()));
            writer.EndObject();
        }
        writer.EndArray();
        writer.EndObject();
        benchmark::DoNotOptimize(buffer.GetString());
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(buffer.GetSize());
}
BENCHMARK(BM_request_rapidjson);

/* The answer is copied first in every round, since opening compacts it in place. */
void BM_answer_open_and_read(benchmark::State &state) {
    const char answer[] = "{\"response\":\"success\",\"info\":\"processed: 250; failed: 0; total: 250; "
                          "seconds spent: 0.003512\"}";
    char text[sizeof(answer)];
    char response[2048], info[2048];

    for (auto _ : state) {
        std::memcpy(text, answer, sizeof(answer));
        kvn_json_span_t span;
        // The order matters: the span is usable only after a successful open, and response is
        // compared only once it has been filled.
        if (SUCCEED != kvn_json_open(text, &span) ||
            SUCCEED != kvn_json_value_by_name(&span, "response", response, sizeof(response)) ||
            0 != std::strcmp(response, "success") ||
            SUCCEED != kvn_json_value_by_name(&span, "info", info, sizeof(info))) {
            // SkipWithError does not leave the loop by itself, so the break must follow.
            state.SkipWithError("the answer did not read");
            break;
        }
        benchmark::DoNotOptimize(info);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_answer_open_and_read);

} // namespace

BENCHMARK_MAIN();
