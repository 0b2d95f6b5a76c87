#pragma once
// The sound of one part for a re-encode: decodes the part's audio and hands
// exactly its stretch to the assembler, with silence where the file has none.
// Runs on the re-encode's audio thread.
#include <atomic>
#include <cstdint>

#include "media/export/audio_assembler.h"
#include "media/export/export_part.h"

namespace pm::media_export {

// `need`: the part's length in samples at the assembler's rate. Not
// thread-safe on the same assembler.
int assemblePartAudio(const Part& part, std::int64_t need, AudioAssembler& out, const AudioAssembler::Sink& sink,
                      const std::atomic<bool>& cancel);

}  // namespace pm::media_export
