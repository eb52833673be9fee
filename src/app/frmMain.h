// The main window: a form. It holds the tool bar, the menus, the card wall,
// the status panel and their handlers; each handler asks the firing rules
// which card an input fires and calls the owners: the card set, the player
// and the MIDI In port.
#pragma once

#include "cards/CardRules.h"

#include <QMainWindow>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <exception>

#include "app/uApp.h"
#include "cards/uCardSet.h"
#include "platform/midi/MidiInput.h"
#include "player/uPlayer.h"
#include "player/uAirLog.h"

#include <memory>

class QAction;
class QLabel;
class QMenu;
class QToolBar;
class QFrame;
class QStatusBar;
class LampShape;
class TRemote;
#include "dialogs/frmCard.h"

// The window's controls, as tests and the window's own code see them.
struct TfmMainControls {
    CardListView* lstCards = nullptr;
    QMenu* puCards = nullptr;
    QToolBar* ToolBar1 = nullptr;
    QLabel* lblPlayerPos = nullptr;
    QFrame* Panel1 = nullptr;
    LampShape* shMidiInState = nullptr;
    LampShape* shMidiInNote = nullptr;
    QLabel* lblMidiInNote = nullptr;
    LampShape* shComState = nullptr;
    LampShape* shComData = nullptr;
    QLabel* lblComStatus = nullptr;
    QStatusBar* sbMain = nullptr;
    QMenu* mnuFile = nullptr;
    QMenu* mnuEdit = nullptr;
    QMenu* mnuHelp = nullptr;
    QAction* ActCardsLoad = nullptr;
    QAction* ActCardsSave = nullptr;
    QAction* ActCardsSaveAs = nullptr;
    QAction* ActCardAdd = nullptr;
    QAction* ActCardEdit = nullptr;
    QAction* ActCardDelete = nullptr;
    QAction* ActCardAddFromFiles = nullptr;   // one card per sound file chosen
    QAction* ActCardPlay = nullptr;
    QAction* ActCardStop = nullptr;
    QAction* ActCardFadeOut = nullptr;   // "Arrêter en fondu" (Shift+Space)
    QAction* ActAppLevels = nullptr;     // "Sortie et niveaux..."
    QAction* ActAppOptions = nullptr;
    QAction* ActAppRemote = nullptr;   // "Commande à distance..." (OSC)
    QAction* ActAirLogFolder = nullptr;      // opens the folder of the log of what aired
    QAction* ActBackupHandBack = nullptr;    // a backup on air gives it back to its main
    QAction* ActAppClose = nullptr;
    QAction* ActAppReadme = nullptr;
    QAction* ActAppAbout = nullptr;
    QAction* ActAppHelpIndex = nullptr;
    QAction* puMnuCardAdd = nullptr;
    QAction* puMnuCardEdit = nullptr;
    QAction* puMnuCardDelete = nullptr;
    QAction* puMnuCardPlay = nullptr;
    QAction* puMnuCardStop = nullptr;
    // "Pré-écouter": the current card on the pre-listen output, off air; in
    // the pop-up only while the output in use has one (puCards_Update)
    QAction* puMnuCardCue = nullptr;
    QTimer* TimerMidiIn = nullptr;
};

class TfmMain : public QMainWindow, private TfmMainControls {
    Q_OBJECT
public:
    explicit TfmMain(QWidget* parent = nullptr);
    ~TfmMain() override;

    TfmMainControls Controls() const;
    TCardSet* CardSet() const { return m_cards; }
    TPlayer* Player() const { return m_player; }
    TRemote* Remote() const { return m_remote; }
    // The log of what aired (made at start, once the paths are known).
    AirLogWriter* Journal() const { return m_airLogWriter; }
    CardViewCard* CurrentCard() const { return m_currentCard; }
    TfmCard* fmCardEdit() const { return m_fmCardEdit; }   // the editor that learns notes
    // The window has taken its stored frame (or has none to take).
    bool FrameSettled() const { return m_frameSettled; }

    // Current card and window
    void Card_Select(CardViewCard* Card);
    void Card_DeselectAll();
    // Asks for the card's sound (never waits); the card is marked when it
    // starts (Card_Started).
    void Card_Play(CardViewCard* Card, PlaySource Source = PlaySource::Key);
    // Pre-listens to the card's sound (at its trim), off air; nothing
    // without a pre-listen output.
    void Card_Cue(CardViewCard* Card);
    void Card_Started(quint64 CardId, const QString& sFile);
    CardViewCard* Card_ById(quint64 CardId) const;
    // Tells the output which card each note fires and which sounds to keep
    // the heads of (SoundStarter); after every change of the cards.
    void Cards_PublishSounds();
    // Only where these cards' sounds are found changed.
    void Cards_PublishSoundFiles(const QList<CardViewCard*>& Cards);
    // Marks on the wall the cards whose key or note another card answers
    // first (the note rule as the window applies it).
    void Cards_MarkShadowed(const CardRules::MidiNoteTable& Notes);
    // A sound started elsewhere (the editor's test button): the card shows
    // it when it is the card's own sound.
    void Card_MarkPlaying(CardViewCard* Card, const QString& sFile);
    void App_UpdateActions();
    void App_UpdateTitle();
    void App_OpenDoc(const QString& sFileName);
    // The guide in a window of the program's own, when the desktop has
    // nothing to open it with.
    void App_ShowDoc(const QString& sFileName);
    QDialog* ReadmeWindow() const { return m_readme; }
    void App_InitUI();
    void App_OpenOutput();

