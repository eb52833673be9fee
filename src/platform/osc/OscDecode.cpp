/*
 * Turns the bytes of one datagram into a command with its arguments, or into the reason it is
 * refused. Decode walks the packet with a single cursor, pos: the address first, then the type
 * tags, then the arguments the command calls for. Each reader moves the cursor only when its read
 * succeeds, and the text checks run on strings already copied out of the packet. A packet is
 * accepted only when the cursor stops exactly at its end, and a refusal carries no partly filled
 * fields.
 */
#include "OscDecode.h"

#include <cstring>

namespace osc {

namespace {

// An OSC string at data[pos]: its text up to the first NUL, then padding
// NULs to the next multiple of 4. False when it runs past the end or the
// padding is not all NUL.
bool readString(const std::uint8_t* data, std::size_t size, std::size_t* pos, std::string* out)
{
    const std::size_t start = *pos;
    // Keeps size - start below from wrapping round, and refuses a string that would begin at the
    // packet's end.
    if (start >= size)
        return false;
    const void* nul = std::memchr(data + start, 0, size - start);
    if (!nul)
        return false;
    const std::size_t len = std::size_t(static_cast<const std::uint8_t*>(nul) - (data + start));
    // At least one NUL ends the text, so a length that is already a multiple of 4 gains four more:
    // len 3 takes 4 bytes, len 4 takes 8, and the 14 characters of /spotdeck/stop take 16.
    const std::size_t padded = (len + 4) & ~std::size_t(3);
    if (padded > size - start)
        return false;
    for (std::size_t i = start + len; i < start + padded; ++i)
        if (data[i] != 0)
            return false;
    out->assign(reinterpret_cast<const char*>(data + start), len);
    *pos = start + padded;
    return true;
}

bool readInt(const std::uint8_t* data, std::size_t size, std::size_t* pos, std::int32_t* out)
{
    // Neither reader moves pos past size, so this subtraction cannot wrap.
    if (size - *pos < 4)
        return false;
    // Big-endian, put together unsigned so that the top byte can be shifted without signed
    // overflow: FF FF FF FE reads as -2.
    const std::uint8_t* p = data + *pos;
    *out = std::int32_t(std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
                        std::uint32_t(p[3]));
    *pos += 4;
    return true;
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF)
// without control characters.
bool cleanText(const std::string& s)
{
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned c = p[i];
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F)
                return false;
            ++i;
            continue;
        }
        int more;
        std::uint32_t cp;
        // C0 and C1 could only begin overlong forms, so they are left out. For C3 A9 the lead byte
        // gives 3, and the loop makes it 3 << 6 | 29 hex = E9 hex.
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The sequence needs more + 1 bytes; a text that ends inside it is refused before the loop
        // can read past its end.
        if (n - i <= std::size_t(more))
            return false;
        for (int k = 1; k <= more; ++k) {
            const unsigned cc = p[i + std::size_t(k)];
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Catches what the lead byte alone cannot tell: E0 80 80 decodes to 0, below 800 hex, and
        // so is overlong. The last range, 80 to 9F hex, holds the control characters that take two
        // bytes in UTF-8.
        if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0x80 && cp < 0xA0))
            return false;
        i += std::size_t(more) + 1;
    }
    return true;
}

bool hexText(const std::string& s)
{
    // An empty hash is refused, so Server::SetSetHash puts "0" in its place; otherwise the whole
    // heartbeat would be dropped.
    if (s.empty() || s.size() > kMaxHash)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

Decoded rejected(Reject r)
{
    Decoded d;
    d.reject = r;
    return d;
}

} // namespace

