// The remote control's packet decoder: what liblo's senders write is taken,
// everything else is refused with its reason; and the allowed senders' list.
#include "OscDecode.h"
#include "OscServer.h"

#include <lo/lo.h>

#include <QtTest>

#include <arpa/inet.h>

#include "OscTestClient.h"

namespace {

// A message as liblo writes it ("i" and "s" arguments, in order; "f" and
// "T" as 1.0 and true).
QByteArray lo(const char* path, const char* types = "", std::vector<int> ints = {}, std::vector<std::string> strs = {})
{
    // Integers and strings are drawn from separate lists as the tags ask for them: "isi" with {41,
    // 1} and {"ab"} gives 41, "ab", 1.
    return OscTestClient::message(path, types, ints, strs);
}

// An OSC string by hand: its bytes, a NUL, padding to 4.
QByteArray str(const QByteArray& s)
{
    // The loop body runs before the test, so at least one NUL is added even when the length is
    // already a multiple of 4: "abc" becomes 4 bytes, "abcd" becomes 8, and "/spotdeck/stop" (14)
    // becomes 16.
    QByteArray b = s;
    do
        b.append('\0');
    while (b.size() % 4);
    return b;
}

QByteArray be32(qint32 v)
{
    // Shifting is done on the unsigned value, so negative numbers keep their bit pattern. The high
    // byte goes first, as OSC requires: 7 becomes 00 00 00 07.
    const auto u = quint32(v);
    const char b[4] = {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
    return QByteArray(b, 4);
}

} // namespace

using osc::Command;
using osc::Reject;
// Both enums are stored in table columns, and QVariant can carry them just when they are declared
// as metatypes.
Q_DECLARE_METATYPE(osc::Command)
Q_DECLARE_METATYPE(osc::Reject)

class TestOscDecode : public QObject {
    Q_OBJECT
private slots:
    // Values in a row must follow the order of the columns. A refused packet is expected to give
    // Command::None, place 0 and an empty name, so nothing read before the refusal may leak into
    // the result.
    void decode_data()
    {
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<Command>("command");
        QTest::addColumn<Reject>("reject");
        QTest::addColumn<int>("place");
        QTest::addColumn<QString>("name");

        const QString none;
        // taken, as liblo writes them
        QTest::newRow("fire place 1") << lo("/spotdeck/fire", "i", {1}) << Command::FirePlace << Reject::None << 1 << none;
        // The largest positive 32-bit integer is still a valid place; the decoder does not compare
        // it with the number of places that exist.
        QTest::newRow("fire place 2^31-1") << lo("/spotdeck/fire", "i", {INT32_MAX}) << Command::FirePlace << Reject::None
                                           << INT32_MAX << none;
        QTest::newRow("fire name") << lo("/spotdeck/fire", "s", {}, {"Fin d'émission"}) << Command::FireName << Reject::None
                                   << 0 << QStringLiteral("Fin d'émission");
        // The longest name taken. Together with the 257-byte row further down it fixes the limit
        // from both sides, counted in bytes of UTF-8 and not in characters.
        QTest::newRow("fire name 256 bytes") << lo("/spotdeck/fire", "s", {}, {std::string(256, 'x')}) << Command::FireName
                                             << Reject::None << 0 << QString(256, QLatin1Char('x'));
        QTest::newRow("stop") << lo("/spotdeck/stop") << Command::Stop << Reject::None << 0 << none;
        QTest::newRow("fadeout") << lo("/spotdeck/fadeout") << Command::FadeOut << Reject::None << 0 << none;
        // A packet that ends after its address, 16 bytes here, counts as a message without
        // arguments and is not malformed.
        QTest::newRow("stop, no type tags") << str("/spotdeck/stop") << Command::Stop << Reject::None << 0 << none;
        QTest::newRow("select 3") << lo("/spotdeck/select", "i", {3}) << Command::Select << Reject::None << 3 << none;
        QTest::newRow("pre-listen 2") << lo("/spotdeck/cue", "i", {2}) << Command::Cue << Reject::None << 2 << none;
        QTest::newRow("subscribe") << lo("/spotdeck/subscribe") << Command::Subscribe << Reject::None << 0 << none;
        QTest::newRow("unsubscribe") << lo("/spotdeck/unsubscribe") << Command::Unsubscribe << Reject::None << 0 << none;
        QTest::newRow("wall") << lo("/spotdeck/wall") << Command::Wall << Reject::None << 0 << none;

        // refused: sizes and layout
        QTest::newRow("empty") << QByteArray() << Command::None << Reject::Malformed << 0 << none;
        // The message itself takes 20 bytes, 16 for the address and 4 for the bare comma, so 1005
        // NULs bring it to 1025. That is no multiple of 4 either, so the size limit has to be
        // tested before the alignment.
        QTest::newRow("1025 bytes") << (lo("/spotdeck/stop") + QByteArray(1025 - 20, '\0')) << Command::None
                                    << Reject::Oversized << 0 << none;
        QTest::newRow("64 KB") << QByteArray(65507, 'A') << Command::None << Reject::Oversized << 0 << none;
        QTest::newRow("not a multiple of 4") << lo("/spotdeck/stop").chopped(1) << Command::None << Reject::Malformed << 0
                                             << none;
        // Exactly 16 bytes, so the length passes and the missing terminator is what has to be
        // noticed. QByteArray does not count the NUL that ends the literal.
        QTest::newRow("address without NUL") << QByteArray("/spotdeck/stop..") << Command::None << Reject::Malformed << 0
                                             << none;
        // The length is given explicitly because the literal has a NUL inside; without it the
        // array would end at byte 14 and the wrong padding byte "x" would be lost.
        QTest::newRow("padding not NUL") << (QByteArray("/spotdeck/stop\0x", 16) + str(",")) << Command::None
                                         << Reject::Malformed << 0 << none;
        QTest::newRow("address not /") << (str("spotdeck/stop") + str(",")) << Command::None << Reject::Malformed << 0
                                       << none;
        QTest::newRow("tags without comma") << (str("/spotdeck/stop") + str("i")) << Command::None << Reject::Malformed
                                            << 0 << none;
        // The tags promise an integer but no bytes follow them. The packet is 20 bytes long and
        // aligned, so the argument read itself must check what is left.
        QTest::newRow("int cut short") << (str("/spotdeck/fire") + str(",i") + QByteArray(0, '\0')) << Command::None
                                       << Reject::Malformed << 0 << none;
        // Four bytes of text fill the packet to its end with no NUL, so the search for the end of
        // the string must stop at the packet's boundary.
        QTest::newRow("string unterminated") << (str("/spotdeck/fire") + str(",s") + QByteArray("abcd")) << Command::None
                                             << Reject::Malformed << 0 << none;
        // The arguments must use up the packet exactly: four bytes left over after a valid integer
        // make the whole message malformed, even though its command could be carried out.
        QTest::newRow("bytes after the arguments") << (lo("/spotdeck/fire", "i", {1}) + be32(7)) << Command::None
                                                   << Reject::Malformed << 0 << none;
        QTest::newRow("bytes after a command without arguments")
            << (lo("/spotdeck/stop") + be32(7)) << Command::None << Reject::Malformed << 0 << none;
        // refused: addresses
        QTest::newRow("bundle") << (str("#bundle") + be32(0) + be32(1) + be32(20) + lo("/spotdeck/stop")) << Command::None
                                << Reject::Unknown << 0 << none;
        // Addresses are matched whole and with their case. A well-formed message to another
        // address is Unknown, and its arguments do not change that reason.
        QTest::newRow("other address") << lo("/spotdeck/play", "i", {1}) << Command::None << Reject::Unknown << 0 << none;
        QTest::newRow("address prefix") << lo("/spotdeck/fir", "i", {1}) << Command::None << Reject::Unknown << 0 << none;
        QTest::newRow("address in capitals") << lo("/SPOTDECK/STOP") << Command::None << Reject::Unknown << 0 << none;
        // The address is known here, so the reason becomes BadArguments. Pre-listen takes a place
        // number but no name, unlike fire.
        QTest::newRow("pre-listen by name") << lo("/spotdeck/cue", "s", {}, {"One"}) << Command::None
                                            << Reject::BadArguments << 0 << none;
        QTest::newRow("pre-listen place 0") << lo("/spotdeck/cue", "i", {0}) << Command::None << Reject::BadArguments << 0
                                            << none;
        QTest::newRow("fadeout with an argument") << lo("/spotdeck/fadeout", "i", {2000}) << Command::None
                                                  << Reject::BadArguments << 0 << none;
        // refused: arguments
        QTest::newRow("fire place 0") << lo("/spotdeck/fire", "i", {0}) << Command::None << Reject::BadArguments << 0 << none;
        QTest::newRow("fire place -1") << lo("/spotdeck/fire", "i", {-1}) << Command::None << Reject::BadArguments << 0
                                       << none;
        // A float is not rounded to a place, even though 1.0 would give a valid one.
        QTest::newRow("fire float") << lo("/spotdeck/fire", "f") << Command::None << Reject::BadArguments << 0 << none;
        QTest::newRow("fire two ints") << lo("/spotdeck/fire", "ii", {1, 2}) << Command::None << Reject::BadArguments << 0
                                       << none;
        QTest::newRow("fire nothing") << lo("/spotdeck/fire") << Command::None << Reject::BadArguments << 0 << none;
        QTest::newRow("fire empty name") << lo("/spotdeck/fire", "s", {}, {""}) << Command::None << Reject::BadArguments
                                         << 0 << none;
        QTest::newRow("fire name 257 bytes") << lo("/spotdeck/fire", "s", {}, {std::string(257, 'x')}) << Command::None
                                             << Reject::BadArguments << 0 << none;
        // Control characters are refused in names, though the string is valid UTF-8 and correctly
        // terminated.
        QTest::newRow("fire name with a line feed") << lo("/spotdeck/fire", "s", {}, {"a\nb"}) << Command::None
                                                    << Reject::BadArguments << 0 << none;
        // 0xC3 opens a two-byte sequence, but the string ends before the second byte.
        QTest::newRow("fire name, broken UTF-8") << lo("/spotdeck/fire", "s", {}, {"caf\xC3"}) << Command::None
                                                 << Reject::BadArguments << 0 << none;
        // C0 AF is a two-byte spelling of "/", which UTF-8 allows in its one-byte form alone.
        QTest::newRow("fire name, overlong UTF-8") << lo("/spotdeck/fire", "s", {}, {"\xC0\xAF"}) << Command::None
                                                   << Reject::BadArguments << 0 << none;
        // ED A0 80 would decode to U+D800, half of a UTF-16 surrogate pair and no character of its
        // own.
        QTest::newRow("fire name, surrogate") << lo("/spotdeck/fire", "s", {}, {"\xED\xA0\x80"}) << Command::None
                                              << Reject::BadArguments << 0 << none;
        QTest::newRow("select by name") << lo("/spotdeck/select", "s", {}, {"One"}) << Command::None
                                        << Reject::BadArguments << 0 << none;
        QTest::newRow("select 0") << lo("/spotdeck/select", "i", {0}) << Command::None << Reject::BadArguments << 0 << none;
        QTest::newRow("stop with an int") << lo("/spotdeck/stop", "i", {1}) << Command::None << Reject::BadArguments << 0
                                          << none;
        // The tag "T" has no bytes in the argument part, so the refusal has to come from the tags
        // and not from leftover data.
        QTest::newRow("wall with true") << lo("/spotdeck/wall", "T") << Command::None << Reject::BadArguments << 0 << none;
    }
    void decode()
    {
        QFETCH(QByteArray, packet);
        QFETCH(Command, command);
        QFETCH(Reject, reject);
        QFETCH(int, place);
        QFETCH(QString, name);
        // The size is passed along with the pointer, since packets contain NULs and the decoder
        // cannot find the end by itself.
        const osc::Decoded d = osc::Decode(reinterpret_cast<const std::uint8_t*>(packet.constData()), size_t(packet.size()));
        // The reasons are compared by their names so that a failure shows words, and they come
        // first because they explain a mismatch in the fields below.
        QCOMPARE(osc::RejectName(d.reject), osc::RejectName(reject));
        QCOMPARE(int(d.command), int(command));
        QCOMPARE(d.place, place);
        QCOMPARE(QString::fromStdString(d.name), name);
    }

