// The remote control's socket: a UDP port read by a thread of its own.
//
// The thread takes each datagram, drops the ones from senders not allowed
// (127.0.0.1 always is; others only when listed, and the socket is bound to
// every address only then), decodes the rest (OscDecode) and:
//  - answers a wall query itself, from the last list of cards the window
//    gave (SetWall), and keeps the subscribers' list (bounded);
//  - queues the commands for the cards (fire, stop, select) for the window,
//    bounded, and wakes it through EventFd. A full queue drops the command.
// Nothing it does waits for the window or the engine; what it drops is
// counted. Feedback (Publish, Send) goes from the caller's thread to every
// subscriber, without waiting (a full socket buffer drops the message).
//
// The same socket links a main machine and its backup (SetPeer): each sends
// the other a heartbeat every kBeatMs from this thread, with its card set's
// hash and its state, and takes the peer messages (/spotdeck/peer/...) from
// that one address and port alone. The main's window sends what it plays
// (SendPeer); the backup's window gets it through Take, as the remote
// commands. A backup that hears no heartbeat for the loss time takes the air
// itself, on this thread (the takeover hook: the window may be busy), then
// tells its window.
#pragma once

#include "OscDecode.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

namespace osc {

// A card as a wall query answers it.
struct WallCard {
    std::string name;
    std::string colour;     // "#RRGGBB", empty: the wall's default
    std::string triggers;   // the trigger line the card shows ("[Click] ou F1")
    std::string shortcut;   // its function key, empty: none
    std::int32_t midiChannel = 0;   // 0: no MIDI note
    std::int32_t midiNote = -1;
};

// The allowed senders as written in the preferences: IPv4 addresses
// separated by commas (spaces aside). False, with the first entry that is
// not one in *bad, when an entry is not an address.
bool ParseAllowFrom(const std::string& text, std::vector<in_addr_t>* out, std::string* bad = nullptr);

enum class PeerRole : std::uint8_t { None, Main, Backup };

// A peer address as written in the preferences: "a.b.c.d:port" (IPv4, port
// 1-65535). False when it is not one.
bool ParsePeer(const std::string& text, sockaddr_in* out);

class Server {
public:
    static constexpr int kBeatMs = 20;         // heartbeats, one per this
    static constexpr int kLossMs = 100;        // no heartbeat for this long: the peer is gone
    static constexpr std::size_t kQueue = 64;        // commands waiting for the window
    static constexpr std::size_t kSubscribers = 16;  // feedback receivers
    static constexpr int kWallEveryMs = 200;         // wall answers, at most one per this

    struct Figures {
        std::uint64_t received = 0;     // datagrams read and dealt with (counted last)
        std::uint64_t accepted = 0;     // decoded and taken
        std::uint64_t refused = 0;      // from a sender not allowed
        std::uint64_t oversized = 0, malformed = 0, unknown = 0, badArguments = 0;
        std::uint64_t flood = 0;        // dropped: queue full, wall asked too often, subscribers full
        std::uint64_t sent = 0;         // feedback and answers sent
        std::uint64_t sendDropped = 0;  // not sent (socket buffer full, no route)
        std::uint64_t beatsHeard = 0;   // the peer's heartbeats taken
        int subscribers = 0;
        std::uint64_t dropped() const { return refused + oversized + malformed + unknown + badArguments + flood; }
    };

    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the port (0: any free port) and starts reading; on 127.0.0.1
    // alone without allowed senders, on every address with them (or with a
    // peer elsewhere than this machine). False, with the reason, when the
    // port cannot be opened. Without commands, only the peer link is
    // served: everything else is refused.
    bool Start(std::uint16_t port, const std::vector<in_addr_t>& allowFrom, std::string* error, bool commands = true);

