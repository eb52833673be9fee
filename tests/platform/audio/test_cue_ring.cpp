// The ring that hands the pre-listen bus from the main output's callback to
// the pre-listen device's own stream (PulseAudio, ALSA): frames come out as
// they went in, in order and by channel; a reader that fell behind skips to
// the newest frames it keeps; a reader ahead of the writer plays silence for
// what did not come; what does not fit is dropped by the writer.
#include "platform/audio/CueRing.h"

#include <QTest>

#include <vector>

namespace {

// Frame i of the writer's stream: left i + 1, right -(i + 1).
std::vector<float> frames(std::uint32_t from, std::uint32_t n)
{
    std::vector<float> x(std::size_t(n) * 2);
    for (std::uint32_t i = 0; i < n; ++i) {
        x[2 * i] = float(from + i + 1);
        x[2 * i + 1] = -float(from + i + 1);
    }
    return x;
}

} // namespace

class TestCueRing : public QObject {
    Q_OBJECT
private slots:
    void readsWhatWasWritten_data()
    {
        QTest::addColumn<QList<uint>>("writes");   // frames per write, in order
        QTest::addColumn<uint>("read");
        QTest::addColumn<uint>("keep");
        QTest::addColumn<uint>("firstFrame");      // the writer's frame read first
        QTest::addColumn<uint>("got");             // frames read before the silence
        QTest::addColumn<quint64>("skipped");
        QTest::addColumn<quint64>("missing");
        QTest::addColumn<quint64>("dropped");
        const uint all = CueRing::kFrames;
        QTest::newRow("in step") << QList<uint>{256} << 256u << 768u << 0u << 256u << quint64(0) << quint64(0)
                                 << quint64(0);
        QTest::newRow("reader behind: skips to what it keeps")
            << QList<uint>{256, 256, 256, 256} << 256u << 256u << 512u << 256u << quint64(512) << quint64(0)
            << quint64(0);
        QTest::newRow("reader ahead: silence for the rest")
            << QList<uint>{100} << 256u << 768u << 0u << 100u << quint64(0) << quint64(156) << quint64(0);
        QTest::newRow("writer over the ring: the rest dropped")
            << QList<uint>{all - 28, 128} << all << all << 0u << all << quint64(0) << quint64(0) << quint64(100);
    }
    void readsWhatWasWritten()
    {
        QFETCH(QList<uint>, writes);
        QFETCH(uint, read);
        QFETCH(uint, keep);
        QFETCH(uint, firstFrame);
        QFETCH(uint, got);
        QFETCH(quint64, skipped);
        QFETCH(quint64, missing);
        QFETCH(quint64, dropped);
        CueRing ring;
        std::uint32_t at = 0;
        for (uint n : writes) {
            const std::vector<float> x = frames(at, n);
            ring.write(x.data(), n);
            at += n;
        }
        std::vector<float> out(std::size_t(read) * 2, 7.0f);
        ring.read(out.data(), read, keep);
        const std::vector<float> want = frames(firstFrame, got);
        for (uint i = 0; i < read; ++i) {
            const float l = i < got ? want[2 * i] : 0.0f;
            const float r = i < got ? want[2 * i + 1] : 0.0f;
            if (out[2 * i] != l || out[2 * i + 1] != r)
                QFAIL(qPrintable(QStringLiteral("frame %1 is %2/%3, not %4/%5")
                                     .arg(i).arg(out[2 * i]).arg(out[2 * i + 1]).arg(l).arg(r)));
        }
        QCOMPARE(quint64(ring.skipped()), skipped);
        QCOMPARE(quint64(ring.missing()), missing);
        QCOMPARE(quint64(ring.dropped()), dropped);
    }

    // Round after round, a reader in step gets the writer's stream whole
    // across the ring's end.
    void wrapsAround()
    {
        CueRing ring;
        std::uint32_t written = 0, readAt = 0;
        std::vector<float> out(300 * 2);
        for (int round = 0; round < 200; ++round) {
            const std::vector<float> x = frames(written, 300);
            ring.write(x.data(), 300);
            written += 300;
            ring.read(out.data(), 300, 600);
            QCOMPARE(out, frames(readAt, 300));
            readAt += 300;
        }
        QCOMPARE(quint64(ring.skipped() + ring.missing() + ring.dropped()), quint64(0));
    }
};

QTEST_GUILESS_MAIN(TestCueRing)
#include "test_cue_ring.moc"