    // The peer link between a main machine and its backup: what each side
    // sends is taken with every value; anything else on its addresses is
    // refused.
    void decodePeer_data()
    {
        // Two more fields than in decode_data(): number holds the beat's count or the fade's
        // milliseconds, and state holds the beat's flags. Fields a command does not use are
        // expected to be 0 or empty.
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<Command>("command");
        QTest::addColumn<Reject>("reject");
        QTest::addColumn<int>("place");
        QTest::addColumn<int>("number");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("name");
        const QString none;
        const std::string hash = "0123456789abcdef";
        // The first integer becomes number, the second state, and the hash between them goes into
        // name, the same field that carries a card's name in a fire message.
        QTest::newRow("beat from the main") << lo("/spotdeck/peer/beat", "isi", {41, osc::kPeerMain}, {hash})
                                            << Command::PeerBeat << Reject::None << 0 << 41 << osc::kPeerMain
                                            << QString::fromStdString(hash);
        // Capital hexadecimal digits are taken and returned as sent, not changed to lower case.
        // The length is free up to a limit, so three digits will do.
        QTest::newRow("beat from a backup on air") << lo("/spotdeck/peer/beat", "isi", {7, osc::kPeerOnAir}, {"ABC"})
                                                   << Command::PeerBeat << Reject::None << 0 << 7 << osc::kPeerOnAir
                                                   << "ABC";
        // 64 digits is the longest hash taken, and the row with 65 is refused. A state of 0, with
        // no flag set, is valid too.
        QTest::newRow("beat, 64-digit hash") << lo("/spotdeck/peer/beat", "isi", {1, 0}, {std::string(64, 'f')})
                                             << Command::PeerBeat << Reject::None << 0 << 1 << 0
                                             << QString(64, QLatin1Char('f'));
        QTest::newRow("fire") << lo("/spotdeck/peer/fire", "is", {3}, {"Météo"}) << Command::PeerFire << Reject::None
                              << 3 << 0 << 0 << QStringLiteral("Météo");
        // An empty name is accepted here, while /spotdeck/fire refuses it: the place already says
        // which card is meant, so the name is not needed to find it.
        QTest::newRow("fire, a card without a name") << lo("/spotdeck/peer/fire", "is", {1}, {""}) << Command::PeerFire
                                                     << Reject::None << 1 << 0 << 0 << none;
        QTest::newRow("stop") << lo("/spotdeck/peer/stop") << Command::PeerStop << Reject::None << 0 << 0 << 0 << none;
        // The duration goes into number and leaves place at 0. The plain /spotdeck/fadeout, in
        // contrast, takes no argument at all.
        QTest::newRow("fadeout 2 s") << lo("/spotdeck/peer/fadeout", "i", {2000}) << Command::PeerFadeOut
                                     << Reject::None << 0 << 2000 << 0 << none;
        // refused
        QTest::newRow("beat, 65-digit hash") << lo("/spotdeck/peer/beat", "isi", {1, 0}, {std::string(65, 'f')})
                                             << Command::None << Reject::BadArguments << 0 << 0 << 0 << none;
        // One "g" among valid digits is enough to refuse the whole beat.
        QTest::newRow("beat, hash not hexadecimal") << lo("/spotdeck/peer/beat", "isi", {1, 0}, {"12g4"})
                                                    << Command::None << Reject::BadArguments << 0 << 0 << 0 << none;
        QTest::newRow("beat, empty hash") << lo("/spotdeck/peer/beat", "isi", {1, 0}, {""}) << Command::None
                                          << Reject::BadArguments << 0 << 0 << 0 << none;
        // A state with a bit outside the known flags is refused as a whole; the bit is not masked
        // off.
        QTest::newRow("beat, unknown state bit") << lo("/spotdeck/peer/beat", "isi", {1, 4}, {"ab"}) << Command::None
                                                 << Reject::BadArguments << 0 << 0 << 0 << none;
        // The same kinds of argument in another order do not count: the tags must read "isi"
        // exactly.
        QTest::newRow("beat, arguments in another order") << lo("/spotdeck/peer/beat", "iis", {1, 0}, {"ab"})
                                                          << Command::None << Reject::BadArguments << 0 << 0 << 0 << none;
        // The count is there, but the string and the second integer are not. Since the tags are
        // right, the reason is Malformed and not BadArguments.
        QTest::newRow("beat cut short") << (str("/spotdeck/peer/beat") + str(",isi") + be32(1)) << Command::None
                                        << Reject::Malformed << 0 << 0 << 0 << none;
        QTest::newRow("fire place 0") << lo("/spotdeck/peer/fire", "is", {0}, {"x"}) << Command::None
                                      << Reject::BadArguments << 0 << 0 << 0 << none;
        QTest::newRow("fire, name with a tab") << lo("/spotdeck/peer/fire", "is", {1}, {"a\tb"}) << Command::None
                                               << Reject::BadArguments << 0 << 0 << 0 << none;
        QTest::newRow("fire, place alone") << lo("/spotdeck/peer/fire", "i", {1}) << Command::None
                                           << Reject::BadArguments << 0 << 0 << 0 << none;
        // A fade has to last at least 1 ms; 0 is not read as an immediate stop, which has its own
        // address.
        QTest::newRow("fadeout 0 ms") << lo("/spotdeck/peer/fadeout", "i", {0}) << Command::None
                                      << Reject::BadArguments << 0 << 0 << 0 << none;
        // The duration has an upper bound as well: one millisecond over ten minutes is refused,
        // not shortened to fit.
        QTest::newRow("fadeout 600,001 ms") << lo("/spotdeck/peer/fadeout", "i", {600001}) << Command::None
                                            << Reject::BadArguments << 0 << 0 << 0 << none;
        QTest::newRow("stop with an int") << lo("/spotdeck/peer/stop", "i", {1}) << Command::None
                                          << Reject::BadArguments << 0 << 0 << 0 << none;
        // The shared prefix /spotdeck/peer/ does not make an address known, so this is Unknown
        // like any other foreign address.
        QTest::newRow("other peer address") << lo("/spotdeck/peer/takeover") << Command::None << Reject::Unknown << 0
                                            << 0 << 0 << none;
    }
    void decodePeer()
    {
        QFETCH(QByteArray, packet);
        QFETCH(Command, command);
        QFETCH(Reject, reject);
        QFETCH(int, place);
        QFETCH(int, number);
        QFETCH(int, state);
        QFETCH(QString, name);
        const osc::Decoded d = osc::Decode(reinterpret_cast<const std::uint8_t*>(packet.constData()), size_t(packet.size()));
        QCOMPARE(osc::RejectName(d.reject), osc::RejectName(reject));
        QCOMPARE(int(d.command), int(command));
        QCOMPARE(d.place, place);
        QCOMPARE(d.number, number);
        QCOMPARE(d.state, state);
        QCOMPARE(QString::fromStdString(d.name), name);
        // Each accepted packet in this table must count as a peer command, and each refused one
        // must not, since its command is None. This keeps peer traffic distinct from the remote
        // control's own commands.
        QCOMPARE(osc::IsPeer(d.command), d.ok());
    }

