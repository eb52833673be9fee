// MIDI note names ("Do-1" .. "Sol9") and the note description text.
#pragma once

#include <QString>
#include <QStringList>

const QStringList& MidiNoteNames();
QString MidiNoteGetName(int iNote);
// "63(dec) / 3F(hex) / Ré#4"
QString MidiNoteGetStr(int iNote);
