// Deterministic generator of podcast feeds that look like the ones found in
// the wild: channel artwork, namespaced extras, long HTML show notes (CDATA
// and entity-escaped), mixed date zones and duration forms, some non-ASCII.
#ifndef OVPOD_BENCH_FEEDGEN_H
#define OVPOD_BENCH_FEEDGEN_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace feedgen {

enum class kind { rss, atom };

enum class notes {
    typical,     // log-normal lengths around a few KB
    heavy_tailed // Pareto lengths: most short, a few very long (transcripts)
};

struct params {
    kind format = kind::rss;
    int items = 500;
    notes shape = notes::typical;
    uint64_t seed = 1;
    // Wanted size in bytes; the note lengths are scaled to land at or just
    // below it (within about 1%).
    size_t target_bytes = 2000000;
};

// scale, when given, carries the note scale between calls: a positive
// value is used as is (one build); otherwise the one found is stored there.
std::string make(const params &p, double *scale = nullptr);

} // namespace feedgen

#endif
