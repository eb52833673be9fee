// The sound files of the set on the wall: a card whose file is missing
// carries a mark that follows the file as it comes and goes while the
// program runs; a set written by the Windows program, opened from another
// folder, finds its sounds and its logo beside it and plays them, and is
// saved back with its names as they were. Sound is pulled from the real
// mix (no device).
#include "AppTestSupport.h"
#include "AudioTestSupport.h"

#include "app/frmMain.h"
#include "cards/uCardFileWatch.h"
#include "platform/audio/AudioOutput.h"
#include "platform/audio/PullOutput.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <QtTest>
#include <sndfile.h>

using namespace audiotest;

namespace {
constexpr int kRate = 48000;
constexpr int kWaitMs = 10000;

// The mark's red and its words' light yellow, counted inside r.
struct MarkPixels {
    int red = 0;
    int words = 0;
};
MarkPixels markPixels(const QImage& img, const QRect& r)
{
    MarkPixels m;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = img.pixelColor(x, y);
            if (c.red() == 255 && c.green() == 0 && c.blue() == 0)
                ++m.red;
            else if (c.red() >= 250 && c.green() >= 250 && c.blue() >= 200 && c.blue() <= 240)
                ++m.words;
        }
    }
    return m;
}

bool tone(const QString& path, double freq)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return writeSound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1, kRate * 10, sine(freq, kRate, {0.5}));
}

QByteArray cardSection(int n, const QByteArray& name, const QByteArray& sound, const QByteArray& logo,
                       const QByteArray& key)
{
    return "[Card_00" + QByteArray::number(n) + "]\r\nName=" + name + "\r\nColor=16777215\r\nRem1=-\r\nRem2=-\r\n" +
           "AudioFileName=" + sound + "\r\nLogoFileName=" + logo +
           "\r\nCardTrigEventKeyboard=1\r\nCardTrigEventKeyboardShortcut=" + key +
           "\r\nTrigEventClick=1\r\nTrigEventDblClickNeeded=0\r\nTrigEventMidiIn=1\r\nTrigEventMidiInChannel=1\r\n"
           "TrigEventMidiInNote=" + QByteArray::number(59 + n) + "\r\n";
}
}

class TestSetFiles : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TfmMain> w;
    PullOutput* m_out = nullptr;

    QString path(const QString& rel) const { return dir->filePath(rel); }
    CardListView* wall() const { return w->Controls().lstCards; }
    CardViewCard* card(int i) const { return wall()->Item(i); }
    MarkPixels pixelsOf(int i) const
    {
        const QImage img = wall()->viewport()->grab().toImage();
        return markPixels(img, wall()->FileMissingRect(wall()->VisualCardRect(i)));
    }
    void press(Qt::Key key) { QTest::keyClick(wall(), key); }
    QString playingFile() const
    {
        // once the engine did what was asked of it, in the mix this test pulls
        MediaPlayer* p = w->Player()->MediaPlayer1;
        return SettlePlays(10000, m_out) && p->Mode() == mpPlaying ? p->FileName() : QString();
    }
    // The frequency of what the mix outputs now, from 0.2 s of its left channel.
    double frequencyOut()
    {
        std::vector<float> buf(size_t(kRate / 5) * 2);
        m_out->process(buf.data(), kRate / 5);
        const std::vector<float> left = channel(buf, 0);
        return zeroCrossingFrequency(left, 0, long(left.size()), kRate);
    }
    void start()
    {
        w = StartMainWindow(dir->path());
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        wall()->setFocus();
    }

