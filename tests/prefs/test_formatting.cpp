// Text, number and time formatting helpers, the wait and the value pickers.
#include "prefs/sdMisc.h"
#include "prefs/uMisc.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTimer>
#include <QtTest>

// Checks the helpers mostly by table: a _data slot fills the rows and Qt Test runs the slot of the
// same name once for each row. The number helpers read two process-wide switches, SuppressZero and
// ShowPlusSign, and the time text follows the default locale, so the slots set these before the
// call. cleanup() puts all three back, which keeps the rows independent of their order. The wait
// is tested with real timers on the event loop.
class TestFormatting : public QObject {
    Q_OBJECT
private slots:
    // Runs after every row, even a failed one. A failing QCOMPARE returns from its slot at once,
    // so a reset at the end of the slot itself would be skipped.
    void cleanup()
    {
        sdMisc::SuppressZero = false;
        sdMisc::ShowPlusSign = false;
        QLocale::setDefault(QLocale::c());
    }

    // The helpers are called here, while the table is built; the rows hold finished strings and
    // charAndPad() only compares them.
    void charAndPad_data()
    {
        QTest::addColumn<QString>("got");
        QTest::addColumn<QString>("expected");
        QTest::newRow("CharString 0") << CharString(QLatin1Char('x'), 0) << QString();
        QTest::newRow("CharString -3") << CharString(QLatin1Char('x'), -3) << QString();
        QTest::newRow("CharString 4") << CharString(QLatin1Char('x'), 4) << QStringLiteral("xxxx");
        QTest::newRow("SpaceString 3") << SpaceString(3) << QStringLiteral("   ");
        QTest::newRow("LeftPart longer count") << LeftPart(QStringLiteral("abc"), 5) << QStringLiteral("abc");
        QTest::newRow("LeftPart 2") << LeftPart(QStringLiteral("abc"), 2) << QStringLiteral("ab");
        QTest::newRow("LeftPart 0") << LeftPart(QStringLiteral("abc"), 0) << QString();
        QTest::newRow("LeftPart -1") << LeftPart(QStringLiteral("abc"), -1) << QString();
        // The width is a minimum: four characters in a width of 3 come back whole, whereas
        // IntToFieldStr cuts to its width.
        QTest::newRow("PadLeft never cuts") << PadLeft(QStringLiteral("1234"), QLatin1Char('0'), 3) << QStringLiteral("1234");
        QTest::newRow("PadLeft pads") << PadLeft(QStringLiteral("7"), QLatin1Char('0'), 3) << QStringLiteral("007");
        QTest::newRow("PadLeft huge width") << PadLeft(QStringLiteral("ab"), QLatin1Char(' '), 4) << QStringLiteral("  ab");
    }
    void charAndPad()
    {
        QFETCH(QString, got);
        QFETCH(QString, expected);
        QCOMPARE(got, expected);
    }

    void intToFieldStr_data()
    {
        QTest::addColumn<qint64>("value");
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("suppressZero");
        QTest::addColumn<bool>("plus");
        QTest::addColumn<QString>("expected");
        QTest::newRow("5 w3") << qint64(5) << 3 << false << false << QStringLiteral("005");
        // The sign takes one of the places: width 3 leaves two for the digits, so 5 is padded to
        // 05.
        QTest::newRow("-5 w3") << qint64(-5) << 3 << false << false << QStringLiteral("-05");
        QTest::newRow("0 w2") << qint64(0) << 2 << false << false << QStringLiteral("00");
        // A number too long for the field keeps its left part, so the field never grows past its
        // width.
        QTest::newRow("1234 w3 cut") << qint64(1234) << 3 << false << false << QStringLiteral("123");
        // The cut also counts the sign: "-7" in one place leaves only the minus.
        QTest::newRow("-7 w1 lone minus") << qint64(-7) << 1 << false << false << QStringLiteral("-");
        // The magnitude is one more than INT64_MAX, so simply negating the value would overflow.
        // Width 20 is the sign and 19 digits.
        QTest::newRow("min64 w20") << qint64(INT64_MIN) << 20 << false << false
                                   << QStringLiteral("-9223372036854775808");
        QTest::newRow("max64 w19") << qint64(INT64_MAX) << 19 << false << false
                                   << QStringLiteral("9223372036854775807");
        // A suppressed zero still fills its width with blanks; in IntToSignedStr, which has no
        // width, it becomes an empty string.
        QTest::newRow("0 w2 suppressed") << qint64(0) << 2 << true << false << QStringLiteral("  ");
        QTest::newRow("5 w3 plus") << qint64(5) << 3 << false << true << QStringLiteral("+05");
        // Zero takes no plus sign, so all three places are digits.
        QTest::newRow("0 w3 plus") << qint64(0) << 3 << false << true << QStringLiteral("000");
        QTest::newRow("5 w0") << qint64(5) << 0 << false << false << QString();
    }
    void intToFieldStr()
    {
        QFETCH(qint64, value);
        QFETCH(int, width);
        QFETCH(bool, suppressZero);
        QFETCH(bool, plus);
        QFETCH(QString, expected);
        sdMisc::SuppressZero = suppressZero;
        sdMisc::ShowPlusSign = plus;
        // The width is narrowed to 8 bits, so the rows must stay within 0 to 255; 256 would arrive
        // as 0.
        QCOMPARE(IntToFieldStr(value, uint8_t(width)), expected);
    }

