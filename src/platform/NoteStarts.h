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
    // read in a JACK cycle). Returns the start's ticket, 0 when none was
    // asked for. Never blocks.
    std::uint32_t (*noteOn)(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint32_t frame,
                            std::uint64_t jackCycle) noexcept = nullptr;
    // The event with that ticket could not be queued for the window: the
    // start is called off when it has not happened yet.
    void (*withdraw)(std::uint32_t ticket) noexcept = nullptr;
};

inline std::atomic<const NoteStarts*> g_noteStarts{nullptr};

}  // namespace spotdeck
