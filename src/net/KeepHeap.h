#pragma once

#include <malloc.h>

// A whole download (the first cycle, a rotated log, a server that ignores ranges) builds the
// lines of its log, about twice its bytes, and frees the lines of the one before. glibc hands
// freed memory back to the system (blocks above its mmap threshold at once, the heap's top above
// its trim threshold, a thread's own heap whenever it empties) and the next download faults it
// in again, which on some machines costs more than the transfer. Called first thing in main: one
// heap for all threads (the lines are built on the download thread), large blocks from the heap
// instead of fresh mappings, and up to 256 MiB of freed heap kept (five 10 MB logs downloaded
// whole and freed at once fit; with 128 MiB their top went back at every download). The peak
// stays what one cycle needs.
inline void KeepFreedHeap()
{
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
}
