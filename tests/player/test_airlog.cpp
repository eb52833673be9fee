// The log of what aired, on its own: the CSV text read back by an
// independent reader, the day's file and its header, a file left with half a
// record, a full disk said once, and a writer killed in the middle of its
// records.
#include "AirLogChild.h"
#include "CsvRead.h"

#include "player/uAirLog.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <ctime>
#include <unistd.h>

namespace {

const QStringList kHeader = {QStringLiteral("date et heure locales"), QStringLiteral("date et heure UTC"),
                             QStringLiteral("cartouche"),             QStringLiteral("fichier son"),
                             QStringLiteral("déclenchement"),         QStringLiteral("durée jouée (s)"),
                             QStringLiteral("fin")};

QByteArray readBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void appendBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::Append));
    QCOMPARE(f.write(bytes), bytes.size());
}

// The fields a record must read back as (the times as given).
QStringList fieldsOf(const airlog::Record& r, const QString& local, const QString& utc, const QString& played)
{
    static const QStringList triggers = {QStringLiteral("clic"), QStringLiteral("touche"), QStringLiteral("MIDI"),
                                         QStringLiteral("OSC"), QStringLiteral("secours")};
    static const QStringList ends = {QStringLiteral("fin"), QStringLiteral("arrêt"), QStringLiteral("coupure"),
                                     QStringLiteral("fondu"), QStringLiteral("échec")};
    return {local, utc, r.card, r.file, triggers.at(int(r.trigger)), played, ends.at(int(r.end))};
}

} // namespace

class TestAirLog : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

