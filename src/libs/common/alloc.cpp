// SPDX-License-Identifier: MIT
// Allocation wrappers: they retry, and when memory stays exhausted they log the caller's file and line
// and end the process, so that no caller ever handles a NULL block.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "log.h"

namespace {

// Attempts follow one another at once, with no pause between them; the tenth failure in a row ends
// the process.
constexpr int ALLOC_TRIES = 10;

kvn_out_of_memory_hook_t out_of_memory_hook = NULL;
std::atomic<bool> out_of_memory_hook_ran{false};

KVN_NORETURN void out_of_memory(const char *file, int line, const char *who, size_t size) {
    ostrel_log(LOG_LVL_CRIT, "[file:%s,line:%d] %s: out of memory. Requested %u bytes.", file, line, who,
               static_cast<unsigned>(size));
    // once: a hook that ran out of memory itself, or another thread that did meanwhile, only exits
    if (NULL != out_of_memory_hook && !out_of_memory_hook_ran.exchange(true))
        out_of_memory_hook();
    std::exit(-1);
}

// A non-null old is only logged: the caller then allocates as usual, and the old block is neither
// freed nor reused.
void report_old(const char *file, int line, const char *who, const void *old) {
    if (old != nullptr)
        ostrel_log(LOG_LVL_CRIT,
                   "[file:%s,line:%d] %s: allocating already allocated memory. Please report this to Ostrel "
                   "developers.",
                   file, line, who);
}

} // namespace

void *kvn_malloc2(const char *file, int line, void *old, size_t size) {
    report_old(file, line, "kvn_malloc", old);
    // malloc(0) may return NULL, which the loop would take for exhausted memory, so an empty
    // request becomes one byte.
    if (size == 0)
        size = 1;
    for (int i = 0; i < ALLOC_TRIES; i++)
        if (void *ptr = std::malloc(size))
            return ptr;
    out_of_memory(file, line, "kvn_malloc", size);
}

void *kvn_calloc2(const char *file, int line, void *old, size_t nmemb, size_t size) {
    report_old(file, line, "kvn_calloc", old);
    if (nmemb == 0)
        nmemb = 1;
    if (size == 0)
        size = 1;
    for (int i = 0; i < ALLOC_TRIES; i++)
        if (void *ptr = std::calloc(nmemb, size))
            return ptr;
    out_of_memory(file, line, "kvn_calloc", nmemb * size);
}

void *kvn_realloc2(const char *file, int line, void *old, size_t size) {
    // realloc(old, 0) may free the block and return NULL, and the next try would then pass a freed
    // pointer.
    if (size == 0)
        size = 1;
    // A failed realloc leaves old valid, so each try can pass it again; a null old makes this a
    // plain allocation.
    for (int i = 0; i < ALLOC_TRIES; i++)
        if (void *ptr = std::realloc(old, size))
            return ptr;
    out_of_memory(file, line, "kvn_realloc", size);
}

char *kvn_strdup2(const char *file, int line, char *old, const char *str) {
    // The old text goes before the copy is made, so str must not point into old.
    std::free(old);
    for (int i = 0; i < ALLOC_TRIES; i++)
        if (char *ptr = ::strdup(str))
            return ptr;
    out_of_memory(file, line, "kvn_strdup", std::strlen(str) + 1);
}

void kvn_set_out_of_memory_hook(kvn_out_of_memory_hook_t hook) {
    out_of_memory_hook = hook;
}