private slots:
    void initTestCase()
    {
        auto pull = std::make_unique<PullOutput>(AudioOutput::instance(), kRate, 256);
        m_out = pull.get();
        AudioOutput::instance().useBackend(std::move(pull));
    }
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
    }
    void cleanup()
    {
        if (w) {
            w->Player()->Audio_FileStop(true);
            Cards.Modified = false;
            CloseMainWindow(w);
        }
        w.reset();
    }

    // One card of three has no file: it alone shows the red band with the
    // words. The file's folder does not exist yet; once it is made and the
    // file written, the mark goes; the file deleted, it comes back. Fired
    // while its file is missing, the card leaves the sound that plays. The
    // three cards cost one watch for the folder they share and one for the
    // closest existing parent of the folder yet to come.
    void missingMarkFollowsTheFile()
    {
        const QString a = path("sons/a.wav"), b = path("plus tard/b.wav"), c = path("sons/c.wav");
        QVERIFY(tone(a, 440));
        QVERIFY(tone(c, 660));
        WriteFileBytes(path("Cards.dat"), "[CardsCount]\r\nCount=3\r\n" +
                                              cardSection(1, "A", a.toUtf8(), "", "F1") +
                                              cardSection(2, "B", b.toUtf8(), "", "F2") +
                                              cardSection(3, "C", c.toUtf8(), "", "F3"));
        start();
        QCOMPARE(wall()->Count(), 3);
        QCOMPARE(wall()->FileMissingText(), QStringLiteral("Fichier non localisé"));
        // the sounds are looked for away from the window's thread
        QTRY_VERIFY_WITH_TIMEOUT(card(1)->FileMissing(), kWaitMs);
        for (int i : {0, 1, 2}) {
            QCOMPARE(card(i)->FileMissing(), i == 1);
            const MarkPixels m = pixelsOf(i);
            if (i == 1) {
                QVERIFY2(m.red > 1000, qPrintable(QString::number(m.red)));
                QVERIFY2(m.words > 20, qPrintable(QString::number(m.words)));
            } else {
                QCOMPARE(m.red, 0);
            }
        }
        QStringList watched = w->CardSet()->FileWatch()->Folders();
        watched.sort();
        QCOMPARE(watched, QStringList({dir->path(), path("sons")}));

        press(Qt::Key_F1);
        QCOMPARE(playingFile(), a);
        press(Qt::Key_F2);
        QCOMPARE(playingFile(), a);

        QVERIFY(tone(b, 880));
        QTRY_VERIFY_WITH_TIMEOUT(!card(1)->FileMissing(), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(pixelsOf(1).red, 0, kWaitMs);
        press(Qt::Key_F2);
        QCOMPARE(playingFile(), b);
        QVERIFY(std::abs(frequencyOut() - 880) < 20);
        w->Player()->Audio_FileStop(true);

        QVERIFY(QFile::remove(b));
        QTRY_VERIFY_WITH_TIMEOUT(card(1)->FileMissing(), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(pixelsOf(1).red > 1000, kWaitMs);
        QVERIFY(!card(0)->FileMissing());
        QVERIFY(!card(2)->FileMissing());

        // an edit marks at once, and clears at once
        TCard t = w->CardSet()->Card_Values(card(0));
        t.AudioFileName = path("sons/absent.wav");
        w->CardSet()->Card_SetParams(card(0), t);
        QVERIFY(card(0)->FileMissing());
        t.AudioFileName = c;
        w->CardSet()->Card_SetParams(card(0), t);
        QVERIFY(!card(0)->FileMissing());
        QVERIFY(card(1)->FileMissing());
    }

    // A set as the Windows program writes it (Windows-1252, CR LF, drive
    // letters and backslashes, names in another letter case), copied with
    // its sounds and logo into a folder of this machine: each card plays
    // the file beside the set that its name ends with (the longest ending
    // first: not the same name at the set's top), the logo shows, the card
    // whose file is nowhere is marked and fires nothing, and saving writes
    // the file back byte for byte. The editor finds them too. Saved
    // elsewhere, the set looks for them from its new folder and keeps
    // playing those it found while they stay where they were.
    void windowsSetTravels()
    {
        const QString set = path("Jingles");
        QVERIFY(tone(set + "/sons/Générique.wav", 440));
        QVERIFY(tone(set + "/Générique.wav", 1320));   // same name, shorter ending
        QVERIFY(tone(set + "/Météo.wav", 880));
        QImage logo(40, 30, QImage::Format_RGB32);
        logo.fill(Qt::blue);
        QVERIFY(QDir().mkpath(set + "/logos"));
        QVERIFY(logo.save(set + "/logos/Matin.bmp"));
        const QByteArray bytes = "[CardsCount]\r\nCount=3\r\n" +
                                 cardSection(1, "G\xe9n\xe9rique", "D:\\Radio\\Jingles\\sons\\G\xc9N\xc9RIQUE.WAV",
                                             "D:\\Radio\\Jingles\\logos\\matin.bmp", "F1") +
                                 cardSection(2, "M\xe9t\xe9o", "D:\\Radio\\Jingles\\M\xe9t\xe9o.wav", "", "F2") +
                                 cardSection(3, "Absent", "D:\\Radio\\Jingles\\sons\\absent.wav", "", "F3");
        WriteFileBytes(set + "/set.dat", bytes);
        start();
        w->CardSet()->Cards_LoadFromFile(set + "/set.dat");
        QCOMPARE(wall()->Count(), 3);
        QCOMPARE(card(0)->Caption(), QStringLiteral("Générique"));
        QCOMPARE(card(0)->AsString(ctiAudioFileName), QStringLiteral("D:\\Radio\\Jingles\\sons\\GÉNÉRIQUE.WAV"));
        QCOMPARE(card(0)->AsString(ctiLogoFileName), QStringLiteral("D:\\Radio\\Jingles\\logos\\matin.bmp"));
        QVERIFY(!card(0)->Picture(ctiLogoPicture).isNull());
        // the sounds are looked for away from the window's thread: a card
        // fired before the answers come finds its sound by itself
        press(Qt::Key_F1);
        QCOMPARE(playingFile(), set + "/sons/Générique.wav");
        w->Player()->Audio_FileStop(true);
        QTRY_VERIFY_WITH_TIMEOUT(card(2)->FileMissing(), kWaitMs);
        QVERIFY(!card(0)->FileMissing());
        QVERIFY(!card(1)->FileMissing());

        press(Qt::Key_F1);
        QCOMPARE(playingFile(), set + "/sons/Générique.wav");
        QVERIFY(std::abs(frequencyOut() - 440) < 10);
        press(Qt::Key_F2);
        QCOMPARE(playingFile(), set + "/Météo.wav");
        QVERIFY(std::abs(frequencyOut() - 880) < 20);
        press(Qt::Key_F3);
        QCOMPARE(playingFile(), set + "/Météo.wav");
        QVERIFY(std::abs(frequencyOut() - 880) < 20);

        // the editor finds them as the wall does
        for (int i : {0, 2}) {
            TfmCard editor(w.get(), w->Player());
            editor.Card_GetParams(card(i));
            QCOMPARE(editor.lblAudioFileNotFound->isHidden(), i == 0);
            QCOMPARE(editor.imgLogo->pixmap().isNull(), i == 2);
        }

        RunCommand(w->Controls().ActCardsSave);
        QCOMPARE(ReadFileBytes(set + "/set.dat"), bytes);

        // saved into a folder without the sounds (a copy for safety, in the
        // middle of a show): they are looked for from there, and the files
        // found before stay in use while they are where they were
        QVERIFY(QDir().mkpath(path("ailleurs")));
        w->CardSet()->Cards_SaveToFile(path("ailleurs/set.dat"));
        QCOMPARE(w->CardSet()->SetFolder(), path("ailleurs"));
        press(Qt::Key_F1);
        QCOMPARE(playingFile(), set + "/sons/Générique.wav");
        w->Player()->Audio_FileStop(true);
        // such a file is still followed: gone, its card is marked
        QVERIFY(QFile::remove(set + "/Météo.wav"));
        QTRY_VERIFY_WITH_TIMEOUT(card(1)->FileMissing(), kWaitMs);
        QVERIFY(!card(0)->FileMissing());
        QVERIFY(card(2)->FileMissing());
        press(Qt::Key_F1);
        QCOMPARE(playingFile(), set + "/sons/Générique.wav");
    }
};

SPOTDECK_TEST_MAIN(TestSetFiles)
#include "test_setfiles.moc"
