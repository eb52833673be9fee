// What raw MIDI messages become in the input queue, and how port names turn
// into product names; no MIDI service needed.
#include "platform/midi/MidiDecode.h"
#include "platform/midi/SpscRing.h"

#include <QTest>

#include <thread>
#include <vector>

using Bytes = std::vector<uint8_t>;
// The test tables keep their cells as QVariants, so the byte vector has to be a known metatype
// before addColumn and QFETCH can use it.
Q_DECLARE_METATYPE(Bytes)

using namespace spotdeck::midi;

class TestMidiParse : public QObject {
    Q_OBJECT
private slots:
    // Each row gives the raw bytes, whether they reach the queue, and the three bytes expected
    // there. Dropped rows leave the event column empty because decode() then compares with its own
    // fill pattern instead.
    void decode_data()
    {
        QTest::addColumn<Bytes>("bytes");
        QTest::addColumn<bool>("queued");
        QTest::addColumn<Bytes>("event");  // status, data 1, data 2

        QTest::newRow("note-on") << Bytes{0x90, 0x3C, 0x64} << true << Bytes{0x90, 0x3C, 0x64};
        // A note-on with velocity 0 is not turned into a note-off: status 0x93 comes out as 0x93,
        // not 0x83.
        QTest::newRow("note-on velocity 0 stays note-on") << Bytes{0x93, 0x3C, 0x00} << true << Bytes{0x93, 0x3C, 0x00};
        QTest::newRow("note-off") << Bytes{0x8F, 0x7F, 0x40} << true << Bytes{0x8F, 0x7F, 0x40};
        QTest::newRow("controller") << Bytes{0xB2, 0x07, 0x7F} << true << Bytes{0xB2, 0x07, 0x7F};
        QTest::newRow("pitch bend") << Bytes{0xE1, 0x00, 0x40} << true << Bytes{0xE1, 0x00, 0x40};
        // Messages with one data byte get 0 as their second, so a reader never sees a value left
        // over from an earlier event.
        QTest::newRow("program change") << Bytes{0xC5, 0x07} << true << Bytes{0xC5, 0x07, 0x00};
        QTest::newRow("channel pressure") << Bytes{0xD0, 0x55} << true << Bytes{0xD0, 0x55, 0x00};
        QTest::newRow("time code quarter frame") << Bytes{0xF1, 0x23} << true << Bytes{0xF1, 0x23, 0x00};
        QTest::newRow("song select") << Bytes{0xF3, 0x05} << true << Bytes{0xF3, 0x05, 0x00};
        QTest::newRow("song position") << Bytes{0xF2, 0x10, 0x20} << true << Bytes{0xF2, 0x10, 0x20};
        QTest::newRow("tune request") << Bytes{0xF6} << true << Bytes{0xF6, 0x00, 0x00};
        QTest::newRow("start") << Bytes{0xFA} << true << Bytes{0xFA, 0x00, 0x00};
        QTest::newRow("stop") << Bytes{0xFC} << true << Bytes{0xFC, 0x00, 0x00};
        // For a system exclusive message just the status 0xF0 is kept. The body is not copied, so
        // 0x7E does not turn up as data 1.
        QTest::newRow("sysex") << Bytes{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7} << true << Bytes{0xF0, 0x00, 0x00};
        QTest::newRow("sysex, two bytes") << Bytes{0xF0, 0xF7} << true << Bytes{0xF0, 0x00, 0x00};
        // The status decides the length: 0xC0 takes one data byte, so 0x02 is ignored and data 2
        // is 0, not 2.
        QTest::newRow("extra bytes ignored") << Bytes{0xC0, 0x01, 0x02} << true << Bytes{0xC0, 0x01, 0x00};
        // Clock and active sensing are complete one-byte messages, yet they are dropped, while
        // start (0xFA) and stop (0xFC) above are queued.
        QTest::newRow("clock") << Bytes{0xF8} << false << Bytes{};
        QTest::newRow("active sensing") << Bytes{0xFE} << false << Bytes{};
        QTest::newRow("empty") << Bytes{} << false << Bytes{};
        QTest::newRow("lone data byte") << Bytes{0x3C} << false << Bytes{};
        // There is no running status: 0x3C 0x64 is not completed with the status of an earlier
        // message.
        QTest::newRow("data without status") << Bytes{0x3C, 0x64} << false << Bytes{};
        QTest::newRow("note-on, one data byte") << Bytes{0x90, 0x3C} << false << Bytes{};
        QTest::newRow("note-on, status only") << Bytes{0x90} << false << Bytes{};
        QTest::newRow("program change, status only") << Bytes{0xC0} << false << Bytes{};
        // Data bytes must be below 0x80. The length is right here, but the third byte is itself a
        // status, so the whole message is dropped.
        QTest::newRow("note-on, status in data") << Bytes{0x90, 0x3C, 0x90} << false << Bytes{};
        QTest::newRow("end of exclusive alone") << Bytes{0xF7} << false << Bytes{};
    }

    void decode()
    {
        QFETCH(Bytes, bytes);
        QFETCH(bool, queued);
        QFETCH(Bytes, event);
        TMyMidiEvent out;
        out.MidiMessage = 0xAA;  // must be overwritten, or left alone when dropped
        out.Data1 = 0xAA;
        out.Data2 = 0xAA;
        out.Time = 1234;
        QCOMPARE(DecodeMessage(bytes.data(), bytes.size(), out), queued);
        const Bytes got{out.MidiMessage, out.Data1, out.Data2};
        const Bytes untouched{0xAA, 0xAA, 0xAA};
        // A dropped message must leave all three bytes at 0xAA, which shows that the decoder does
        // not write part of an event before it refuses.
        QCOMPARE(got, queued ? event : untouched);
        // The time stamp belongs to the caller; decoding must not change it, whether the message
        // is queued or not.
        QCOMPARE(out.Time, 1234u);
    }