private slots:
    void initTestCase()
    {
        // the local times of the records: Paris, with its summer time
        qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
        tzset();
        QVERIFY(dir.isValid());
    }

    // Each record reads back field for field through a CSV reader of its
    // own, whatever the names hold; the day's file starts with the header.
    void recordReadsBack_data()
    {
        QTest::addColumn<QString>("card");
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("trigger");
        QTest::addColumn<int>("end");
        QTest::addColumn<QDateTime>("start");
        QTest::addColumn<qint64>("playedMs");
        QTest::addColumn<QString>("local");
        QTest::addColumn<QString>("utc");
        QTest::addColumn<QString>("played");
        const QDateTime winter(QDate(2026, 12, 18), QTime(4, 14, 18), Qt::UTC);
        const QDateTime summer(QDate(2026, 7, 14), QTime(22, 0, 1), Qt::UTC);
        QTest::newRow("plain") << "Générique" << "/sons/générique.wav" << 0 << 0 << winter << qint64(12345)
                               << "2026-12-18 05:14:18" << "2026-12-18 04:14:18" << "12.345";
        QTest::newRow("commas") << "Pub, 30 s, radio" << "/sons/a,b.mp3" << 1 << 1 << summer << qint64(7)
                                << "2026-07-15 00:00:01" << "2026-07-14 22:00:01" << "0.007";
        QTest::newRow("quotes") << "Le \"grand\" jingle \"" << "/sons/\"q\".wav" << 2 << 2 << winter
                                << qint64(60000) << "2026-12-18 05:14:18" << "2026-12-18 04:14:18" << "60.000";
        QTest::newRow("line breaks") << "Ligne 1\nLigne 2\r\nLigne 3\r" << "/sons/x\ny.wav" << 3 << 3 << winter
                                     << qint64(0) << "2026-12-18 05:14:18" << "2026-12-18 04:14:18" << "0.000";
        QTest::newRow("all at once, spaces kept") << " \",\n\"\", " << "" << 4 << 4 << summer << qint64(3600001)
                                                  << "2026-07-15 00:00:01" << "2026-07-14 22:00:01" << "3600.001";
    }
    void recordReadsBack()
    {
        QFETCH(QString, card);
        QFETCH(QString, file);
        QFETCH(int, trigger);
        QFETCH(int, end);
        QFETCH(QDateTime, start);
        QFETCH(qint64, playedMs);
        QFETCH(QString, local);
        QFETCH(QString, utc);
        QFETCH(QString, played);
        airlog::Record r;
        r.start = start;
        r.card = card;
        r.file = file;
        r.trigger = airlog::Trigger(trigger);
        r.end = airlog::End(end);
        r.playedMs = playedMs;
        const QString path = dir.filePath(QStringLiteral("%1.csv").arg(QTest::currentDataTag()));
        // twice: the header comes with the first record only
        for (int i = 0; i < 2; ++i) {
            int error = -1;
            QVERIFY(airlog::AppendLine(path, airlog::RecordLine(r), true, &error));
        }
        const csvtest::Table t = csvtest::Read(readBytes(path));
        QVERIFY2(t.ok, qPrintable(t.problem));
        QVERIFY(t.endsWhole);
        QCOMPARE(t.rows.size(), 3);
        QCOMPARE(t.rows[0], kHeader);
        QCOMPARE(t.rows[1], fieldsOf(r, local, utc, played));
        QCOMPARE(t.rows[2], t.rows[1]);
    }

    // The day's file is named after the local day the play started on.
    void dayFileIsLocalDay_data()
    {
        QTest::addColumn<QDateTime>("start");
        QTest::addColumn<QString>("name");
        QTest::newRow("same day") << QDateTime(QDate(2026, 12, 18), QTime(4, 0), Qt::UTC) << "2026-12-18.csv";
        QTest::newRow("after midnight in Paris")
            << QDateTime(QDate(2026, 12, 31), QTime(23, 30), Qt::UTC) << "2027-01-01.csv";
        QTest::newRow("summer, after midnight")
            << QDateTime(QDate(2026, 7, 14), QTime(22, 30), Qt::UTC) << "2026-07-15.csv";
    }
    void dayFileIsLocalDay()
    {
        QFETCH(QDateTime, start);
        QFETCH(QString, name);
        QCOMPARE(airlog::DayFileName(start), name);
    }

    // A file left with half a record (a program killed in the middle of a
    // write, in an earlier run) is cut back to its last whole record before
    // the next one goes in: the file holds whole records only.
    void halfRecordCutBack_data()
    {
        QTest::addColumn<int>("keepBytes");   // of the third record's line; -1: half the header only
        QTest::addColumn<int>("wholeBefore"); // records that stay before the new one
        const QByteArray third = airlog::RecordLine(airlogchild::Nth(3));
        const int inQuotes = int(third.indexOf('\n')) + 1;   // just after a line break inside the name
        QTest::newRow("half a record") << int(third.size() / 2) << 2;
        QTest::newRow("cut after a line break in a name") << inQuotes << 2;
        QTest::newRow("all but the last byte") << int(third.size() - 1) << 2;
        QTest::newRow("half the header") << -1 << 0;
    }
    void halfRecordCutBack()
    {
        QFETCH(int, keepBytes);
        QFETCH(int, wholeBefore);
        const QString path = dir.filePath(QStringLiteral("torn-%1.csv").arg(QTest::currentDataTag()));
        if (keepBytes < 0) {
            appendBytes(path, airlog::HeaderLine().left(20));
        } else {
            for (int i = 1; i <= 2; ++i)
                QVERIFY(airlog::AppendLine(path, airlog::RecordLine(airlogchild::Nth(i)), false, nullptr));
            appendBytes(path, airlog::RecordLine(airlogchild::Nth(3)).left(keepBytes));
        }
        QVERIFY(airlog::AppendLine(path, airlog::RecordLine(airlogchild::Nth(4)), true, nullptr));
        const csvtest::Table t = csvtest::Read(readBytes(path));
        QVERIFY2(t.ok, qPrintable(t.problem));
        QVERIFY(t.endsWhole);
        QCOMPARE(t.rows.size(), 1 + wholeBefore + 1);
        QCOMPARE(t.rows[0], kHeader);
        const QDateTime at = airlogchild::Start();
        for (int i = 1; i <= wholeBefore; ++i)
            QCOMPARE(t.rows[i][2], airlogchild::Nth(i).card);
        QCOMPARE(t.rows.last()[2], airlogchild::Nth(4).card);
        QCOMPARE(t.rows.last()[1], at.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    }

    // A disk that is full is said once, whatever the number of records it
    // refuses (which are dropped, never waited on); once records are written
    // again, that is said too, and the day's file starts with its header.
    void fullDiskSaidOnce()
    {
        const QString folder = dir.filePath(QStringLiteral("full"));
        QVERIFY(QDir().mkpath(folder));
        const QString day = folder + QLatin1Char('/') + airlog::DayFileName(airlogchild::Start());
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), day));
        AirLogWriter writer(folder);
        QSignalSpy failed(&writer, &AirLogWriter::Failed);
        QSignalSpy recovered(&writer, &AirLogWriter::Recovered);
        for (int i = 0; i < 3; ++i)
            writer.Queue(airlogchild::Nth(i));
        QVERIFY(writer.WaitIdle(30000));
        QTRY_COMPARE(failed.size(), 1);
        QCOMPARE(failed[0][0].toString(),
                 QStringLiteral("Journal de diffusion non écrit dans « %1 » : disque plein").arg(folder));
        QCOMPARE(writer.Dropped(), 3u);
        QCOMPARE(writer.Written(), 0u);
        // room again
        QVERIFY(QFile::remove(day));
        writer.Queue(airlogchild::Nth(7));
        QVERIFY(writer.WaitIdle(30000));
        QTRY_COMPARE(recovered.size(), 1);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(writer.Written(), 1u);
        const csvtest::Table t = csvtest::Read(readBytes(day));
        QVERIFY2(t.ok, qPrintable(t.problem));
        QCOMPARE(t.rows.size(), 2);
        QCOMPARE(t.rows[0], kHeader);
        QCOMPARE(t.rows[1][2], airlogchild::Nth(7).card);
    }

    // A writer killed with SIGKILL in the middle of its records leaves whole
    // records only, in order, none missing before the last.
    void killedWriterLeavesWholeRecords()
    {
        const QString folder = dir.filePath(QStringLiteral("killed"));
        const QString day = folder + QLatin1Char('/') + airlog::DayFileName(airlogchild::Start());
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QStringLiteral(SPOTDECK_AIRLOG_CHILD), {folder});
        QVERIFY(child.waitForStarted(10000));
        // a good number of records, then killed while it writes on
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo(day).size() > 2 * 1024 * 1024; }, 60000));
        const qint64 before = QFileInfo(day).size();
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo(day).size() > before; }, 10000));
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        const csvtest::Table t = csvtest::Read(readBytes(day));
        QVERIFY2(t.ok, qPrintable(t.problem));
        QVERIFY(t.endsWhole);
        QVERIFY(t.rows.size() > 10);
        QCOMPARE(t.rows[0], kHeader);
        const QString utc = airlogchild::Start().toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        const QString local = airlogchild::Start().toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        for (int i = 1; i < t.rows.size(); ++i) {
            const int n = i - 1;
            const QString played = QStringLiteral("%1.%2").arg(n / 1000).arg(n % 1000, 3, 10, QLatin1Char('0'));
            QCOMPARE(t.rows[i], fieldsOf(airlogchild::Nth(n), local, utc, played));
        }
        qInfo("%lld records whole after the kill", qlonglong(t.rows.size() - 1));
    }
};

QTEST_GUILESS_MAIN(TestAirLog)
#include "test_airlog.moc"
