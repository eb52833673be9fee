// Remote control packets (OSC over UDP): what one datagram asks for, or why
// it is refused. Bytes in, a command or a rejection out: no state, no I/O,
// nothing taken from the packet but a card's place or name (and, from the
// peer machine alone, its set's hash, its state and a fade's length).
//
// The address space:
//   /spotdeck/fire ,i       fires the card at that place on the wall (1 = first)
//   /spotdeck/fire ,s       fires the first card of that name
//   /spotdeck/stop          stops what plays
//   /spotdeck/fadeout       fades what plays out, then stops (the set fade time)
//   /spotdeck/select ,i     selects the card at that place (fires nothing)
//   /spotdeck/cue ,i        pre-listens to the card at that place (off air)
//   /spotdeck/subscribe     the sender gets the feedback messages
//   /spotdeck/unsubscribe   it stops getting them
//   /spotdeck/wall          the sender gets the wall's cards
// Between a main machine and its backup (taken from that peer alone):
//   /spotdeck/peer/beat ,isi     a heartbeat: its count, the sender's card-set
//                                hash (1 to 64 hexadecimal digits), its state
//                                (kPeerMain, kPeerOnAir)
//   /spotdeck/peer/fire ,is      the main started the card at that place, of
//                                that name
//   /spotdeck/peer/stop          the main stopped what plays
//   /spotdeck/peer/fadeout ,i    the main fades what plays out over ms
//                                milliseconds (1 to 600,000)
// Bundles, other addresses, other argument types and packets that break
// the OSC 1.0 layout are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace osc {

// The largest datagram taken; longer ones are refused unread.
constexpr std::size_t kMaxPacket = 1024;
// The longest card name a fire by name may carry (bytes of UTF-8).
constexpr std::size_t kMaxName = 256;

enum class Command : std::uint8_t {
    None, FirePlace, FireName, Stop, Select, Subscribe, Unsubscribe, Wall, FadeOut, Cue,
    PeerBeat, PeerFire, PeerStop, PeerFadeOut,
};

// A heartbeat's state bits.
constexpr std::int32_t kPeerMain = 1;    // the sender is the main machine
constexpr std::int32_t kPeerOnAir = 2;   // the sender holds the air (a backup that took over)
constexpr std::size_t kMaxHash = 64;

// Whether a command is one of the peer link's.
constexpr bool IsPeer(Command c)
{
    return c == Command::PeerBeat || c == Command::PeerFire || c == Command::PeerStop || c == Command::PeerFadeOut;
}

enum class Reject : std::uint8_t {
    None,
    Oversized,      // longer than kMaxPacket
    Malformed,      // not an OSC message: layout, padding, lengths, text
    Unknown,        // an address outside the program's (or a bundle)
    BadArguments,   // a known address with the wrong arguments
};

struct Decoded {
    Command command = Command::None;
    Reject reject = Reject::None;
    std::int32_t place = 0;   // FirePlace, Select, Cue, PeerFire: 1 = first card
    std::string name;         // FireName, PeerFire: valid UTF-8, no control characters;
                              // PeerBeat: the card-set hash (hexadecimal digits)
    std::int32_t number = 0;  // PeerBeat: its count; PeerFadeOut: milliseconds
    std::int32_t state = 0;   // PeerBeat: kPeerMain, kPeerOnAir
    bool ok() const { return reject == Reject::None; }
};

Decoded Decode(const std::uint8_t* data, std::size_t size);

const char* RejectName(Reject r);

} // namespace osc
