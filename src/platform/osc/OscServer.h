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
#pragma once

#include "OscDecode.h"

#include <array>
#include <atomic>
#include <cstdint>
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

class Server {
public:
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
        int subscribers = 0;
        std::uint64_t dropped() const { return refused + oversized + malformed + unknown + badArguments + flood; }
    };

    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the port (0: any free port) and starts reading; on 127.0.0.1
    // alone without allowed senders, on every address with them. False,
    // with the reason, when the port cannot be opened.
    bool Start(std::uint16_t port, const std::vector<in_addr_t>& allowFrom, std::string* error);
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
    };
    // The window: the commands in the order they came (Fire, Stop, Select).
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
    void handle(const std::uint8_t* data, std::size_t size, const sockaddr_in& from);
    bool allowed(const sockaddr_in& from) const;
    void answerWall(const sockaddr_in& to);
    bool sendTo(const std::vector<std::uint8_t>& bytes, const sockaddr_in& to);

    int m_fd = -1;
    int m_eventFd = -1;   // to the window
    int m_stopFd = -1;    // to the thread
    std::uint16_t m_port = 0;
    bool m_boundToAll = false;
    std::vector<in_addr_t> m_allow;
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
            badArguments{0}, flood{0}, sent{0}, sendDropped{0};
    } m_counts;
};

// An OSC message as bytes (liblo's encoding): path with an int, a string,
// or several of each in the order of types ("is": int then string).
std::vector<std::uint8_t> Encode(const char* path, const char* types, const std::vector<std::int32_t>& ints,
                                 const std::vector<std::string>& strings);

} // namespace osc
