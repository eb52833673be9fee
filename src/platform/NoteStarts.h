// The way from the MIDI input to the sound output for a note-on: the MIDI
// side hands each note-on over the moment it reads it, on its own thread,
// and the output starts the card's sound in its callback (SoundStarter). No
// library link between the two: the output puts its functions here when it
// is ready to start sounds.
#pragma once

#include <atomic>
#include <cstdint>

namespace spotdeck {

struct NoteStarts {
    // A note-on read at `frame` of the JACK process cycle `jackCycle` (0: not
    // read in a JACK cycle). Returns the play's id, 0 when the note fires
    // no card (or the engine could not take it: then the window fires the
    // card). Never blocks. The note plays whether or not the window comes
    // to its event.
    std::uint32_t (*noteOn)(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint32_t frame,
                            std::uint64_t jackCycle) noexcept = nullptr;
};

inline std::atomic<const NoteStarts*> g_noteStarts{nullptr};

}  // namespace spotdeck
