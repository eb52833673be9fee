// The main window's frame under a real window manager: a stored frame comes
// back as it was, start after start; the first start puts the frame at
// 10,10; a close right after the start keeps the stored frame; stored values
// that do not fit the screen are brought onto it.
#include "AppTestSupport.h"

#include "app/frmMain.h"
#include "prefs/uUserPrefs.h"

#include <QGuiApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QToolBar>
#include <QWindow>
#include <QtTest>

namespace {
QRect storedFrame(const QString& ini)
{
    const QByteArray b = ReadFileBytes(ini);
    const auto value = [&b](const char* key) {
        const QRegularExpression re(QStringLiteral("\\r\\n%1=(-?\\d+)\\r\\n").arg(QLatin1String(key)));
        const auto m = re.match(QString::fromLatin1(b));
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    return QRect(value("Left"), value("Top"), value("Width"), value("Height"));
}

QByteArray positionIni(qint64 left, qint64 top, qint64 width, qint64 height)
{
    return QStringLiteral("[Test]\r\nWriteTest=1\r\n[Position]\r\nLeft=%1\r\nTop=%2\r\nWidth=%3\r\nHeight=%4\r\n")
        .arg(left).arg(top).arg(width).arg(height).toLatin1();
}

// The window has taken its frame once the window manager gave it margins.
bool waitFramed(TfmMain* w)
{
    return QTest::qWaitFor([w] { return w->windowHandle() && !w->windowHandle()->frameMargins().isNull(); }, 10000);
}
}

class TestWindowFrame : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    QString ini() const { return dir->filePath(QStringLiteral("spotdeck.ini")); }
private slots:
    void init() { dir = std::make_unique<QTemporaryDir>(); }

    void underWindowManager()
    {
        QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), "runs on an X display with a window manager");
    }

    // Three start/close cycles give back the same frame.
    void storedFrameComesBack()
    {
        const QRect stored(100, 80, 700, 600);
        WriteFileBytes(ini(), positionIni(100, 80, 700, 600));
        for (int cycle = 0; cycle < 3; ++cycle) {
            auto w = StartMainWindow(dir->path());
            QVERIFY(waitFramed(w.get()));
            QTRY_COMPARE_WITH_TIMEOUT(w->frameGeometry(), stored, 10000);
            QVERIFY(CloseMainWindow(w));
            QCOMPARE(storedFrame(ini()), stored);
        }
    }

    // The first start: the frame, title bar included, at 10,10; the width is
    // the tool bar's full width, and what is written is the real frame.
    void firstStart()
    {
        auto w = StartMainWindow(dir->path());
        QVERIFY(waitFramed(w.get()));
        QTRY_COMPARE_WITH_TIMEOUT(w->frameGeometry().topLeft(), QPoint(10, 10), 10000);
        QVERIFY(w->geometry().top() > 10);   // the inside sits under the title bar
        QCOMPARE(w->width(), w->minimumWidth());
        QVERIFY(w->Controls().lblPlayerPos->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(w->frameGeometry().height(), 500, 10000);
        const QRect frame = w->frameGeometry();
        QVERIFY(CloseMainWindow(w));
        QCOMPARE(storedFrame(ini()).topLeft(), QPoint(10, 10));
        QCOMPARE(storedFrame(ini()).size(), frame.size());
    }

    // A close right after the start, before the window manager has framed
    // the window, keeps the stored frame.
    void quickStartAndQuit()
    {
        WriteFileBytes(ini(), positionIni(100, 80, 700, 600));
        for (int i = 0; i < 5; ++i) {
            auto w = StartMainWindow(dir->path());
            QVERIFY(CloseMainWindow(w));
            QCOMPARE(storedFrame(ini()), QRect(100, 80, 700, 600));
        }
    }

    // Values that do not fit are fitted to the available screen, without
    // overflow, and the fitted frame is what comes back.
    void hostileValues_data()
    {
        QTest::addColumn<qint64>("left");
        QTest::addColumn<qint64>("top");
        QTest::addColumn<qint64>("width");
        QTest::addColumn<qint64>("height");
        QTest::newRow("100000") << qint64(100000) << qint64(100000) << qint64(100000) << qint64(100000);
        QTest::newRow("2147483647") << qint64(2147483647) << qint64(2147483647) << qint64(2147483647)
                                    << qint64(2147483647);
        QTest::newRow("negative") << qint64(-2147483647) << qint64(-100000) << qint64(-5) << qint64(0);
    }
    void hostileValues()
    {
        QFETCH(qint64, left);
        QFETCH(qint64, top);
        QFETCH(qint64, width);
        QFETCH(qint64, height);
        WriteFileBytes(ini(), positionIni(left, top, width, height));
        auto w = StartMainWindow(dir->path());
        QVERIFY(waitFramed(w.get()));
        const QRect avail = w->screen()->availableGeometry();
        const auto fits = [&] {
            const QRect f = w->frameGeometry();
            return avail.contains(f);   // off the screen: it comes back whole onto it
        };
        QTRY_VERIFY2_WITH_TIMEOUT(fits(), qPrintable(QStringLiteral("frame %1,%2 %3x%4").arg(w->frameGeometry().x()).arg(w->frameGeometry().y()).arg(w->frameGeometry().width()).arg(w->frameGeometry().height())), 10000);
        QVERIFY(CloseMainWindow(w));
        const QRect written = storedFrame(ini());
        QVERIFY(avail.contains(written));
    }
};

SPOTDECK_TEST_MAIN(TestWindowFrame)
#include "test_window_frame.moc"