    void productName_data()
    {
        QTest::addColumn<bool>("alsa");
        QTest::addColumn<QString>("rtmidi");
        QTest::addColumn<QString>("product");

        QTest::newRow("alsa through") << true << "Midi Through:Midi Through Port-0 14:0" << "Midi Through:Midi Through Port-0";
        QTest::newRow("alsa usb, other boot") << true << "nanoKONTROL2:nanoKONTROL2 MIDI 1 128:15" << "nanoKONTROL2:nanoKONTROL2 MIDI 1";
        QTest::newRow("alsa without numbers") << true << "Some Port" << "Some Port";
        QTest::newRow("alsa, numbers not a pair") << true << "Synth:Out 14" << "Synth:Out 14";
        // Just the number pair at the very end is cut: " 20:1" goes, while "1:2" in the middle
        // stays part of the name.
        QTest::newRow("alsa, pair inside the name") << true << "A 1:2 B 20:1" << "A 1:2 B";
        QTest::newRow("jack kept whole") << false << "testclient:midi_out" << "testclient:midi_out";
        QTest::newRow("jack, numbers kept") << false << "a2j:Keys 20:0" << "a2j:Keys 20:0";
    }

    void productName()
    {
        QFETCH(bool, alsa);
        QFETCH(QString, rtmidi);
        QFETCH(QString, product);
        // The string_view below points into this array, so it has to stay alive for the whole
        // call.
        const QByteArray raw = rtmidi.toUtf8();
        QCOMPARE(StableProductName(alsa ? Backend::Alsa : Backend::Jack, std::string_view(raw.constData(), raw.size())),
                 product);
    }

    // Two identical USB keyboards: both listed under one product name; the
    // name selects the one with the lower device number, whatever the
    // sequencer numbers are.
    void sameNameSelectsLowerNumber()
    {
        // The sequencer numbers run against the list order on purpose: 28:0 stands at index 1 and
        // 24:0 at index 2.
        const char* ports[] = {"Midi Through:Midi Through Port-0 14:0", "Keys:Keys MIDI 1 28:0",
                               "Keys:Keys MIDI 1 24:0", "Pads:Pads MIDI 1 20:0"};
        QStringList names;
        for (const char* p : ports)
            names << StableProductName(Backend::Alsa, p);
        QCOMPARE(names.count(QStringLiteral("Keys:Keys MIDI 1")), 2);
        // The position in the list decides, so the answer is 1 although the port at index 2 has
        // the lower sequencer number.
        QCOMPARE(FirstDeviceNamed(names, QStringLiteral("Keys:Keys MIDI 1")), 1);
        QCOMPARE(FirstDeviceNamed(names, QStringLiteral("Pads:Pads MIDI 1")), 3);
        // Matching is case-sensitive, and a name that still carries its sequencer numbers matches
        // nothing, since the list holds names without them.
        QCOMPARE(FirstDeviceNamed(names, QStringLiteral("keys:keys midi 1")), -1);
        QCOMPARE(FirstDeviceNamed(names, QStringLiteral("Keys:Keys MIDI 1 24:0")), -1);
    }

    // The queue between the MIDI thread and the GUI thread: bounded, first in
    // first out, nothing lost or reordered while both threads run at once.
    void ringBoundsAndOrder()
    {
        SpscRing<TMyMidiEvent, 1024> ring;
        TMyMidiEvent e;
        // All 1024 slots must be usable; no slot may be lost to telling a full ring from an empty
        // one.
        for (uint32_t i = 0; i < 1024; ++i) {
            e.Time = i;
            QVERIFY(ring.Push(e));
        }
        // The push into a full ring fails and must not overwrite the oldest entry, so the next pop
        // still returns time 0.
        e.Time = 9999;
        QVERIFY(!ring.Push(e));
        QCOMPARE(ring.Size(), size_t{1024});
        QVERIFY(ring.Pop(e));
        QCOMPARE(e.Time, 0u);
        ring.Clear();
        QCOMPARE(ring.Size(), size_t{0});
        QVERIFY(!ring.Pop(e));

        // Far more entries than the 1024 slots, so the ring wraps about 1,950 times and meets both
        // the full and the empty state.
        constexpr uint32_t total = 2000000;
        std::thread producer([&ring] {
            TMyMidiEvent p;
            for (uint32_t i = 0; i < total; ++i) {
                p.Time = i;
                while (!ring.Push(p))
                    std::this_thread::yield();
            }
        });
        uint32_t expected = 0;
        // The result is collected here and checked after the join: a failing QVERIFY returns at
        // once, and destroying a thread that is still joinable ends the program.
        bool inOrder = true;
        while (expected < total) {
            TMyMidiEvent c;
            if (!ring.Pop(c)) {
                std::this_thread::yield();
                continue;
            }
            inOrder = inOrder && c.Time == expected;
            ++expected;
        }
        producer.join();
        QVERIFY(inOrder);
        // Exactly as many entries were popped as pushed, so anything still in the ring would be a
        // duplicate.
        QVERIFY(!ring.Pop(e));
    }
};

QTEST_APPLESS_MAIN(TestMidiParse)
#include "test_midi_parse.moc"
