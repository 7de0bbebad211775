// A fuzz target calls fuzz_accepted() where an input has passed its parser's first read and
// check (the parser took the input in). The seed driver fails a target none of whose seeds
// gets there: seeds that all end at the first check explore nothing behind it.
#pragma once

#include <atomic>

inline std::atomic<unsigned long> fuzz_accept_count{0};

inline void fuzz_accepted() { fuzz_accept_count.fetch_add(1, std::memory_order_relaxed); }
