// Peak heap of a stretch of code, counted in the allocator.
#ifndef OVPOD_BENCH_HEAP_HOOK_H
#define OVPOD_BENCH_HEAP_HOOK_H

namespace heap {

struct stats {
    long long peak;   // highest live total since start(), in bytes
    long long live;   // live total at stop()
    long long allocs; // allocations made
};

bool available(); // false when built without the allocator hook
void start();
stats stop();

} // namespace heap

#endif
