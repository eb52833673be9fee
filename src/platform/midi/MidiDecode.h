// Pure decisions of the MIDI input component, kept apart from RtMidi so that
// they can be checked without any MIDI service: what a raw message becomes in
// the event queue, and how a port name turns into a product name that stays
// the same from one boot to the next.
#pragma once

#include "platform/midi/MidiInput.h"

#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace spotdeck::midi {

enum class Backend { Alsa, Jack };

// Turns one complete MIDI message into a queue event. Returns false when the
// message is dropped: empty, without a status byte first, timing clock (F8),
// active sensing (FE), a lone end-of-exclusive (F7), too short for its
// status, or with a data byte that has its top bit set.
//  - channel messages keep their status byte (channel included) and data;
//    a note-on with velocity 0 stays a note-on: the reader decides;
//  - one-data-byte messages (Cx, Dx, F1, F3) get Data2 = 0;
//  - messages without data (F6, FA, FB, FC, FF, ...) get Data1 = Data2 = 0;
//  - a system-exclusive message, whatever its length, becomes F0 00 00.
// Bytes after the ones the status needs are ignored. Time is left alone.
bool DecodeMessage(const uint8_t* bytes, std::size_t size, TMyMidiEvent& out);

// The product name of a port, as RtMidi names it, that survives a reboot.
//  - ALSA: RtMidi appends " <client>:<port>" (numbers the sequencer hands out
//    in order of appearance, e.g. "Midi Through:Midi Through Port-0 14:0");
//    that suffix is removed: "Midi Through:Midi Through Port-0".
//  - JACK: the full port name "client:port" is already stable and is kept
//    as it is.
// Surrounding white space is trimmed in both cases.
QString StableProductName(Backend backend, std::string_view rtmidiName);

// Index of the first entry equal to name (exact, case-sensitive), or -1.
int FirstDeviceNamed(const QStringList& productNames, const QString& name);

}  // namespace spotdeck::midi