    // Command handlers
    void ActCardsLoadExecute();
    void ActCardsSaveExecute();
    void ActCardsSaveAsExecute();
    void ActCardAddExecute();
    void ActCardEditExecute();
    void ActCardDeleteExecute();
    void ActCardAddFromFilesExecute();
    // One card per sound file, at the end of the wall; the last one made
    // becomes the current card.
    void Cards_AddFromFiles(const QStringList& Files);
    void ActCardPlayExecute();
    void ActCardStopExecute();
    // "Pré-écouter": the current card's sound, at its trim, on the
    // pre-listen output; what plays on air goes on.
    void ActCardCueExecute();
    // The pop-up holds "Pré-écouter" (last, after "Arrêter") exactly while
    // the output in use has a pre-listen output, enabled for a current card
    // with a sound.
    void puCards_Update();
    void ActCardFadeOutExecute();
    void ActAppLevelsExecute();
    void ActAppOptionsExecute();
    // The remote control's settings; OK saves them and listens again.
    void ActAppRemoteExecute();
    // The commands the remote control queued: fired, stopped and selected
    // as keys do.
    void Remote_Drain();
    void ActAppCloseExecute();
    void ActAppReadmeExecute();
    void ActAppAboutExecute();
    void ActAirLogFolderExecute();
    void ActBackupHandBackExecute();

    // Card wall handlers
    void lstCardsCardAppearance(CardViewCard* Card, CardState State, CardAppearance* Appearance);
    void lstCardsCardClick(CardViewCard* Card);
    void lstCardsCardDblClick(CardViewCard* Card);
    void lstCardsCardRightClick(CardViewCard* Card);
    void lstCardsCardItemRightClick(int CardIndex, int ItemIndex);
    void lstCardsCardRearranged();
    void lstCardsCardKeySelect(CardViewCard* Card);   // arrows, Home, End: select, fire nothing
    void lstCardsCardActivate(CardViewCard* Card);    // a screen reader's "press": select and play
    void lstCardsKeyDown(quint16& Key, int Shift, bool AutoRepeat);

    // MIDI
    void MidiInMidiInput(MidiInput* Sender);
    void MidiIn_ProcessEvent(const TMyMidiEvent& Event);
    void MidiIn_TrigCards(const TMyMidiEvent& Event);
    void MidiIn_ShowEvent(const TMyMidiEvent& Event);
    void MidiIn_LearnNote(const TMyMidiEvent& Event);
    void TimerMidiInTimer();

    // Runs a handler as the program's event handlers run: an error that
    // escapes it ends it and goes to AppException ("Annuler" silently).
    template <class... P, class... A>
    void guarded(void (TfmMain::*handler)(P...), A&&... args)
    {
        try {
            (this->*handler)(std::forward<A>(args)...);
        } catch (...) {
            AppException(this, std::current_exception());
        }
    }

    // The stored frame brought onto the available screen: no larger than
    // it, the title bar on it and enough of the window to grab.
    static QRect FitFrameToScreen(const QRect& frame, const QRect& available, const QSize& minimum);

protected:
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    // Owners
    TCardSet* m_cards = nullptr;
    TPlayer* m_player = nullptr;
    TRemote* m_remote = nullptr;

    // State
    CardViewCard* m_currentCard = nullptr;   // the card that Modify and Play act on
    void Card_SetCurrent(CardViewCard* Card);   // the wall marks it
    // What the wall says across its bottom: the output is silent, a sound
    // was cut by a lost output (or the log's folder could not be opened),
    // the log of what aired cannot be written
    QString m_alertSilent, m_alertCut;
    QString m_alertAirLog;   // the log of what aired cannot be written
    AirLogWriter* m_airLogWriter = nullptr;
    std::unique_ptr<AirLog> m_airLog;
    void AirLog_Start();
    void App_ShowAlert();
    quint64 m_testedCard = 0;   // the card whose editor's test was asked for last
    QPointer<TfmCard> m_fmCardEdit;
    QPointer<QDialog> m_readme;

    void FormCreate();
    bool FormCloseQuery();
    void FormClose();
    void buildActions();
    void buildLayout();
    void connectOwners();
    bool m_shown = false;
    // The outer frame to keep: the stored one fitted to the screen, until the
    // window manager has reported the frame's margins and the window has
    // taken its real size; then whatever the window's frame really is.
    QRect m_storedFrame;
    QMargins m_appliedMargins;
    QSize m_requestedSize;   // the inside asked for with those margins
    bool m_frameSettled = true;
    QTimer* m_frameWatch = nullptr;
    QTimer* m_loudMarks = nullptr;   // the wall's marks once loudness measures pause
    QElapsedTimer m_frameClock;
    int m_frameRetry = 0;
    void applyStoredFrame();
    void watchFrameMargins();
    QRect frameToSave() const;
};