    // Before Start: this machine's role and its peer (role None: no link).
    // A backup that hears nothing for lossMs takes the air: takeOver runs
    // on the socket's thread, once per loss, and must not wait.
    void SetPeer(PeerRole role, const sockaddr_in& peer, int lossMs = kLossMs, std::function<void()> takeOver = {});
    PeerRole Role() const { return m_role; }
    // Any thread: this machine's card-set hash, sent with every heartbeat.
    void SetSetHash(const std::string& hash);
    // The backup's window: it gives the air back to the main (false), or
    // takes it (true).
    void SetOnAir(bool onAir);
    // Any thread: a peer message to the peer (the main's window).
    bool SendPeer(const std::vector<std::uint8_t>& bytes);
    struct PeerState {
        bool heard = false;        // the peer's heartbeats arrive
        bool everHeard = false;
        bool onAir = false;        // this backup holds the air
        bool peerOnAir = false;    // the peer says it holds the air
        bool peerIsMain = false;   // the peer says it is a main
        std::string peerHash;      // the peer's card-set hash, as last heard
        std::uint64_t takeovers = 0;
    };
    PeerState Peer() const;
    void Stop();   // the subscribers are forgotten
    bool Running() const { return m_fd >= 0; }
    std::uint16_t Port() const { return m_port; }
    bool BoundToAll() const { return m_boundToAll; }

    // Readable while commands wait for the window.
    int EventFd() const { return m_eventFd; }
    struct Request {
        Command command = Command::None;
        std::int32_t place = 0;
        std::string name;
        std::int32_t number = 0;   // PeerFadeOut: milliseconds
    };
    // The window: the commands in the order they came (Fire, Stop, Select;
    // the peer's fire, stop and fade-out; PeerBeat when the peer's state
    // changed: heard or lost, on air or not, another hash).
    std::vector<Request> Take();

    // The window: the cards a wall query answers with, in wall order.
    void SetWall(std::vector<WallCard> cards);

    // Any thread: a state message (s) to every subscriber; the last value of
    // each path is also sent to a new subscriber at once.
    void Publish(const char* path, const std::string& value);
    // Any thread: a message with one int to every subscriber.
    void Send(const char* path, std::int32_t value);

    Figures figures() const;
    int Subscribers() const;

private:
    void threadMain();
    void handle(const std::uint8_t* data, std::size_t size, const sockaddr_in& from, bool fromPeer);
    void handlePeer(const Decoded& d);
    void peerTick(std::int64_t now);
    bool queue(Request r);
    bool allowed(const sockaddr_in& from) const;
    void answerWall(const sockaddr_in& to);
    bool sendTo(const std::vector<std::uint8_t>& bytes, const sockaddr_in& to);

    int m_fd = -1;
    int m_eventFd = -1;   // to the window
    int m_stopFd = -1;    // to the thread
    std::uint16_t m_port = 0;
    bool m_boundToAll = false;
    std::vector<in_addr_t> m_allow;
    bool m_commands = true;

    // the peer link (set before Start; the thread's, but for the state)
    PeerRole m_role = PeerRole::None;
    sockaddr_in m_peer{};
    int m_lossMs = kLossMs;
    std::function<void()> m_takeOver;
    std::int64_t m_nextBeatMs = 0;
    std::int32_t m_beatCount = 0;
    std::int64_t m_lastHeardMs = 0;
    mutable std::mutex m_peerMutex;
    PeerState m_peerState;
    std::string m_setHash = "0";
    std::thread m_thread;
    std::int64_t m_lastWallMs = -1000000;

    mutable std::mutex m_queueMutex;
    std::vector<Request> m_queue;

    mutable std::mutex m_wallMutex;
    std::vector<WallCard> m_wall;

    mutable std::mutex m_subMutex;
    std::vector<sockaddr_in> m_subs;
    std::vector<std::pair<std::string, std::string>> m_states;   // path, last value

    struct Counts {
        std::atomic<std::uint64_t> received{0}, accepted{0}, refused{0}, oversized{0}, malformed{0}, unknown{0},
            badArguments{0}, flood{0}, sent{0}, sendDropped{0}, beatsHeard{0};
    } m_counts;
};

// An OSC message as bytes (liblo's encoding): path with an int, a string,
// or several of each in the order of types ("is": int then string).
std::vector<std::uint8_t> Encode(const char* path, const char* types, const std::vector<std::int32_t>& ints,
                                 const std::vector<std::string>& strings);

} // namespace osc
