/*
 * Builds the 128 note names once, on first use, and serves lookups and description texts from that
 * table.
 */
#include "inputs/uMidiNotes.h"

const QStringList& MidiNoteNames()
{
    static const QStringList names = [] {
        static const char* const kPitch[12] = {"Do", "Do#", "Ré", "Ré#", "Mi", "Fa",
                                               "Fa#", "Sol", "Sol#", "La", "La#", "Si"};
        QStringList l;
        // Note 63: 63 % 12 = 3 gives "Ré#", 63 / 12 - 1 = 4, so "Ré#4".
        for (int n = 0; n < 128; ++n)
            l << QString::fromUtf8(kPitch[n % 12]) + QString::number(n / 12 - 1);
        return l;
    }();
    return names;
}

QString MidiNoteGetName(int iNote)
{
    if (iNote < 0 || iNote > 127)
        return QString();
    return MidiNoteNames().at(iNote);
}

QString MidiNoteGetStr(int iNote)
{
    // Out of range the name is empty but the numbers stay: 200 gives "200(dec) / C8(hex) / ".
    return QStringLiteral("%1(dec) / %2(hex) / %3")
        .arg(iNote)
        .arg(QString::number(iNote, 16).toUpper().rightJustified(2, QLatin1Char('0')))
        .arg(MidiNoteGetName(iNote));
}
