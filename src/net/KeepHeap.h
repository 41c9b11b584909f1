#pragma once

#include <malloc.h>

// Every cycle builds the lines of all downloaded logs (about twice their bytes) and frees them
// again a minute before it needs that memory anew. glibc hands freed memory back to the system
// (blocks above its mmap threshold at once, a thread's own heap whenever it empties) and it is
// faulted in again by the next download, which on some machines costs more than the transfer.
// Called first thing in main: the lines come from one heap for all threads (they are built on
// the download thread), large blocks from the heap instead of fresh mappings, and up to 128 MiB
// of freed heap is kept. The peak stays what one cycle needs.
inline void KeepFreedHeap()
{
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
}
