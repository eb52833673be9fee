// A remote control client for the tests and benchmarks: a UDP socket bound
// to a loopback address of its choice (127.0.0.2 is a sender of its own),
// messages written and read with liblo.
#pragma once

#include <cstdint>
#include <cstring>

#include <lo/lo.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

struct OscMessage {
    QString path;
    QString types;
    QVariantList args;   // int (i), QString (s)
    qint64 atMs = 0;     // when it came, on the client's clock
};

class OscTestClient {
public:
    explicit OscTestClient(const char* bindAddress = "127.0.0.1")
    {
        m_clock.start();
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, bindAddress, &a.sin_addr);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        const int big = 4 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    ~OscTestClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isOpen() const { return m_fd >= 0; }

    // A UDP port no one uses now (for the program to listen on).
    static int freePort()
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        return ntohs(a.sin_port);
    }

    // A message written by liblo: "i" and "s" arguments in the order of types.
    static QByteArray message(const char* path, const char* types = "", const std::vector<int>& ints = {},
                              const std::vector<std::string>& strs = {})
    {
        lo_message m = lo_message_new();
        size_t i = 0, s = 0;
        for (const char* t = types; *t; ++t) {
            if (*t == 'i')
                lo_message_add_int32(m, ints.at(i++));
            else if (*t == 's')
                lo_message_add_string(m, strs.at(s++).c_str());
            else if (*t == 'f')   // types the program refuses
                lo_message_add_float(m, 1.0f);
            else if (*t == 'T')
                lo_message_add_true(m);
        }
        size_t size = 0;
        void* bytes = lo_message_serialise(m, path, nullptr, &size);
        QByteArray out(static_cast<const char*>(bytes), qsizetype(size));
        free(bytes);
        lo_message_free(m);
        return out;
    }

    bool sendBytes(int port, const QByteArray& bytes)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(quint16(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::sendto(m_fd, bytes.constData(), size_t(bytes.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               bytes.size();
    }
    bool send(int port, const char* path, const char* types = "", const std::vector<int>& ints = {},
              const std::vector<std::string>& strs = {})
    {
        return sendBytes(port, message(path, types, ints, strs));
    }

    // The next message, read by liblo; false when none comes within ms.
    bool receive(OscMessage* out, int ms)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return false;
        std::vector<char> buf(65536);
        const ssize_t n = ::recv(m_fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            return false;
        int result = 0;
        lo_message m = lo_message_deserialise(buf.data(), size_t(n), &result);
        out->atMs = m_clock.elapsed();
        if (!m) {
            // told apart from silence: a message liblo cannot read
            out->path = QStringLiteral("<unreadable, liblo error %1>").arg(result);
            out->types.clear();
            out->args.clear();
            return true;
        }
        out->path = QString::fromUtf8(lo_get_path(buf.data(), n));
        out->types = QString::fromLatin1(lo_message_get_types(m));
        out->args.clear();
        lo_arg** argv = lo_message_get_argv(m);
        for (int k = 0; k < out->types.size(); ++k) {
            // liblo's arguments are 4-byte aligned in the message, its
            // lo_arg union asks for 8: read the bytes, not the member
            const char* at = reinterpret_cast<const char*>(argv[k]);
            if (out->types[k] == QLatin1Char('i')) {
                std::int32_t v = 0;
                std::memcpy(&v, at, sizeof v);
                out->args << v;
            } else if (out->types[k] == QLatin1Char('s')) {
                out->args << QString::fromUtf8(at);
            } else {
                out->args << QVariant();
            }
        }
        lo_message_free(m);
        return true;
    }
    // Everything waiting now, and what comes within ms of the last one.
    std::vector<OscMessage> drain(int ms)
    {
        std::vector<OscMessage> all;
        OscMessage m;
        while (receive(&m, ms))
            all.push_back(m);
        return all;
    }

private:
    int m_fd = -1;
    QElapsedTimer m_clock;
};
