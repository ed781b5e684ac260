// How the process gives memory back to the system. A server that dropped or served many clients
// at once (a crowd of largest packets, members that never read) frees their buffers in pieces
// between the blocks still in use, and the allocator keeps such pieces for the process unless it
// is asked to give back their pages.
#pragma once

#include <cstddef>

// Large blocks (backlogs, buffers of large replies) get mappings of their own from this size on.
constexpr int MMAP_THRESHOLD = 128 * 1024;
// Freed buffers that make a trim worth its walk of the heap. A trim gives back pages that busy
// connections may soon touch again: well above what ordinary traffic frees in a second, so that
// only crowds of dropped or emptied connections pay for it.
constexpr size_t TRIM_AFTER_RELEASED = 16 * 1024 * 1024;

// Lets the memory of dropped connections go back to the system when they are freed. A setting
// of the allocator for the whole process: the program calls it once at start, before it serves.
void MapLargeBuffersApart();
// Counts a buffer of aBytes capacity that was just freed.
void NoteReleased(size_t aBytes);
// Gives the pages of freed heap memory back to the system once TRIM_AFTER_RELEASED bytes were
// freed since the last trim. Its caller bounds how often it runs (about once a second).
void TrimReleased();