    // The column bad holds the entry that made the list fail, without the spaces around it, and is
    // empty on success.
    void allowFrom_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<QString>("bad");
        // An empty text is a valid list with no addresses, not an error.
        QTest::newRow("empty") << "" << true << QStringList() << "";
        QTest::newRow("one") << "192.168.1.20" << true << QStringList{"192.168.1.20"} << "";
        // Spaces are trimmed, empty entries skipped, and a repeated address is kept once, at its
        // first position.
        QTest::newRow("spaces, twice, empty entries") << " 10.0.0.1 ,, 10.0.0.2,10.0.0.1 , " << true
                                                       << QStringList{"10.0.0.1", "10.0.0.2"} << "";
        QTest::newRow("a name") << "10.0.0.1, studio.local" << false << QStringList() << "studio.local";
        // Just single IPv4 addresses in dotted form are taken; IPv6, network ranges and numbers
        // above 255 are each reported back as written.
        QTest::newRow("IPv6") << "::1" << false << QStringList() << "::1";
        QTest::newRow("a network") << "10.0.0.0/8" << false << QStringList() << "10.0.0.0/8";
        QTest::newRow("out of range") << "10.0.0.256" << false << QStringList() << "10.0.0.256";
    }
    void allowFrom()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QStringList, addresses);
        QFETCH(QString, bad);
        std::vector<in_addr_t> out;
        std::string badSeen;
        QCOMPARE(osc::ParseAllowFrom(text.toStdString(), &out, &badSeen), ok);
        QStringList seen;
        // The addresses are turned back into text so that a failure is readable. inet_ntop expects
        // network byte order, so this also checks that the parser stores them that way.
        for (in_addr_t a : out) {
            char buf[INET_ADDRSTRLEN];
            in_addr ia{a};
            seen << QString::fromLatin1(inet_ntop(AF_INET, &ia, buf, sizeof buf));
        }
        // The order counts in this comparison, and on a refused text the list must be empty.
        QCOMPARE(seen, addresses);
        QCOMPARE(QString::fromStdString(badSeen), bad);
    }
};

// The guiless main sets up a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestOscDecode)
#include "test_osc_decode.moc"
