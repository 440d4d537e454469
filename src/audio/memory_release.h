// Giving memory that the process freed back to the system.
#pragma once

namespace quibbet {

// Returns the whole free pages the C library's allocator keeps, in every thread's arena, to the
// system. A transcription frees tens of megabytes of scratch (the spectrogram, the decoders' and the
// voice-activity model's buffers) on the thread that ran it; an allocator that keeps them (glibc
// does, per thread) holds them for as long as the engine waits for the next dictation. Costs a walk
// over the free lists (well under a millisecond for the engine's heap). Any thread.
void return_free_memory();

}  // namespace quibbet