    void intToSignedStr_data()
    {
        QTest::addColumn<qint64>("value");
        QTest::addColumn<bool>("suppressZero");
        QTest::addColumn<bool>("plus");
        QTest::addColumn<QString>("expected");
        QTest::newRow("0") << qint64(0) << false << false << QStringLiteral("0");
        QTest::newRow("0 suppressed") << qint64(0) << true << false << QString();
        // ShowPlusSign is on here to show that it leaves a negative number alone.
        QTest::newRow("-12") << qint64(-12) << false << true << QStringLiteral("-12");
        QTest::newRow("12 plus") << qint64(12) << false << true << QStringLiteral("+12");
        QTest::newRow("min64") << qint64(INT64_MIN) << false << false << QStringLiteral("-9223372036854775808");
    }
    void intToSignedStr()
    {
        QFETCH(qint64, value);
        QFETCH(bool, suppressZero);
        QFETCH(bool, plus);
        QFETCH(QString, expected);
        sdMisc::SuppressZero = suppressZero;
        sdMisc::ShowPlusSign = plus;
        QCOMPARE(IntToSignedStr(value), expected);
    }

    void msToTimeStr_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("expected");
        const QString c = QStringLiteral("C");
        QTest::newRow("0") << c << qint64(0) << QStringLiteral("0:00:00.000");
        QTest::newRow("999") << c << qint64(999) << QStringLiteral("0:00:00.999");
        QTest::newRow("1 min") << c << qint64(60000) << QStringLiteral("0:01:00.000");
        // 3723004 is 3600000 + 2 * 60000 + 3 * 1000 + 4.
        QTest::newRow("1:02:03.004") << c << qint64(3723004) << QStringLiteral("1:02:03.004");
        // Hours are not folded into days: 90061001 is 25 * 3600000, with 61001 left for 1 min 1 s
        // 1 ms.
        QTest::newRow("25 h") << c << qint64(90061001) << QStringLiteral("25:01:01.001");
        QTest::newRow("comma locale") << QStringLiteral("fr_FR") << qint64(215120) << QStringLiteral("0:03:35,120");
        QTest::newRow("comma locale, German") << QStringLiteral("de_DE") << qint64(215120) << QStringLiteral("0:03:35,120");
    }
    void msToTimeStr()
    {
        QFETCH(QString, locale);
        QFETCH(qint64, ms);
        QFETCH(QString, expected);
        // MsToTimeStr takes no locale argument, so the decimal separator can only be chosen
        // through the default locale.
        QLocale::setDefault(QLocale(locale));
        QCOMPARE(MsToTimeStr(ms), expected);
    }

    // Hours show as a single 0 even with SuppressZero on, and the switch has
    // its old value afterwards.
    void msToTimeStrKeepsSwitch()
    {
        sdMisc::SuppressZero = true;
        QCOMPARE(MsToTimeStr(1000), QStringLiteral("0:00:01.000"));
        QVERIFY(sdMisc::SuppressZero);
    }

    void shellResult()
    {
        // Follows the ShellExecute convention: results up to 32 are errors and 33 is the first
        // success, so both sides of the limit are tested.
        for (intptr_t r = 0; r <= 32; ++r)
            QVERIFY2(!ShellResultOk(r), qPrintable(QString::number(r)));
        QVERIFY(ShellResultOk(33));
        QVERIFY(ShellResultOk(1000));
        QVERIFY(!ShellOpenOk(QStringLiteral("/no/such/file.txt"), 1));
    }

    void iif()
    {
        QCOMPARE(IifStr(true, QStringLiteral("a"), QStringLiteral("b")), QStringLiteral("a"));
        QCOMPARE(IifStr(false, QStringLiteral("a"), QStringLiteral("b")), QStringLiteral("b"));
        QCOMPARE(IifInt(true, 65280, 255), 65280);
        QCOMPARE(IifInt(false, 65280, 255), 255);
    }

    // Delay handles pending events while it waits, at least once even for 0 ms.
    void delayHandlesEvents()
    {
        bool ran = false;
        QTimer::singleShot(0, this, [&] { ran = true; });
        Delay(0, true);
        QVERIFY(ran);

        // events keep being handled through the wait, not once: a chain of
        // zero timers, each posting the next, runs once per round
        int ticks = 0;
        QObject chain;   // takes the link still posted with it when it goes
        // The lambda captures itself by reference in order to post itself again. Each posted link
        // refers to these locals, so one still pending must not run after the function has
        // returned; chain, as the context object, prevents that.
        std::function<void()> tick = [&] {
            ++ticks;
            QTimer::singleShot(0, &chain, tick);
        };
        QTimer::singleShot(0, &chain, tick);
        QElapsedTimer clock;
        clock.start();
        Delay(100, true);
        QVERIFY(clock.elapsed() >= 100);
        // The bound is kept low for a wait of 100 ms, so that a slow machine still reaches it.
        QVERIFY(ticks >= 3);
    }
};

// A core application is enough: the timers need an event loop but no window system.
QTEST_GUILESS_MAIN(TestFormatting)
#include "test_formatting.moc"
