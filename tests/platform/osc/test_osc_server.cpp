// The remote control's socket without the window: who may talk to it, the
// bound on subscribers, the last states a newcomer gets, the pace of wall
// answers, the queue for the window, a port already taken.
#include "OscServer.h"
#include "OscTestClient.h"

#include <QtTest>

#include <arpa/inet.h>

class TestOscServer : public QObject {
    Q_OBJECT
    static bool waitFor(const std::function<bool()>& done)
    {
        return QTest::qWaitFor(done, 10000);
    }

private slots:
    // Without allowed addresses it listens on 127.0.0.1 alone and refuses
    // another loopback sender all the same; with one listed, that one is
    // taken.
    void senders_data()
    {
        QTest::addColumn<QString>("allow");
        QTest::addColumn<bool>("boundToAll");
        QTest::addColumn<bool>("takes2");
        QTest::newRow("none listed") << "" << false << false;
        QTest::newRow("127.0.0.2 listed") << "127.0.0.2" << true << true;
        QTest::newRow("another listed") << "127.0.0.3, 10.1.2.3" << true << false;
    }
    void senders()
    {
        QFETCH(QString, allow);
        QFETCH(bool, boundToAll);
        QFETCH(bool, takes2);
        std::vector<in_addr_t> list;
        QVERIFY(osc::ParseAllowFrom(allow.toStdString(), &list));
        osc::Server server;
        std::string error;
        QVERIFY2(server.Start(0, list, &error), error.c_str());
        QCOMPARE(server.BoundToAll(), boundToAll);
        OscTestClient local, other("127.0.0.2");
        QVERIFY(other.isOpen());
        QVERIFY(local.send(server.Port(), "/spotdeck/stop"));
        QVERIFY(other.send(server.Port(), "/spotdeck/select", "i", {2}));
        QVERIFY(waitFor([&] { return server.figures().received == 2; }));
        const std::vector<osc::Server::Request> taken = server.Take();
        QCOMPARE(taken.size(), size_t(takes2 ? 2 : 1));
        QCOMPARE(int(taken[0].command), int(osc::Command::Stop));
        QCOMPARE(server.figures().refused, std::uint64_t(takes2 ? 0 : 1));
        if (takes2) {
            QCOMPARE(int(taken[1].command), int(osc::Command::Select));
            QCOMPARE(taken[1].place, 2);
        }
    }

    // At most kSubscribers; subscribing twice counts once; one that leaves
    // makes room. A newcomer gets the last state of each kind at once;
    // every subscriber gets what is sent after.
    void subscribers()
    {
        osc::Server server;
        std::string error;
        QVERIFY(server.Start(0, {}, &error));
        server.Publish("/spotdeck/output", "Sortie son : JACK");
        server.Publish("/spotdeck/playing", "One");
        server.Publish("/spotdeck/playing", "Two");
        std::vector<std::unique_ptr<OscTestClient>> clients;
        for (size_t i = 0; i < osc::Server::kSubscribers + 1; ++i) {
            clients.push_back(std::make_unique<OscTestClient>());
            QVERIFY(clients.back()->send(server.Port(), "/spotdeck/subscribe"));
        }
        QVERIFY(clients[0]->send(server.Port(), "/spotdeck/subscribe"));
        QVERIFY(waitFor([&] { return server.figures().received == osc::Server::kSubscribers + 2; }));
        QCOMPARE(server.Subscribers(), int(osc::Server::kSubscribers));
        QCOMPARE(server.figures().flood, std::uint64_t(1));

        OscMessage m;
        QVERIFY(clients[1]->receive(&m, 5000));
        QCOMPARE(m.path, QStringLiteral("/spotdeck/output"));
        QCOMPARE(m.args, QVariantList{QStringLiteral("Sortie son : JACK")});
        QVERIFY(clients[1]->receive(&m, 5000));
        QCOMPARE(m.path, QStringLiteral("/spotdeck/playing"));
        QCOMPARE(m.args, QVariantList{QStringLiteral("Two")});
        QCOMPARE(clients.back()->drain(0).size(), size_t(0));   // the one left out

        // the last one gets a place once another leaves
        QVERIFY(clients[2]->send(server.Port(), "/spotdeck/unsubscribe"));
        QVERIFY(waitFor([&] { return server.Subscribers() == int(osc::Server::kSubscribers) - 1; }));
        QVERIFY(clients.back()->send(server.Port(), "/spotdeck/subscribe"));
        QVERIFY(waitFor([&] { return server.Subscribers() == int(osc::Server::kSubscribers); }));
        clients[1]->drain(0);
        clients[2]->drain(0);
        clients.back()->drain(200);
        server.Send("/spotdeck/remaining", 1234);
        QVERIFY(clients[1]->receive(&m, 5000));
        QCOMPARE(m.path, QStringLiteral("/spotdeck/remaining"));
        QCOMPARE(m.args, QVariantList{1234});
        QVERIFY(clients.back()->receive(&m, 5000));
        QCOMPARE(m.args, QVariantList{1234});
        QCOMPARE(clients[2]->drain(100).size(), size_t(0));
    }

