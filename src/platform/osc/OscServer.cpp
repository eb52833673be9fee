/*
 * Runs the UDP side of the remote control on a thread of its own. That thread filters datagrams by
 * sender, has Decode read them, answers subscriptions and wall requests itself, and queues the
 * other commands for whoever calls Take, signalling m_eventFd when the queue stops being empty.
 * With a peer set, the same thread also sends heartbeats and watches for the peer's silence, and a
 * backup then takes the air. The queue, the peer state, the subscribers and the wall each have
 * their own mutex. SetPeer belongs before Start, which picks the address to bind from the role and
 * the peer.
 */
#include "OscServer.h"

#include <lo/lo.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace osc {

namespace {

std::string trimmed(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The steady clock, so that setting the system time can neither fake nor hide the loss of the
// peer.
std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The port counts as well, so two programs on one machine are two subscribers, and the peer is
// recognised only when it sends from its configured port.
bool sameAddress(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

} // namespace

// Fills out with the IPv4 addresses of a comma-separated list, in network byte order and without
// duplicates. Empty entries are skipped, so an empty text succeeds with an empty list. On the
// first bad entry the list is emptied, so no caller works with half of it.
bool ParseAllowFrom(const std::string& text, std::vector<in_addr_t>* out, std::string* bad)
{
    out->clear();
    std::size_t start = 0;
    // The last entry sets start to size + 1, which ends the loop; after a trailing comma start
    // equals size and one more, empty, entry is skipped.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos)
            comma = text.size();
        const std::string entry = trimmed(text.substr(start, comma - start));
        start = comma + 1;
        if (entry.empty())
            continue;
        in_addr a{};
        if (inet_pton(AF_INET, entry.c_str(), &a) != 1) {
            if (bad)
                *bad = entry;
            out->clear();
            return false;
        }
        if (std::find(out->begin(), out->end(), a.s_addr) == out->end())
            out->push_back(a.s_addr);
    }
    return true;
}

bool ParsePeer(const std::string& text, sockaddr_in* out)
{
    const std::string t = trimmed(text);
    const auto colon = t.rfind(':');
    // The last test limits the port to five characters: with the colon at 4, a size of 10 passes
    // and 11 does not. Together with the digits test below, this keeps std::stol from throwing.
    if (colon == std::string::npos || colon == 0 || colon + 1 >= t.size() || colon + 6 < t.size())
        return false;
    const std::string host = t.substr(0, colon), port = t.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long p = std::stol(port);
    in_addr a{};
    if (p < 1 || p > 65535 || inet_pton(AF_INET, host.c_str(), &a) != 1)
        return false;
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_addr = a;
    out->sin_port = htons(std::uint16_t(p));
    return true;
}

// Builds one OSC message. Ints and strings are taken from their own lists as the type letters ask
// for them: "isi" with {7, 1} and {"ab"} gives 7, "ab", 1. A list that runs out yields 0 or an
// empty string, and other letters add nothing.
std::vector<std::uint8_t> Encode(const char* path, const char* types, const std::vector<std::int32_t>& ints,
                                 const std::vector<std::string>& strings)
{
    lo_message m = lo_message_new();
    std::size_t i = 0, s = 0;
    for (const char* t = types; *t; ++t) {
        if (*t == 'i')
            lo_message_add_int32(m, i < ints.size() ? ints[i++] : 0);
        else if (*t == 's')
            lo_message_add_string(m, s < strings.size() ? strings[s++].c_str() : "");
    }
    std::vector<std::uint8_t> bytes(lo_message_length(m, path));
    std::size_t size = bytes.size();
    lo_message_serialise(m, path, bytes.data(), &size);
    bytes.resize(size);
    lo_message_free(m);
    return bytes;
}

// m_eventFd wakes the reader of the queue, m_stopFd wakes the server thread out of poll. Both live
// as long as the object, across any number of Start and Stop calls.
Server::Server()
{
    m_eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Server::~Server()
{
    // The thread polls m_stopFd, so it has to be joined before the descriptors are closed.
    Stop();
    ::close(m_eventFd);
    ::close(m_stopFd);
}

// The same role again keeps the state, including who holds the air; a new role starts from a blank
// one. takeOver is called on the server thread with m_peerMutex released, so it may call SetOnAir
// or Peer, but not Stop, which would join the thread it runs on.
void Server::SetPeer(PeerRole role, const sockaddr_in& peer, int lossMs, std::function<void()> takeOver)
{
    std::lock_guard lock(m_peerMutex);
    if (role != m_role)
        m_peerState = PeerState{};
    m_role = role;
    m_peer = peer;
    m_lossMs = std::max(1, lossMs);
    m_takeOver = std::move(takeOver);
}

void Server::SetSetHash(const std::string& hash)
{
    std::lock_guard lock(m_peerMutex);
    // The receiving side refuses a beat whose hash is empty or longer than kMaxHash. The new hash
    // goes out with the next beat.
    m_setHash = hash.empty() ? std::string("0") : hash.substr(0, kMaxHash);
}

// Without the new m_lastHeardMs, a backup that gives the air back while its main is still silent
// would take it again at the next tick.
void Server::SetOnAir(bool onAir)
{
    std::lock_guard lock(m_peerMutex);
    m_peerState.onAir = onAir;
    // handed back: the loss is counted again from now
    m_lastHeardMs = nowMs();
}

Server::PeerState Server::Peer() const
{
    std::lock_guard lock(m_peerMutex);
    return m_peerState;
}

bool Server::SendPeer(const std::vector<std::uint8_t>& bytes)
{
    if (m_role == PeerRole::None)
        return false;
    return sendTo(bytes, m_peer);
}

// Binds the socket and starts the thread, ending an earlier run first. With commands false only
// the peer's datagrams are taken. On failure no thread runs, and error, when given, holds the
// system's text.
bool Server::Start(std::uint16_t port, const std::vector<in_addr_t>& allowFrom, std::string* error, bool commands)
{
    Stop();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error)
            *error = std::strerror(errno);
        return false;
    }
    m_allow = allowFrom;
    m_commands = commands;
    // a peer on another machine reaches this one from outside too
    const bool peerOutside = m_role != PeerRole::None && (ntohl(m_peer.sin_addr.s_addr) >> 24) != 127;
    // Loopback alone, unless a listed address or a peer outside 127.x.x.x has to reach this
    // machine.
    m_boundToAll = !allowFrom.empty() || peerOutside;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = m_boundToAll ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (error)
            *error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Read back from the socket, since a port of 0 lets the system choose one.
    m_port = ntohs(addr.sin_port);
    m_fd = fd;
    // A stop signal left from an earlier run would end the new thread at once. One read sets the
    // counter to 0, the next one fails and ends the loop.
    std::uint64_t drain;
    while (::read(m_stopFd, &drain, sizeof drain) > 0) {
    }
    // Far enough back that the wall limit counts from long ago; likewise m_nextBeatMs = 0 below
    // makes the first tick send a beat.
    m_lastWallMs = -1000000;
    {
        // a backup that hears no main within the loss time from now takes
        // the air; one that held it keeps it
        std::lock_guard lock(m_peerMutex);
        m_lastHeardMs = nowMs();
        m_nextBeatMs = 0;
        m_peerState.heard = false;
    }
    // Started last, because the thread reads the members set above.
    m_thread = std::thread([this] { threadMain(); });
    return true;
}

