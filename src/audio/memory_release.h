// Giving memory that the process freed back to the system.
#pragma once

namespace quibbet {

// Returns the whole free pages the C library's allocator keeps, in every thread's arena, to the
// system. A transcription frees tens of megabytes of scratch (the spectrogram, the decoders' and the
// voice-activity model's buffers) on the thread that ran it; an allocator that keeps them (glibc
// does, per thread) holds them for as long as the engine waits for the next dictation. Costs a walk
// over the free lists (well under a millisecond for the engine's heap). Any thread.
void return_free_memory();

// Makes every thread allocate from one arena. glibc gives each thread that allocates an arena of its
// own, and what each of them still holds after return_free_memory() adds up: measured with
// bench/memory, 30 dictations left 5 MB more in the engine's anonymous memory with an arena per thread
// than with one shared arena. The engine's threads allocate now and then, never in the audio
// callback, so the one arena's lock costs nothing that shows. Call before the process starts a thread.
void share_one_allocator_arena();

}  // namespace quibbet