    // Two wall queries in a row: the first is answered (count, then the
    // cards), the second is counted as a flood.
    void wallPace()
    {
        osc::Server server;
        std::string error;
        QVERIFY(server.Start(0, {}, &error));
        osc::WallCard a;
        a.name = "Générique";
        a.colour = "#FF0000";
        a.triggers = "[Click]";
        server.SetWall({a});
        OscTestClient c;
        QVERIFY(c.send(server.Port(), "/spotdeck/wall"));
        QVERIFY(c.send(server.Port(), "/spotdeck/wall"));
        QVERIFY(waitFor([&] { return server.figures().received == 2; }));
        const std::vector<OscMessage> got = c.drain(200);
        QCOMPARE(got.size(), size_t(2));
        QCOMPARE(got[0].path, QStringLiteral("/spotdeck/wall"));
        QCOMPARE(got[0].args, QVariantList{1});
        QCOMPARE(got[1].path, QStringLiteral("/spotdeck/card"));
        QCOMPARE(got[1].args, (QVariantList{1, QStringLiteral("Générique"), QStringLiteral("#FF0000"),
                                            QStringLiteral("[Click]"), QString(), 0, -1}));
        QCOMPARE(server.figures().flood, std::uint64_t(1));
    }

    // The window's queue holds kQueue commands; the rest are dropped and
    // counted; the notifier's descriptor is readable while some wait.
    void queueBounded()
    {
        osc::Server server;
        std::string error;
        QVERIFY(server.Start(0, {}, &error));
        OscTestClient c;
        const int n = int(osc::Server::kQueue) + 10;
        for (int i = 0; i < n; ++i)
            QVERIFY(c.send(server.Port(), "/spotdeck/fire", "i", {i + 1}));
        QVERIFY(waitFor([&] { return server.figures().received == std::uint64_t(n); }));
        pollfd p{server.EventFd(), POLLIN, 0};
        QCOMPARE(::poll(&p, 1, 0), 1);
        const std::vector<osc::Server::Request> taken = server.Take();
        QCOMPARE(taken.size(), osc::Server::kQueue);
        QCOMPARE(taken.front().place, 1);
        QCOMPARE(taken.back().place, int(osc::Server::kQueue));
        QCOMPARE(server.figures().flood, std::uint64_t(10));
        QCOMPARE(::poll(&p, 1, 0), 0);
    }

    // A port taken by another program: no start, and the reason.
    void portTaken()
    {
        osc::Server first, second;
        std::string error;
        QVERIFY(first.Start(0, {}, &error));
        QVERIFY(!second.Start(first.Port(), {}, &error));
        QVERIFY(!second.Running());
        QCOMPARE(QString::fromStdString(error), QString::fromLatin1(std::strerror(EADDRINUSE)));
    }

