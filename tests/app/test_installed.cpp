// The installed program, as an ordinary user runs it: the executable in a
// prefix that the user cannot write, preferences and card set in the XDG
// folders. Run by installed.sh in two processes, as two starts of the
// program: "firstStart" then "nextStart".
#include "AppTestSupport.h"
#include "JackMidiSource.h"

#include "app/frmMain.h"
#include "dialogs/frmOptions.h"
#include "inputs/uComm.h"
#include "platform/midi/MidiInput.h"
#include "platform/ui/CardListView.h"
#include "prefs/uUserPrefs.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QtTest>

#include <unistd.h>

namespace {
const QPoint kMovedTo(123, 77);
const QString kNewCard = QStringLiteral("Ajoutée à l'essai");
const QString kDevice = QStringLiteral("installkeys:b");
}

class TestInstalled : public QObject {
    Q_OBJECT
    QString prefix, config, data;
    std::unique_ptr<JackMidiSource> keys;
    std::unique_ptr<TfmMain> w;

    QStringList files(const QString& dir) const
    {
        QStringList out;
        QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << it.next();
        out.sort();
        return out;
    }

private slots:
    void initTestCase()
    {
        prefix = qEnvironmentVariable("SPOTDECK_TEST_PREFIX");
        config = qEnvironmentVariable("XDG_CONFIG_HOME");
        data = qEnvironmentVariable("XDG_DATA_HOME");
        QVERIFY2(!prefix.isEmpty() && !config.isEmpty() && !data.isEmpty(), "started by installed.sh");
        QVERIFY2(::geteuid() != 0, "runs as an ordinary user");
        QVERIFY2(::access(QFile::encodeName(prefix + "/bin").constData(), W_OK) != 0, "the prefix is read-only");
        // a controller that is there at every start, as the user's keyboard
        keys = std::make_unique<JackMidiSource>(QStringLiteral("installkeys"),
                                                QStringList{QStringLiteral("a"), QStringLiteral("b")});
        ComMidiIn_Create();
    }
    void cleanupTestCase()
    {
        if (w)
            CloseMainWindow(w);
        ComMidiIn_Destroy();
    }

    // First start: the demo set copied into the data folder and on the
    // wall; every file the program keeps is in the XDG folders.
    void firstStart()
    {
        const QStringList prefixBefore = files(prefix);
        QVERIFY(!QFileInfo::exists(data + "/spotdeck/Cards.dat"));
        w = StartMainWindow(prefix + "/bin");
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QVERIFY(bAppInstalled);
        QCOMPARE(sUserPrefsFile, config + "/spotdeck/spotdeck.ini");
        QCOMPARE(sCardsFileDefault, data + "/spotdeck/Cards.dat");
        QCOMPARE(sReadmeFile, prefix + "/share/doc/spotdeck/a_lire.txt");
        QVERIFY(QFileInfo::exists(sReadmeFile));
        QCOMPARE(w->CardSet()->OpenDialogInitialDir, data + "/spotdeck/");
        QCOMPARE(w->CardSet()->SaveDialogInitialDir, data + "/spotdeck/");

        CardListView* wall = w->Controls().lstCards;
        QCOMPARE(wall->Count(), 5);
        QCOMPARE(wall->Item(0)->Caption(), QStringLiteral("Générique"));
        QCOMPARE(Cards.FileName, sCardsFileDefault);
        for (int i = 0; i < wall->Count(); ++i) {
            const QString sound = wall->Item(i)->AsString(ctiAudioFileName);
            QVERIFY2(sound.startsWith(data + "/spotdeck/demo/") && QFileInfo(sound).isFile(), qPrintable(sound));
        }
        QVERIFY(!wall->Item(0)->Picture(ctiLogoPicture).isNull());

        // a card added and saved
        CardViewCard* c = w->CardSet()->Card_New();
        QVERIFY(c);
        TCard v;
        v.CardName = kNewCard;
        v.AudioFileName = wall->Item(1)->AsString(ctiAudioFileName);
        w->CardSet()->Card_SetParams(c, v);
        RunCommand(w->Controls().ActCardsSave);
        QVERIFY(!Cards.Modified);

        // the window moved, once it has taken its first place
        QTRY_VERIFY_WITH_TIMEOUT(w->FrameSettled(), 20000);
        w->move(kMovedTo);
        QTRY_COMPARE(w->frameGeometry().topLeft(), kMovedTo);

        // a MIDI device chosen in the Options dialog
        bool chosen = false;
        WhenModal<TfmOptions>([&](TfmOptions* dlg) {
            const int k = dlg->edComMidiInDevName->findText(kDevice);
            QVERIFY2(k >= 0, qPrintable(MidiInPort().MidiInDevList().join(", ")));
            dlg->edComMidiInDevName->setCurrentIndex(k);
            emit dlg->edComMidiInDevName->activated(k);
            chosen = true;
            dlg->accept();
        });
        RunCommand(w->Controls().ActAppOptions);
        QVERIFY(chosen);
        QCOMPARE(MidiInPort().MidiIn()->ProductName(), kDevice);

        QVERIFY(CloseMainWindow(w));
        QCOMPARE(files(prefix), prefixBefore);   // nothing written into the prefix
        QVERIFY(QFileInfo(config + "/spotdeck/spotdeck.ini").isFile());
    }

    // Next start, a new process: the set, the window's place and the
    // device come back.
    void nextStart()
    {
        QVERIFY(QFileInfo::exists(data + "/spotdeck/Cards.dat"));
        w = StartMainWindow(prefix + "/bin");
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        CardListView* wall = w->Controls().lstCards;
        QCOMPARE(wall->Count(), 6);
        QCOMPARE(wall->Item(5)->Caption(), kNewCard);
        QCOMPARE(wall->Item(0)->Caption(), QStringLiteral("Générique"));
        QTRY_COMPARE(w->frameGeometry().topLeft(), kMovedTo);
        QCOMPARE(UserPrefs.ComMidiInDevName, kDevice);
        QCOMPARE(MidiInPort().MidiIn()->ProductName(), kDevice);
        QVERIFY(MidiInPort().bMidiInOpen());
        QVERIFY(CloseMainWindow(w));
    }
};

SPOTDECK_TEST_MAIN(TestInstalled)
#include "test_installed.moc"
