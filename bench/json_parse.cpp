// The JSON reader (json::parse_json) on one object of N keys, inside a page
// call's message, against the former page-call reader (kept here as the
// reference: a SAX builder appending to ordered_json's lists with a hash
// index of the keys) and nlohmann's own parse (json's std::map objects;
// ordered_json only up to 40,000 keys: its cost grows with the square of the
// key count). `per_key` is the time per key: flat from 10,000 to 100,000
// keys when the cost is linear.
//
// `wide_and_deep`: 512 nested objects, each with its child first and then
// N keys, where a list that copies its members on growth copies the subtree
// below every level again and again.
//
//   build/bench_json_parse
#include "collect.hpp"
#include "report.hpp"
#include "json/json.hpp"

#include <benchmark/benchmark.h>

#include <unordered_map>
#include <vector>

namespace {

using Json = plovin::json::Json;

// Builds JSON texts of a chosen size, times several readers on them, and compares the chosen
// results. One text puts all its numbered keys in a single object three levels down, the other
// spreads them over hundreds of nested levels. Texts are built before the timed loops, so only
// reading and freeing the values is measured. The reference reader receives parser events, keeps a
// stack of open containers and puts each value into the innermost one. The main function then
// looks up results by benchmark name and argument, so those names must agree with the
// registrations.
std::string object_text(std::int64_t keys) {
    std::string text = R"({"name":"common_get_download_path","args":{"params":{)";
    for (std::int64_t i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return text + "}}}";
}

// With 511 opened levels around an innermost empty object the depth is 512, exactly the most
// ReferenceBuilder accepts. Shortened to two wrappers and one key, the text is
// {"child":{"child":{},"k0":0},"k0":0}. The tail can begin with a comma because a child always
// comes before it.
std::string wide_and_deep_text(std::int64_t keys) {
    std::string tail;
    for (std::int64_t i = 0; i < keys; ++i) tail += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    std::string text;
    for (int level = 0; level < 511; ++level) text += "{\"child\":";
    text += "{}";
    for (int level = 0; level < 511; ++level) text += tail + "}";
    return text;
}

// The former page-call reader, as it was.
class ReferenceBuilder {
public:
    // Each event handler returns true to let the parser go on; false stops it and makes sax_parse
    // return false.
    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(Json::number_integer_t v) { return put(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
    bool number_float(Json::number_float_t v, const std::string&) { return put(v); }
    bool string(std::string& v) { return put(std::move(v)); }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
    // The key arrives before its value, so it waits in key_ until place uses it for the next value
    // or container.
    bool key(std::string& k) {
        key_ = std::move(k);
        return true;
    }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    // Both stacks shrink here because an object has an entry in each. An array has none in keys_,
    // so end_array pops only open_.
    bool end_object() {
        open_.pop_back();
        keys_.pop_back();
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
    Json root_;

private:
    using Members = std::vector<std::pair<const std::string, Json>>;
    // The container is placed in its parent before it is pushed, since place takes the top of
    // open_ as the parent. The stored pointers stay valid because a parent's list can't grow while
    // a child is open: new values go to the innermost container until that one closes.
    bool open(Json container) {
        // With 512 containers already open the next one is refused, which ends the parse.
        if (open_.size() >= 512) return false;
        Json* slot = place(std::move(container));
        open_.push_back(slot);
        if (slot->is_object()) keys_.emplace_back();
        return true;
    }
    bool put(Json v) {
        place(std::move(v));
        return true;
    }
    // Stores the value in the innermost open container, or as the root when none is open, and
    // returns its address there so that open can push it.
    Json* place(Json v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& top = *open_.back();
        if (top.is_array()) {
            auto& items = top.get_ref<Json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        // Going through the underlying vector bypasses ordered_map's own insertion, which searches
        // all keys one after another. The hash index in keys_ does the duplicate check instead.
        auto& members = static_cast<Members&>(top.get_ref<Json::object_t&>());
        auto& seen = keys_.back();
        // A repeated key keeps its first position and takes the latest value: {"a":1,"b":2,"a":3}
        // becomes a = 3, then b = 2.
        if (auto it = seen.find(key_); it != seen.end()) {
            members[it->second].second = std::move(v);
            return &members[it->second].second;
        }
        // The index must be taken before the append, when size() is still the new member's
        // position, and the key copied before the next line moves it away.
        seen.emplace(key_, members.size());
        // The const key makes the pair's move constructor one that may throw, so a growing vector
        // copies its members instead of moving them. For a first child that means copying its
        // whole subtree, the cost the wide and deep text brings out.
        members.emplace_back(std::move(key_), std::move(v));
        return &members.back().second;
    }
    std::vector<Json*> open_;
    std::vector<std::unordered_map<std::string, std::size_t>> keys_;
    std::string key_;
};

Json reference_read(const std::string& text) {
    ReferenceBuilder builder;
    // The final true is strict mode: anything but white space after the value fails the parse. A
    // failure comes back as JSON null.
    if (!Json::sax_parse(text, &builder, Json::input_format_t::json, true)) return nullptr;
    return std::move(builder.root_);
}

// The counter is the key count of one iteration. The rate flag scales it by iterations and divides
// by time, and the invert flag turns keys per second into seconds per key: 10,000 keys in 2 ms
// show as 200 ns.
void per_key(benchmark::State& state, std::int64_t keys) {
    state.counters["per_key"] =
        benchmark::Counter(static_cast<double>(keys), benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

void json_reader(benchmark::State& state) {
    const std::string text = object_text(state.range(0));
    for (auto _ : state) {
        auto value = plovin::json::parse_json(text, "bench");
        if (!value) state.SkipWithError(value.error().c_str());
        benchmark::DoNotOptimize(value);
    }
    per_key(state, state.range(0));
}
void reference_reader(benchmark::State& state) {
    const std::string text = object_text(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(reference_read(text));
    per_key(state, state.range(0));
}
void json_parse(benchmark::State& state) {
    const std::string text = object_text(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
    per_key(state, state.range(0));
}
void ordered_json_parse(benchmark::State& state) {
    const std::string text = object_text(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
    per_key(state, state.range(0));
}

void wide_and_deep_json_reader(benchmark::State& state) {
    const std::string text = wide_and_deep_text(state.range(0));
    for (auto _ : state) {
        auto value = plovin::json::parse_json(text, "bench");
        if (!value) state.SkipWithError(value.error().c_str());
        benchmark::DoNotOptimize(value);
    }
    // Only the 511 wrapping levels carry numbered keys, so an argument of 64 means 32,704 keys;
    // the "child" keys are not counted.
    per_key(state, 511 * state.range(0));
}
void wide_and_deep_reference_reader(benchmark::State& state) {
    const std::string text = wide_and_deep_text(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(reference_read(text));
    per_key(state, 511 * state.range(0));
}

BENCHMARK(json_reader)->Arg(10000)->Arg(20000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(reference_reader)->Arg(10000)->Arg(20000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(json_parse)->Arg(10000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond);
// Iterations(1) stops the library from repeating this parse to fill its minimum running time.
BENCHMARK(ordered_json_parse)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(wide_and_deep_json_reader)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(wide_and_deep_reference_reader)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const auto s = plovin::bench::run_benchmarks(argc, argv);
    // Checked first because at() throws for a missing name. The results are in seconds, so 1e3
    // gives milliseconds and 1e9 nanoseconds below. If 10,000 keys take 2 ms and 100,000 take 20
    // ms, both come to 200 ns per key and the ratio is 1; quadratic cost would give 10.
    for (const char* name : {"json_reader/10000", "json_reader/100000", "reference_reader/100000",
                             "wide_and_deep_json_reader/64", "wide_and_deep_reference_reader/64"})
        if (!s.contains(name)) return 1;
    plovin::bench::Figure("JSON reader, 100,000 keys",
                          1e3 * s.at("json_reader/100000"),
                          "reference reader",
                          1e3 * s.at("reference_reader/100000"),
                          "ms")
        .ratio_at_most(1.5)
        .report();
    // Linear: the time per key as flat at 100,000 keys as at 10,000.
    plovin::bench::Figure("JSON reader per key, 100,000 keys",
                          1e9 * s.at("json_reader/100000") / 100000,
                          "per key, 10,000 keys",
                          1e9 * s.at("json_reader/10000") / 10000,
                          "ns")
        .ratio_at_most(1.5)
        .report();
    // No limit is set on this ratio, so the figure is reported for comparison only.
    plovin::bench::Figure("JSON reader, 512 levels of 64 keys",
                          1e3 * s.at("wide_and_deep_json_reader/64"),
                          "reference reader",
                          1e3 * s.at("wide_and_deep_reference_reader/64"),
                          "ms")
        .report();
    return 0;
}