    // A main and its backup on this machine, each on a port of its own.
    // The backup follows the main's heartbeats and takes the peer messages
    // from the main's address and port alone (not from another sender on
    // the same machine, nor any command, since its commands are off). When
    // the main goes quiet the backup takes the air once, by the hook, on
    // its own; it keeps it when the main comes back (which then hears that
    // the backup holds the air) until it is handed back. Each hears the
    // other's card-set hash.
    void peerLink()
    {
        // ports known before the link is set
        const auto freePort = [] {
            osc::Server s;
            std::string error;
            return s.Start(0, {}, &error) ? s.Port() : std::uint16_t(0);
        };
        const std::uint16_t mainPort = freePort(), backupPort = freePort();
        QVERIFY(mainPort && backupPort && mainPort != backupPort);
        const auto at = [](std::uint16_t port) {
            sockaddr_in a{};
            const std::string text = "127.0.0.1:" + std::to_string(port);
            return osc::ParsePeer(text, &a) ? a : sockaddr_in{};
        };
        // generous: a loaded machine must not lose its main while it runs
        constexpr int kLoss = 1500;
        osc::Server main, backup;
        std::atomic<int> takeovers{0};
        main.SetPeer(osc::PeerRole::Main, at(backupPort), kLoss);
        backup.SetPeer(osc::PeerRole::Backup, at(mainPort), kLoss, [&] { ++takeovers; });
        main.SetSetHash("00aa");
        backup.SetSetHash("00aa");
        std::string error;
        QVERIFY2(main.Start(mainPort, {}, &error), error.c_str());
        QVERIFY2(backup.Start(backupPort, {}, &error, false), error.c_str());
        QVERIFY(!backup.BoundToAll());
        QVERIFY(waitFor([&] { return backup.Peer().heard && main.Peer().heard; }));
        QVERIFY(backup.Peer().peerIsMain);
        QVERIFY(!main.Peer().peerIsMain);
        QCOMPARE(backup.Peer().peerHash, std::string("00aa"));
        QVERIFY(!backup.Peer().onAir);
        QCOMPARE(takeovers.load(), 0);

        // the main's word is taken; the same words from another sender,
        // and a command, are not
        const auto takePeer = [&](osc::Server& s) {
            std::vector<osc::Server::Request> out;
            for (const auto& r : s.Take())
                if (r.command != osc::Command::PeerBeat)
                    out.push_back(r);
            return out;
        };
        OscTestClient other;
        const std::uint64_t refusedBefore = backup.figures().refused;
        QVERIFY(other.send(backupPort, "/spotdeck/peer/fire", "is", {1}, {"Intrus"}));
        QVERIFY(other.send(backupPort, "/spotdeck/stop"));
        QVERIFY(waitFor([&] { return backup.figures().refused == refusedBefore + 2; }));
        QVERIFY(main.SendPeer(osc::Encode("/spotdeck/peer/fire", "is", {2}, {"Météo"})));
        QVERIFY(main.SendPeer(osc::Encode("/spotdeck/peer/fadeout", "i", {1500}, {})));
        std::vector<osc::Server::Request> got;
        QVERIFY(waitFor([&] {
            for (const auto& r : takePeer(backup))
                got.push_back(r);
            return got.size() >= 2;
        }));
        QCOMPARE(got.size(), size_t(2));
        QCOMPARE(int(got[0].command), int(osc::Command::PeerFire));
        QCOMPARE(got[0].place, 2);
        QCOMPARE(QString::fromStdString(got[0].name), QStringLiteral("Météo"));
        QCOMPARE(int(got[1].command), int(osc::Command::PeerFadeOut));
        QCOMPARE(got[1].number, 1500);

        // another set on the backup: the main hears it
        backup.SetSetHash("00bb");
        QVERIFY(waitFor([&] { return main.Peer().peerHash == "00bb"; }));

        // the main goes quiet: the backup takes the air, once
        main.Stop();
        QVERIFY(waitFor([&] { return backup.Peer().onAir; }));
        QCOMPARE(takeovers.load(), 1);
        QVERIFY(!backup.Peer().heard);

        // the main is back: the backup keeps the air and says so
        QVERIFY2(main.Start(mainPort, {}, &error), error.c_str());
        QVERIFY(waitFor([&] { return backup.Peer().heard && main.Peer().heard && main.Peer().peerOnAir; }));
        QVERIFY(backup.Peer().onAir);
        QCOMPARE(takeovers.load(), 1);

        // handed back: it follows the main again
        backup.SetOnAir(false);
        QVERIFY(waitFor([&] { return main.Peer().heard && !main.Peer().peerOnAir; }));
        QVERIFY(!backup.Peer().onAir);
        QCOMPARE(takeovers.load(), 1);
    }

    // Peer addresses as the preferences write them.
    void parsePeer_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("port");
        QTest::newRow("address and port") << "192.168.1.20:9000" << true << 9000;
        QTest::newRow("spaces around") << "  10.0.0.2:1 " << true << 1;
        QTest::newRow("highest port") << "127.0.0.1:65535" << true << 65535;
        QTest::newRow("no port") << "192.168.1.20" << false << 0;
        QTest::newRow("port 0") << "192.168.1.20:0" << false << 0;
        QTest::newRow("port too high") << "192.168.1.20:65536" << false << 0;
        QTest::newRow("port not a number") << "192.168.1.20:90a" << false << 0;
        QTest::newRow("a name") << "studio.local:9000" << false << 0;
        QTest::newRow("empty") << "" << false << 0;
        QTest::newRow("a long number") << "10.0.0.1:99999999999999999999" << false << 0;
    }
    void parsePeer()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(int, port);
        sockaddr_in a{};
        QCOMPARE(osc::ParsePeer(text.toStdString(), &a), ok);
        if (ok)
            QCOMPARE(int(ntohs(a.sin_port)), port);
    }
};

QTEST_GUILESS_MAIN(TestOscServer)
#include "test_osc_server.moc"
