// MidiInput where no MIDI service runs: no ALSA sequencer here, and the JACK
// server named in JACK_DEFAULT_SERVER does not exist (and must not be
// started on our behalf).
#include "platform/midi/MidiInput.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <jack/jack.h>

class TestMidiNone : public QObject {
    Q_OBJECT
private slots:
    void noDevices()
    {
        QElapsedTimer timer;
        timer.start();
        MidiInput in;
        qInfo("construction took %lld ms", static_cast<long long>(timer.elapsed()));
        QCOMPARE(in.NumDevs(), 0);
        QVERIFY(in.ProductNames().isEmpty());
        QCOMPARE(in.DeviceID(), -1);
        QCOMPARE(in.ProductName(), QString());

        QSignalSpy spy(&in, &MidiInput::OnMidiInput);
        QVERIFY_THROWS_EXCEPTION(MidiError, in.Open());
        QVERIFY(!in.IsOpen());
        in.Start();
        QVERIFY(!in.IsStarted());
        in.Stop();
        in.Close();
        QCOMPARE(in.MessageCount(), 0);
        QVERIFY(!in.GetMidiEvent());
        QCOMPARE(in.DroppedCount(), uint64_t{0});
        QVERIFY_THROWS_EXCEPTION(MidiError, in.SetDeviceID(0));
        QVERIFY_THROWS_EXCEPTION(MidiError, in.SetProductName(QStringLiteral("Midi Through:Midi Through Port-0")));
        QCOMPARE(in.DeviceID(), -1);
        QTest::qWait(20);
        QCOMPARE(spy.count(), 0);
    }

    // Reading the device list and trying to open must not have started a
    // JACK server under the configured name.
    void noServerStarted()
    {
        const QByteArray server = qgetenv("JACK_DEFAULT_SERVER");
        QVERIFY(!server.isEmpty());
        {
            MidiInput in;
            QVERIFY_THROWS_EXCEPTION(MidiError, in.Open());
        }
        jack_status_t status{};
        jack_client_t* client = jack_client_open("sd-none-check", JackNoStartServer, &status);
        if (client)
            jack_client_close(client);
        QVERIFY2(!client, "a JACK server runs under the name the test reserved for none");
        QVERIFY(status & JackServerFailed);
    }
};

QTEST_GUILESS_MAIN(TestMidiNone)
#include "test_midi_none.moc"
