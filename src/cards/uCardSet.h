// The owner of the card set on show. The cards themselves live in the card
// wall; this is the one place that reads and writes their slots, loads and
// saves the set, asks to save it, keeps the logo cache, and creates, changes
// and deletes cards. It tells the window when its title and commands must
// follow, and when the current card is gone.
#pragma once

#include <optional>

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include "cards/CardFileLocator.h"
#include "cards/CardRules.h"
#include "cards/uCards.h"
#include "platform/audio/LoudnessWorker.h"
#include "platform/ui/CardListView.h"

class QImage;
class QTimer;
class QWidget;
class TCardFileWatch;
template <class T> class QFutureWatcher;

class TCardSet : public QObject {
    Q_OBJECT
public:
    // dialogParent: the window that the prompts and file dialogs belong to.
    TCardSet(CardListView* wall, QWidget* dialogParent);
    ~TCardSet() override;

    CardListView* Wall() const { return lstCards; }

    // The card-set file
    void Cards_LoadFromFile(const QString& sFileName);
    // Shows the reason and throws ESaveFailed when the file cannot be written.
    void Cards_SaveToFile(const QString& sFileName);
    // Returns when the caller may go on; throws EAbort to abandon it.
    void Cards_AskForSave();
    void Open();     // the Open command
    void Save();     // the Save command
    void SaveAs();   // the Save as command
    QString OpenDialogInitialDir;
    QString SaveDialogInitialDir;

    // Cards and their values
    CardViewCard* Card_New();
    void Card_SetParams(CardViewCard* card, const TCard& values);
    void Card_Delete(CardViewCard* card);
    // One card per sound file (IsCardSoundFile; other files are left out),
    // appended in the order given: the values of a new card (CardNewValues),
    // named from the file's name without its extension, playing the file.
    // The set becomes modified when a card was made. Where each sound is
    // found is looked for away from the window's thread, as after a load.
    // Returns the cards made; none is selected.
    QList<CardViewCard*> Cards_AddFromFiles(const QStringList& files);
    void Card_LoadLogo(CardViewCard* Card, const QString& sFileName);
    void Cards_SetLogoStretch();
    void Rearranged();   // the user moved a card on the wall
    void Card_Appearance(CardViewCard* Card, CardState State, CardAppearance* Appearance);
    static TCard Card_Values(const CardViewCard* card);
    static CardTrigger Trigger(const CardViewCard* card);
    static void Card_Fill(CardViewCard* card, const TCard& values, const QImage* picture);

    // The file a card's sound plays from: the name as stored, or where the
    // set's own folder has it (LocateCardFile), as found at load, after an
    // edit or when a watched folder changed. Never reads a folder: a name
    // the set has not looked for yet (just after a load) comes back as
    // stored, with *locateIn set to the folder to look for it below (the
    // player looks, off this thread), and the set looks for it too.
    QString Card_SoundFile(const CardViewCard* card, std::optional<QString>* locateIn);
    // The same as far as the set knows it already: never reads a folder
    // (the stored name when the set has not looked for it yet).
    QString Card_SoundFileKnown(const CardViewCard* card) const;
    // The folder of the set's file (empty while the set has none), and the
    // watch on the folders of its sounds.
    QString SetFolder() const { return m_setFolder; }
    // Every sound has its answer (no look for one is under way or waiting).
    bool SoundsLocated() const { return !m_recheckBusy && m_recheckNames.isEmpty(); }
    TCardFileWatch* FileWatch() const { return m_fileWatch; }

    // The loudness of the cards' sounds: measured away from the window's
    // thread when a set loads and when a card's file changes (none without
    // a worker: nothing is measured).
    void SetLoudness(LoudnessWorker* worker);
    LoudnessWorker* Loudness() const { return m_loudness; }
    // The measure of the card's sound file as far as it is known now
    // (State::Measured: its values; Pending while it is measured).
    LoudnessWorker::Result Card_Loudness(const CardViewCard* card) const;

    // The cards' trigger values in collection order, for the firing rules.
    struct Triggers {
        const CardListView* wall;
        int size() const { return wall->Count(); }
        CardTrigger operator[](int i) const { return Trigger(wall->Item(i)); }
    };
    Triggers CardTriggers() const { return Triggers{lstCards}; }
    // The names and triggers of every card, in collection order, for the
    // editor to compare a card's own with.
    void Cards_Triggers(QStringList* names, QList<CardTrigger>* triggers) const;
    // Only channel, note and MIDI flag: what a note looks at, card by card.
    friend CardTrigger MidiValues(const Triggers& cards, int i)
    {
        const CardViewCard* c = cards.wall->Item(i);
        CardTrigger t;
        t.MidiIn = c->AsBoolean(ctiTrigEventMidiIn);
        t.MidiChannel = c->AsInteger(ctiTrigEventMidiChannel);
        t.MidiNote = c->AsInteger(ctiTrigEventMidiNote);
        return t;
    }

signals:
    void Changed();           // title and command states must follow
    // a card was added, changed or deleted, a set loaded, or a sound found
    // elsewhere: what fires which sound may have changed
    void SoundsChanged();
    // where the sounds of these cards are found changed (a watched folder
    // changed), and nothing else: which card each input fires is as before
    void SoundFilesChanged(const QList<CardViewCard*>& cards);
    void CurrentCardGone();   // no card is selected or current any more
    // the measure of these cards' sounds became known (Card_Loudness)
    void CardsLoudnessKnown(const QList<CardViewCard*>& cards);

private:
    CardListView* lstCards;
    QWidget* m_dialogParent;

    // Where the sounds are: stored name -> file found (empty: none). The
    // cards whose sound is not found carry the wall's mark.
    using Located = QList<QPair<QString, CardFileLocation>>;
    QString m_setFolder;
    TCardFileWatch* m_fileWatch;
    QHash<QString, QString> m_soundFiles;
    QHash<QString, QString> m_soundKept;  // found from the set's previous folder
    QFutureWatcher<Located>* m_recheck;
    QSet<QString> m_recheckNames;        // to look for again once the running pass is done
    quint64 m_setGeneration = 0;         // a new set or folder: passes under way no longer count
    quint64 m_recheckGeneration = 0;
    bool m_recheckBusy = false;          // a pass runs, or its results wait
    // stored name -> places of the cards with that sound, made when first
    // needed after the cards changed: a folder's change costs its own cards
    QHash<QString, QList<int>> m_cardsOfName;
    bool m_cardsOfNameValid = false;
    void soundsChanged();                // cards added, changed, deleted, loaded
    QList<CardViewCard*> Sounds_CardsNamed(const QSet<QString>& names);
    // keepAnswers: the set's file moved (Save as): what plays now goes on
    // playing until the new folder has an answer of its own
    void Sounds_LocateAll(bool keepAnswers);
    bool Sound_Located(const QString& name, const CardFileLocation& loc);
    void Sounds_Mark(const QSet<QString>& names);
    void Sounds_Changed(const QStringList& names);
    void Sounds_RecheckNext();
    void Sounds_RecheckDone();
    void Logo_Load(CardViewCard* Card, const QString& sStored, const QString& sFile);

    QPointer<LoudnessWorker> m_loudness;
    QSet<QString> m_loudnessArrived;   // files measured since the cards were last told
    QTimer* m_loudnessTell = nullptr;
    void Loudness_Measure(const QStringList& files, bool urgent);
    void Loudness_Tell();
};
