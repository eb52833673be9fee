// Cards made from sound files: files dragged from a file manager onto the
// wall, or chosen with "Créer depuis des fichiers...", make one card each
// at the end of the wall, named after the file, with the values of a new
// card, and the set becomes modified. Files the player does not play are
// left out. Each card plays its own file: sound is pulled from the real mix
// (no device).
#include "AppTestSupport.h"
#include "AudioTestSupport.h"

#include "app/frmMain.h"
#include "platform/audio/AudioOutput.h"
#include "platform/audio/PullOutput.h"
#include "platform/ui/Dialogs.h"

#include <QAction>
#include <QMenu>
#include <QMimeData>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>
#include <sndfile.h>

using namespace audiotest;

namespace {
constexpr int kRate = 48000;

// Sounds of different kinds, each a tone of its own for 2 s.
struct Sound {
    const char* name;
    int format;
    double freq;
};
const Sound kSounds[] = {
    {"Intro.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 440},
    {"Pub du matin.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 660},
    {"Fin.émission.OGG", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 880},
};

// What a file manager hands over when files are dragged: their URLs.
std::unique_ptr<QMimeData> filesData(const QList<QUrl>& urls)
{
    auto data = std::make_unique<QMimeData>();
    data->setUrls(urls);
    return data;
}

// Drags the data onto the middle of the wall and drops it there, as the
// window system delivers it; returns whether the wall took the drag.
bool dropOn(CardListView* wall, const QMimeData* data)
{
    QWidget* target = wall->viewport();
    const QPointF at = QPointF(target->rect().center());
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction | Qt::LinkAction, data, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted())
        return false;
    QDragMoveEvent move(at.toPoint(), Qt::CopyAction | Qt::LinkAction, data, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    if (!move.isAccepted())
        return false;
    QDropEvent drop(at, Qt::CopyAction | Qt::LinkAction, data, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}
}

class TestCardsFromFiles : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TfmMain> w;
    PullOutput* m_out = nullptr;

    QString path(const QString& rel) const { return dir->filePath(rel); }
    CardListView* wall() const { return w->Controls().lstCards; }
    QString playingFile() const
    {
        MediaPlayer* p = w->Player()->MediaPlayer1;
        return SettlePlays(10000, m_out) && p->Mode() == mpPlaying ? p->FileName() : QString();
    }
    double frequencyOut()
    {
        std::vector<float> buf(size_t(kRate / 5) * 2);
        m_out->process(buf.data(), kRate / 5);
        const std::vector<float> left = channel(buf, 0);
        return zeroCrossingFrequency(left, 0, long(left.size()), kRate);
    }
    // A card made with "Créer" before the files come: the new ones follow it.
    void addCardByHand()
    {
        CardViewCard* c = w->CardSet()->Card_New();
        TCard t = CardNewValues();
        t.CardName = QStringLiteral("Générique");
        w->CardSet()->Card_SetParams(c, t);
        Cards.Modified = false;
        w->Card_DeselectAll();
        w->App_UpdateTitle();
    }
    // The cards after the first one: names, files, and the values of a new card.
    void checkMadeCards(const QStringList& names, const QStringList& files)
    {
        QCOMPARE(wall()->Count(), 1 + names.size());
        QCOMPARE(wall()->GetSortedCard(0)->Caption(), QStringLiteral("Générique"));
        for (int i = 0; i < names.size(); ++i) {
            const CardViewCard* c = wall()->GetSortedCard(1 + i);
            QCOMPARE(c->Caption(), names[i]);
            const TCard t = TCardSet::Card_Values(c);
            QCOMPARE(t.CardName, names[i]);
            QCOMPARE(t.AudioFileName, files[i]);
            // what "Créer" gives a new card, the name and sound aside
            QCOMPARE(t.CardColor, 16777215);
            QCOMPARE(t.Rem1, QStringLiteral("-"));
            QCOMPARE(t.Rem2, QStringLiteral("-"));
            QCOMPARE(t.LogoFileName, QString());
            QCOMPARE(t.TrigEventKeyboard, false);
            QCOMPARE(t.TrigEventKeyboardShortcut, QString());
            QCOMPARE(t.TrigEventClick, true);
            QCOMPARE(t.TrigEventDblClickNeeded, false);
            QCOMPARE(t.TrigEventMidiIn, true);
            QCOMPARE(t.TrigEventMidiInChannel, 1);
            QCOMPARE(t.TrigEventMidiInNote, 63);
            QCOMPARE(t.TrigEventTypeStr, QStringLiteral("[Click] ou [Midi]"));
        }
        if (names.isEmpty()) {
            QVERIFY(!Cards.Modified);
            QVERIFY(!w->CurrentCard());
        } else {
            QVERIFY(Cards.Modified);
            // the last one made is the current card, as after "Créer"
            QCOMPARE(w->CurrentCard(), wall()->GetSortedCard(names.size()));
            QCOMPARE(wall()->SelectedCard(), w->CurrentCard());
        }
        QCOMPARE(w->windowTitle(), names.isEmpty() ? QStringLiteral("Spotdeck -  - [1 cartouche]")
                                                   : QStringLiteral("Spotdeck -  - [%1 cartouches]").arg(1 + names.size()));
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
        for (const Sound& s : kSounds) {
            QString error;
            QVERIFY2(writeSound(path(QString::fromUtf8(s.name)), s.format, kRate, 1, kRate * 2,
                                sine(s.freq, kRate, {0.5}), &error),
                     qPrintable(error));
        }
        WriteFileBytes(path("notes.txt"), "pas un son\n");
        WriteFileBytes(path("logo.bmp"), "BM");
        WriteFileBytes(path("sans extension"), "RIFF");
        w = StartMainWindow(dir->path());
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        addCardByHand();
    }
    void cleanup()
    {
        FilesDialogHook = nullptr;
        if (w) {
            w->Player()->Audio_FileStop(true);
            Cards.Modified = false;
            CloseMainWindow(w);
        }
        w.reset();
    }

    // Dropped files: one card per sound, in the order of the drop, the
    // others left out; a drag without local files is refused.
    void dropMakesCards_data()
    {
        QTest::addColumn<QStringList>("dropped");   // files in the folder; "http:" a web address
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QList<double>>("tones");
        const QStringList three{"Intro.wav", "Pub du matin.flac", "Fin.émission.OGG"};
        QTest::newRow("three sounds") << three << true << QStringList{"Intro", "Pub du matin", "Fin.émission"} << three
                                      << QList<double>{440, 660, 880};
        QTest::newRow("others left out")
            << QStringList{"notes.txt", "Fin.émission.OGG", "logo.bmp", "sans extension", "Intro.wav"} << true
            << QStringList{"Fin.émission", "Intro"} << QStringList{"Fin.émission.OGG", "Intro.wav"}
            << QList<double>{880, 440};
        QTest::newRow("no sound") << QStringList{"notes.txt", "logo.bmp"} << true << QStringList{} << QStringList{}
                                  << QList<double>{};
        QTest::newRow("web address") << QStringList{"http://example.org/jingle.wav"} << false << QStringList{}
                                     << QStringList{} << QList<double>{};
    }
    void dropMakesCards()
    {
        QFETCH(QStringList, dropped);
        QFETCH(bool, taken);
        QFETCH(QStringList, names);
        QFETCH(QStringList, files);
        QFETCH(QList<double>, tones);
        QList<QUrl> urls;
        for (const QString& f : dropped)
            urls << (f.startsWith(QLatin1String("http:")) ? QUrl(f) : QUrl::fromLocalFile(path(f)));
        const auto data = filesData(urls);
        QCOMPARE(dropOn(wall(), data.get()), taken);
        QStringList full;
        for (const QString& f : files)
            full << path(f);
        checkMadeCards(names, full);
        if (QTest::currentTestFailed())
            return;

        // each card plays its own file when clicked
        for (int i = 0; i < names.size(); ++i) {
            const int index = wall()->GetSortedCard(1 + i)->Index();
            QTest::mouseClick(wall()->viewport(), Qt::LeftButton, {}, wall()->VisualCardRect(index).center());
            QCOMPARE(playingFile(), full[i]);
            const double f = frequencyOut();
            QVERIFY2(std::abs(f - tones[i]) < 20, qPrintable(QString::number(f)));
        }
    }

    // A card moved on the wall is still a move, not a drop of files.
    void moveStaysAMove()
    {
        const auto data = filesData({QUrl::fromLocalFile(path("Intro.wav"))});
        QVERIFY(dropOn(wall(), data.get()));
        QCOMPARE(wall()->Count(), 2);
        Cards.Modified = false;
        w->Card_Select(wall()->GetSortedCard(1));
        DragCard(wall(), 1, 0);
        QCOMPARE(wall()->Count(), 2);
        QCOMPARE(wall()->GetSortedCard(0)->Caption(), QStringLiteral("Intro"));
        QCOMPARE(wall()->GetSortedCard(1)->Caption(), QStringLiteral("Générique"));
        QVERIFY(Cards.Modified);
    }

    // "Edition" > "Créer depuis des fichiers...": the files chosen make
    // their cards as a drop does; a cancelled choice makes none.
    void menuMakesCards()
    {
        QAction* act = w->Controls().ActCardAddFromFiles;
        QVERIFY(act);
        QVERIFY(w->Controls().mnuEdit->actions().contains(act));
        QCOMPARE(act->text(), QStringLiteral("Créer depuis des &fichiers..."));
        QList<FileDialogRequest> asked;
        QStringList chosen;
        FilesDialogHook = [&](const FileDialogRequest& r) {
            asked << r;
            return chosen;
        };
        RunCommand(act);
        QCOMPARE(asked.size(), 1);
        QVERIFY(!asked[0].save);
        const QStringList entries = asked[0].filterName.split(QStringLiteral(";;"));
        QCOMPARE(entries.value(0), QStringLiteral("Fichiers audio (wav, mp3) (*.wav *.mp3)"));
        QVERIFY2(asked[0].filterName.contains(QLatin1String("*.flac")) &&
                     asked[0].filterName.contains(QLatin1String("*.ogg")),
                 qPrintable(asked[0].filterName));
        checkMadeCards({}, {});
        if (QTest::currentTestFailed())
            return;

        chosen = QStringList{path("Pub du matin.flac"), path("notes.txt"), path("Intro.wav")};
        RunCommand(act);
        QCOMPARE(asked.size(), 2);
        checkMadeCards({"Pub du matin", "Intro"}, {path("Pub du matin.flac"), path("Intro.wav")});
    }
};

SPOTDECK_TEST_MAIN(TestCardsFromFiles)
#include "test_cardsfromfiles.moc"
