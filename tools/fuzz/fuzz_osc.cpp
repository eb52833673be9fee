// libFuzzer entry for the remote control's packet decoder: the input is one
// UDP datagram.
//
// Besides crashes and reads out of bounds, it checks what must hold for any
// datagram:
// - a datagram is taken or refused, never both;
// - what is taken names a card only by a place of 1 or more, or by a
//   non-empty name of at most kMaxName bytes without control characters;
// - a taken command written again as OSC decodes to the same command (the
//   writer below has a case for every command: the build makes a missing
//   one an error);
// - the same bytes decode the same way twice.
#include "OscDecode.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

#define check(ok) ((ok) ? void() : fail(#ok, __LINE__))

[[noreturn]] void fail(const char* what, int line)
{
    std::fprintf(stderr, "fuzz_osc.cpp:%d: check failed: %s\n", line, what);
    std::abort();
}

void putString(std::vector<std::uint8_t>& b, const std::string& s)
{
    b.insert(b.end(), s.begin(), s.end());
    do
        b.push_back(0);
    while (b.size() % 4 != 0);
}

void putInt(std::vector<std::uint8_t>& b, std::int32_t v)
{
    const auto u = std::uint32_t(v);
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back(std::uint8_t(u >> shift));
}

std::vector<std::uint8_t> encode(const osc::Decoded& d)
{
    std::vector<std::uint8_t> b;
    switch (d.command) {
    case osc::Command::FirePlace: putString(b, "/spotdeck/fire"); putString(b, ",i"); putInt(b, d.place); break;
    case osc::Command::FireName: putString(b, "/spotdeck/fire"); putString(b, ",s"); putString(b, d.name); break;
    case osc::Command::Select: putString(b, "/spotdeck/select"); putString(b, ",i"); putInt(b, d.place); break;
    case osc::Command::Cue: putString(b, "/spotdeck/cue"); putString(b, ",i"); putInt(b, d.place); break;
    case osc::Command::Stop: putString(b, "/spotdeck/stop"); putString(b, ","); break;
    case osc::Command::Subscribe: putString(b, "/spotdeck/subscribe"); putString(b, ","); break;
    case osc::Command::Unsubscribe: putString(b, "/spotdeck/unsubscribe"); putString(b, ","); break;
    case osc::Command::Wall: putString(b, "/spotdeck/wall"); putString(b, ","); break;
    case osc::Command::FadeOut: putString(b, "/spotdeck/fadeout"); putString(b, ","); break;
    case osc::Command::PeerBeat:
        putString(b, "/spotdeck/peer/beat"); putString(b, ",isi"); putInt(b, d.number); putString(b, d.name);
        putInt(b, d.state);
        break;
    case osc::Command::PeerFire:
        putString(b, "/spotdeck/peer/fire"); putString(b, ",is"); putInt(b, d.place); putString(b, d.name);
        break;
    case osc::Command::PeerStop: putString(b, "/spotdeck/peer/stop"); putString(b, ","); break;
    case osc::Command::PeerFadeOut: putString(b, "/spotdeck/peer/fadeout"); putString(b, ",i"); putInt(b, d.number); break;
    case osc::Command::None: break;
    }
    return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const osc::Decoded d = osc::Decode(data, size);
    check(d.ok() == (d.command != osc::Command::None));
    if (!d.ok())
        check(d.name.empty());
    if (d.command == osc::Command::FirePlace || d.command == osc::Command::Select || d.command == osc::Command::Cue ||
        d.command == osc::Command::PeerFire)
        check(d.place >= 1);
    if (d.command == osc::Command::PeerFadeOut)
        check(d.number >= 1 && d.number <= 600000);
    if (d.command == osc::Command::PeerBeat)
        check(!d.name.empty() && d.name.size() <= osc::kMaxHash && (d.state & ~(osc::kPeerMain | osc::kPeerOnAir)) == 0);
    if (d.command == osc::Command::PeerFire)
        for (unsigned char c : d.name)
            check(c >= 0x20 && c != 0x7F);
    if (d.command == osc::Command::FireName) {
        check(!d.name.empty() && d.name.size() <= osc::kMaxName);
        for (unsigned char c : d.name)
            check(c >= 0x20 && c != 0x7F);
    }
    if (size > osc::kMaxPacket)
        check(d.reject == osc::Reject::Oversized);
    if (d.ok()) {
        const std::vector<std::uint8_t> again = encode(d);
        const osc::Decoded d2 = osc::Decode(again.data(), again.size());
        check(d2.ok() && d2.command == d.command && d2.place == d.place && d2.name == d.name &&
              d2.number == d.number && d2.state == d.state);
    }
    const osc::Decoded twice = osc::Decode(data, size);
    check(twice.reject == d.reject && twice.command == d.command && twice.place == d.place && twice.name == d.name &&
          twice.number == d.number && twice.state == d.state);
    return 0;
}