Decoded Decode(const std::uint8_t* data, std::size_t size)
{
    // Must come before any byte is read: the server passes the real length of a datagram that was
    // cut, which can be more than its buffer holds.
    if (size > kMaxPacket)
        return rejected(Reject::Oversized);
    if (!data || size == 0 || size % 4 != 0)
        return rejected(Reject::Malformed);
    std::size_t pos = 0;
    std::string address, tags;
    if (!readString(data, size, &pos, &address))
        return rejected(Reject::Malformed);
    // A bundle is told apart from garbage: it counts as Unknown, not Malformed.
    if (address.empty() || address[0] != '/')
        return rejected(address == "#bundle" ? Reject::Unknown : Reject::Malformed);
    // The type tags may be missing in old senders' messages without
    // arguments.
    if (pos < size) {
        if (!readString(data, size, &pos, &tags) || tags.empty() || tags[0] != ',')
            return rejected(Reject::Malformed);
    } else {
        tags = ",";
    }

    static const struct {
        const char* address;
        Command command;
    } kAddresses[] = {
        {"/spotdeck/fire", Command::FirePlace},     {"/spotdeck/stop", Command::Stop},
        {"/spotdeck/select", Command::Select},      {"/spotdeck/subscribe", Command::Subscribe},
        {"/spotdeck/unsubscribe", Command::Unsubscribe}, {"/spotdeck/wall", Command::Wall},
        {"/spotdeck/fadeout", Command::FadeOut},     {"/spotdeck/cue", Command::Cue},
        {"/spotdeck/peer/beat", Command::PeerBeat},   {"/spotdeck/peer/fire", Command::PeerFire},
        {"/spotdeck/peer/stop", Command::PeerStop},   {"/spotdeck/peer/fadeout", Command::PeerFadeOut},
    };
    Command command = Command::None;
    for (const auto& a : kAddresses)
        if (address == a.address)
            command = a.command;
    if (command == Command::None)
        return rejected(Reject::Unknown);

    Decoded d;
    switch (command) {
    case Command::FirePlace:
    case Command::Select:
    case Command::Cue:
        // Tags that do not fit the command are BadArguments; tags that fit but whose value is cut
        // short are Malformed.
        if (tags == ",i") {
            if (!readInt(data, size, &pos, &d.place))
                return rejected(Reject::Malformed);
        } else if (tags == ",s" && command == Command::FirePlace) {
            if (!readString(data, size, &pos, &d.name))
                return rejected(Reject::Malformed);
            if (d.name.empty() || d.name.size() > kMaxName || !cleanText(d.name))
                return rejected(Reject::BadArguments);
            // The switch was entered on FirePlace, so this changes only the place test below,
            // which a fire by name skips because its place stays 0, and the command reported.
            command = Command::FireName;
        } else {
            return rejected(Reject::BadArguments);
        }
        if (command != Command::FireName && d.place < 1)
            return rejected(Reject::BadArguments);
        break;
    case Command::PeerBeat:
        if (tags != ",isi")
            return rejected(Reject::BadArguments);
        if (!readInt(data, size, &pos, &d.number) || !readString(data, size, &pos, &d.name) ||
            !readInt(data, size, &pos, &d.state))
            return rejected(Reject::Malformed);
        // One bit beyond the two known ones refuses the beat: state 3 passes, state 4 does not.
        if (!hexText(d.name) || (d.state & ~(kPeerMain | kPeerOnAir)) != 0)
            return rejected(Reject::BadArguments);
        break;
    case Command::PeerFire:
        if (tags != ",is")
            return rejected(Reject::BadArguments);
        if (!readInt(data, size, &pos, &d.place) || !readString(data, size, &pos, &d.name))
            return rejected(Reject::Malformed);
        // Unlike in a fire by name, an empty name passes here.
        if (d.place < 1 || d.name.size() > kMaxName || !cleanText(d.name))
            return rejected(Reject::BadArguments);
        break;
    case Command::PeerFadeOut:
        if (tags != ",i")
            return rejected(Reject::BadArguments);
        if (!readInt(data, size, &pos, &d.number))
            return rejected(Reject::Malformed);
        // From one millisecond to ten minutes; zero and negative lengths are refused.
        if (d.number < 1 || d.number > 600000)
            return rejected(Reject::BadArguments);
        break;
    default:
        if (tags != ",")
            return rejected(Reject::BadArguments);
        break;
    }
    // nothing may follow the arguments
    if (pos != size)
        return rejected(Reject::Malformed);
    d.command = command;
    return d;
}

const char* RejectName(Reject r)
{
    switch (r) {
    case Reject::None: return "none";
    case Reject::Oversized: return "oversized";
    case Reject::Malformed: return "malformed";
    case Reject::Unknown: return "unknown";
    case Reject::BadArguments: return "bad arguments";
    }
    return "?";
}

} // namespace osc
