#include "platform/midi/MidiDecode.h"

namespace spotdeck::midi {

namespace {

// Number of data bytes that follow a status byte, or -1 when the status
// byte is never queued on its own.
int DataBytesFor(uint8_t status)
{
    switch (status & 0xF0) {
    case 0x80:  // note off
    case 0x90:  // note on
    case 0xA0:  // polyphonic pressure
    case 0xB0:  // controller
    case 0xE0:  // pitch bend
        return 2;
    case 0xC0:  // program change
    case 0xD0:  // channel pressure
        return 1;
    default:
        break;
    }
    switch (status) {
    case 0xF1:  // time code quarter frame
    case 0xF3:  // song select
        return 1;
    case 0xF2:  // song position
        return 2;
    case 0xF7:  // end of exclusive without its start
    case 0xF8:  // timing clock
    case 0xFE:  // active sensing
        return -1;
    default:    // F4, F5, F6, F9, FA, FB, FC, FD, FF
        return 0;
    }
}

bool IsDigits(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

}  // namespace

bool DecodeMessage(const uint8_t* bytes, std::size_t size, TMyMidiEvent& out)
{
    if (bytes == nullptr || size == 0)
        return false;
    const uint8_t status = bytes[0];
    if (status < 0x80)
        return false;  // data byte without status (running status is not used by RtMidi)
    if (status == 0xF0) {
        out.MidiMessage = 0xF0;
        out.Data1 = 0;
        out.Data2 = 0;
        return true;
    }
    const int n = DataBytesFor(status);
    if (n < 0 || size < static_cast<std::size_t>(1 + n))
        return false;
    for (int i = 1; i <= n; ++i)
        if (bytes[i] & 0x80)
            return false;
    out.MidiMessage = status;
    out.Data1 = n >= 1 ? bytes[1] : 0;
    out.Data2 = n >= 2 ? bytes[2] : 0;
    return true;
}

QString StableProductName(Backend backend, std::string_view name)
{
    if (backend == Backend::Alsa) {
        // "<client name>:<port name> <client>:<port>" -> drop the last word
        // when it is two numbers around a colon.
        const auto space = name.find_last_of(' ');
        if (space != std::string_view::npos) {
            const std::string_view tail = name.substr(space + 1);
            const auto colon = tail.find(':');
            if (colon != std::string_view::npos && IsDigits(tail.substr(0, colon))
                && IsDigits(tail.substr(colon + 1)))
                name = name.substr(0, space);
        }
    }
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).trimmed();
}

int FirstDeviceNamed(const QStringList& productNames, const QString& name)
{
    return static_cast<int>(productNames.indexOf(name));
}

}  // namespace spotdeck::midi
