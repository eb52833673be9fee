// The sound output on a JACK server, on libjack directly: two output ports
// of the program's one client "Spotdeck" (platform/jack/JackClient.h, shared
// with the JACK MIDI input) that connect themselves to the first two
// physical playback ports, and the pre-listen bus's two ports "cue_1" and
// "cue_2", which connect nowhere by themselves (the operator connects them
// to headphones). The server's shutdown notice marks the output
// failed at once, so that the sound that plays ends without waiting for the
// callbacks to stop.
#pragma once

#include "OutputBackend.h"

#include <memory>

class AudioOutput;

// Opens, activates and connects the client; throws std::runtime_error when
// no server runs or the client cannot be set up. May block for as long as
// the server takes to answer: only ever built on an opening thread.
std::unique_ptr<OutputBackend> OpenJackOutput(AudioOutput& out);
