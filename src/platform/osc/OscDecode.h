// Remote control packets (OSC over UDP): what one datagram asks for, or why
// it is refused. Bytes in, a command or a rejection out: no state, no I/O,
// nothing taken from the packet but a card's place or name.
//
// The address space:
//   /spotdeck/fire ,i       fires the card at that place on the wall (1 = first)
//   /spotdeck/fire ,s       fires the first card of that name
//   /spotdeck/stop          stops what plays
//   /spotdeck/fadeout       fades what plays out, then stops (the set fade time)
//   /spotdeck/select ,i     selects the card at that place (fires nothing)
//   /spotdeck/subscribe     the sender gets the feedback messages
//   /spotdeck/unsubscribe   it stops getting them
//   /spotdeck/wall          the sender gets the wall's cards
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

enum class Command : std::uint8_t { None, FirePlace, FireName, Stop, Select, Subscribe, Unsubscribe, Wall, FadeOut };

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
    std::int32_t place = 0;   // FirePlace, Select: 1 = first card
    std::string name;         // FireName: valid UTF-8, no control characters
    bool ok() const { return reject == Reject::None; }
};

Decoded Decode(const std::uint8_t* data, std::size_t size);

const char* RejectName(Reject r);

} // namespace osc