// Joins the thread before the socket is closed, then drops the subscribers and the requests not
// yet taken. The published states stay, so subscribers of a later run still get them. Does no harm
// when nothing runs.
void Server::Stop()
{
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(m_stopFd, &one, sizeof one);
        m_thread.join();
    }
    if (m_fd >= 0) {
        // the feedback senders take the socket under m_subMutex
        std::lock_guard lock(m_subMutex);
        ::close(m_fd);
        m_fd = -1;
        m_subs.clear();
    }
    std::lock_guard lock(m_queueMutex);
    m_queue.clear();
}

void Server::threadMain()
{
    // One byte more than Decode accepts; a longer datagram is cut, but n still gives its full
    // length and Decode refuses it by that.
    std::array<std::uint8_t, kMaxPacket + 1> buf;
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
    for (;;) {
        // with a peer: awake at least every few milliseconds for the
        // heartbeats and the loss
        const int timeout = m_role == PeerRole::None ? -1 : std::min(5, kBeatMs);
        if (m_role != PeerRole::None)
            peerTick(nowMs());
        if (::poll(fds, 2, timeout) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        // everything waiting, then back to poll; a flood never holds the
        // heartbeats and the loss back for long
        for (unsigned taken = 1;; ++taken) {
            if (m_role != PeerRole::None && taken % 64 == 0)
                peerTick(nowMs());
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            // MSG_TRUNC: the datagram's real length, however long
            const ssize_t n = ::recvfrom(m_fd, buf.data(), buf.size(), MSG_TRUNC,
                                         reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 0)
                break;
            const bool fromPeer = m_role != PeerRole::None && sameAddress(from, m_peer);
            if (fromPeer || (m_commands && allowed(from)))
                handle(buf.data(), std::size_t(n), from, fromPeer);
            else
                m_counts.refused.fetch_add(1, std::memory_order_relaxed);
            // counted once dealt with: whoever sees the count sees its outcome
            m_counts.received.fetch_add(1, std::memory_order_release);
        }
    }
}

// Compares the address alone, whatever the port. This machine is let in even with an empty list.
bool Server::allowed(const sockaddr_in& from) const
{
    if (from.sin_family != AF_INET)
        return false;
    if (from.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
        return true;
    return std::find(m_allow.begin(), m_allow.end(), from.sin_addr.s_addr) != m_allow.end();
}

// Decides under the lock what is due and acts after releasing it, so neither the callback nor the
// sends hold up SetOnAir or Peer.
void Server::peerTick(std::int64_t now)
{
    bool changed = false;
    std::function<void()> takeOver;
    std::vector<std::uint8_t> beat;
    {
        std::lock_guard lock(m_peerMutex);
        if (now >= m_nextBeatMs) {
            const std::int32_t state =
                (m_role == PeerRole::Main ? kPeerMain : 0) | (m_peerState.onAir ? kPeerOnAir : 0);
            // The letters take the count, then the hash, then the state; a main that is on air
            // sends state 1 | 2 = 3.
            beat = Encode("/spotdeck/peer/beat", "isi", {++m_beatCount, state}, {m_setHash});
            m_nextBeatMs = now + kBeatMs;
        }
        // With a loss time of 500 ms and the last beat at 1000, the tick at 1500 does nothing and
        // the one at 1501 acts. A main only notes the silence; a backup also takes the air, once,
        // as onAir then blocks a second takeover.
        if (now - m_lastHeardMs > m_lossMs) {
            if (m_peerState.heard) {
                m_peerState.heard = false;
                changed = true;
            }
            if (m_role == PeerRole::Backup && !m_peerState.onAir) {
                m_peerState.onAir = true;
                ++m_peerState.takeovers;
                takeOver = m_takeOver;
                changed = true;
            }
        }
    }
    // the air first, then the word to the window
    if (takeOver)
        takeOver();
    if (!beat.empty())
        sendTo(beat, m_peer);
    // Carries no data: it tells the reader of the queue to look at Peer() again.
    if (changed)
        queue({Command::PeerBeat, 0, {}, 0});
}

// Beats update the peer state and are queued only when something in it changed, so a steady peer
// does not fill the queue. A main's return does not clear this side's onAir; SetOnAir or a new
// role does.
void Server::handlePeer(const Decoded& d)
{
    if (d.command != Command::PeerBeat) {
        // what the main plays is followed by its backup alone
        if (m_role != PeerRole::Backup) {
            m_counts.refused.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (queue({d.command, d.place, d.name, d.number}))
            m_counts.accepted.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    m_counts.accepted.fetch_add(1, std::memory_order_relaxed);
    m_counts.beatsHeard.fetch_add(1, std::memory_order_relaxed);
    bool changed = false;
    {
        std::lock_guard lock(m_peerMutex);
        m_lastHeardMs = nowMs();
        PeerState& p = m_peerState;
        const bool onAir = (d.state & kPeerOnAir) != 0, isMain = (d.state & kPeerMain) != 0;
        changed = !p.heard || p.peerOnAir != onAir || p.peerIsMain != isMain || p.peerHash != d.name;
        p.heard = p.everHeard = true;
        p.peerOnAir = onAir;
        p.peerIsMain = isMain;
        p.peerHash = d.name;
    }
    if (changed)
        queue({Command::PeerBeat, 0, {}, 0});
}

// Adds a request, or counts it as flood and returns false when kQueue are waiting. Only the step
// from empty to one writes to m_eventFd, since Take empties the whole queue at once.
bool Server::queue(Request r)
{
    bool wake = false;
    {
        std::lock_guard lock(m_queueMutex);
        if (m_queue.size() >= kQueue) {
            m_counts.flood.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        wake = m_queue.empty();
        m_queue.push_back(std::move(r));
    }
    if (wake) {
        const std::uint64_t one = 1;
        (void)!::write(m_eventFd, &one, sizeof one);
    }
    return true;
}

void Server::handle(const std::uint8_t* data, std::size_t size, const sockaddr_in& from, bool fromPeer)
{
    // a datagram longer than the buffer was cut: Decode sees its real size
    const Decoded d = Decode(data, size);
    switch (d.reject) {
    case Reject::None: break;
    case Reject::Oversized: m_counts.oversized.fetch_add(1, std::memory_order_relaxed); return;
    case Reject::Malformed: m_counts.malformed.fetch_add(1, std::memory_order_relaxed); return;
    case Reject::Unknown: m_counts.unknown.fetch_add(1, std::memory_order_relaxed); return;
    case Reject::BadArguments: m_counts.badArguments.fetch_add(1, std::memory_order_relaxed); return;
    }
    if (IsPeer(d.command)) {
        if (fromPeer)
            handlePeer(d);
        else
            m_counts.refused.fetch_add(1, std::memory_order_relaxed);   // the peer's words from another
        return;
    }
    if (!m_commands || !allowed(from)) {
        m_counts.refused.fetch_add(1, std::memory_order_relaxed);   // the peer, when commands are not taken
        return;
    }
    switch (d.command) {
    case Command::Subscribe: {
        std::vector<std::vector<std::uint8_t>> states;
        {
            std::lock_guard lock(m_subMutex);
            // A repeated subscription adds no second entry but gets the current states again, even
            // when the list is full.
            if (std::none_of(m_subs.begin(), m_subs.end(), [&](const sockaddr_in& s) { return sameAddress(s, from); })) {
                if (m_subs.size() >= kSubscribers) {
                    m_counts.flood.fetch_add(1, std::memory_order_relaxed);
                    return;
                }
                m_subs.push_back(from);
            }
            for (const auto& [path, value] : m_states)
                states.push_back(Encode(path.c_str(), "s", {}, {value}));
        }
        m_counts.accepted.fetch_add(1, std::memory_order_relaxed);
        // Sent after m_subMutex is released, so a slow round of sends does not hold up Publish.
        for (const auto& bytes : states)
            sendTo(bytes, from);
        return;
    }
    case Command::Unsubscribe: {
        std::lock_guard lock(m_subMutex);
        m_subs.erase(std::remove_if(m_subs.begin(), m_subs.end(), [&](const sockaddr_in& s) { return sameAddress(s, from); }),
                     m_subs.end());
        m_counts.accepted.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    case Command::Wall: {
        const std::int64_t now = nowMs();
        // One limit for all senders together, as a short request sets off one message per card. A
        // refused request does not move m_lastWallMs, so the wait counts from the last answer.
        if (now - m_lastWallMs < kWallEveryMs) {
            m_counts.flood.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        m_lastWallMs = now;
        m_counts.accepted.fetch_add(1, std::memory_order_relaxed);
        answerWall(from);
        return;
    }
    default:
        break;
    }
    // Full queues are counted by queue() itself, so a request counts as accepted only when it will
    // reach Take.
    if (queue({d.command, d.place, d.name, 0}))
        m_counts.accepted.fetch_add(1, std::memory_order_relaxed);
}

std::vector<Server::Request> Server::Take()
{
    // Drained before the swap: the other way round, a request arriving in between would lose its
    // signal and lie in a queue that no longer signals. This way the worst case is a wake-up that
    // finds nothing.
    std::uint64_t drain;
    (void)!::read(m_eventFd, &drain, sizeof drain);
    std::vector<Request> out;
    std::lock_guard lock(m_queueMutex);
    out.swap(m_queue);
    return out;
}

void Server::SetWall(std::vector<WallCard> cards)
{
    std::lock_guard lock(m_wallMutex);
    m_wall = std::move(cards);
}

void Server::answerWall(const sockaddr_in& to)
{
    // Works on a copy, so SetWall does not wait for the sends. The count goes first, even when it
    // is 0, then each card with its place from 1, as the fire and select commands number them.
    std::vector<WallCard> cards;
    {
        std::lock_guard lock(m_wallMutex);
        cards = m_wall;
    }
    sendTo(Encode("/spotdeck/wall", "i", {std::int32_t(cards.size())}, {}), to);
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const WallCard& c = cards[i];
        sendTo(Encode("/spotdeck/card", "issssii", {std::int32_t(i + 1), c.midiChannel, c.midiNote},
                      {c.name, c.colour, c.triggers, c.shortcut}),
               to);
    }
}

bool Server::sendTo(const std::vector<std::uint8_t>& bytes, const sockaddr_in& to)
{
    // the socket may be closed meanwhile (Stop): taken under m_subMutex by
    // the callers that hold it, re-read here for the thread's own answers
    const int fd = m_fd;
    if (fd < 0)
        return false;
    // Does not wait: when the system cannot take the datagram, it is counted as dropped and not
    // sent again.
    const ssize_t n =
        ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n != ssize_t(bytes.size())) {
        m_counts.sendDropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    m_counts.sent.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Sends a text to the subscribers and keeps the latest value per path, which a new subscriber gets
// on joining. It can therefore be called before Start. Holding m_subMutex through the sends keeps
// Stop from closing the socket under them.
void Server::Publish(const char* path, const std::string& value)
{
    const std::vector<std::uint8_t> bytes = Encode(path, "s", {}, {value});
    std::lock_guard lock(m_subMutex);
    auto it = std::find_if(m_states.begin(), m_states.end(), [&](const auto& s) { return s.first == path; });
    if (it == m_states.end())
        m_states.emplace_back(path, value);
    else
        it->second = value;
    for (const sockaddr_in& s : m_subs)
        sendTo(bytes, s);
}

// Unlike Publish, it keeps nothing: a later subscriber does not learn of this value.
void Server::Send(const char* path, std::int32_t value)
{
    const std::vector<std::uint8_t> bytes = Encode(path, "i", {value}, {});
    std::lock_guard lock(m_subMutex);
    for (const sockaddr_in& s : m_subs)
        sendTo(bytes, s);
}

int Server::Subscribers() const
{
    std::lock_guard lock(m_subMutex);
    return int(m_subs.size());
}

Server::Figures Server::figures() const
{
    Figures f;
    // Read first, with acquire to match the thread's release: the outcomes of every datagram
    // counted here are then visible in the loads below, which may already include newer ones.
    f.received = m_counts.received.load(std::memory_order_acquire);
    f.accepted = m_counts.accepted.load();
    f.refused = m_counts.refused.load();
    f.oversized = m_counts.oversized.load();
    f.malformed = m_counts.malformed.load();
    f.unknown = m_counts.unknown.load();
    f.badArguments = m_counts.badArguments.load();
    f.flood = m_counts.flood.load();
    f.sent = m_counts.sent.load();
    f.sendDropped = m_counts.sendDropped.load();
    f.beatsHeard = m_counts.beatsHeard.load();
    f.subscribers = Subscribers();
    return f;
}

} // namespace osc
