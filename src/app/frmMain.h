// The main window: tool bar, menus, the card wall, the status panel, the
// player and the MIDI input handling.
#pragma once

#include <QMainWindow>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <exception>

#include "CardListView.h"
#include "MediaPlayer.h"
#include "MidiInput.h"
#include "cards/uCards.h"
#include "uApp.h"

class QAction;
class QLabel;
class QMenu;
class QToolBar;
class QFrame;
class QStatusBar;
class LampShape;
class TfmCard;

class TfmMain : public QMainWindow {
    Q_OBJECT
public:
    explicit TfmMain(QWidget* parent = nullptr);
    ~TfmMain() override;

    // Controls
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

    // Commands
    QAction* ActCardsLoad = nullptr;
    QAction* ActCardsSave = nullptr;
    QAction* ActCardsSaveAs = nullptr;
    QAction* ActCardAdd = nullptr;
    QAction* ActCardEdit = nullptr;
    QAction* ActCardDelete = nullptr;
    QAction* ActCardPlay = nullptr;
    QAction* ActCardStop = nullptr;
    QAction* ActAppOptions = nullptr;
    QAction* ActAppClose = nullptr;
    QAction* ActAppReadme = nullptr;
    QAction* ActAppAbout = nullptr;
    QAction* ActAppHelpIndex = nullptr;
    // Pop-up entries of the card wall (their captions follow Card_Select)
    QAction* puMnuCardAdd = nullptr;
    QAction* puMnuCardEdit = nullptr;
    QAction* puMnuCardDelete = nullptr;
    QAction* puMnuCardPlay = nullptr;
    QAction* puMnuCardStop = nullptr;

    // Player
    MediaPlayer* MediaPlayer1 = nullptr;
    QTimer* TimerPlayer = nullptr;
    QTimer* TimerMidiIn = nullptr;

    // State
    CardViewCard* CurrentCard = nullptr;
    QPointer<TfmCard> fmCardEdit;
    QString OpenDialogInitialDir;
    QString SaveDialogInitialDir;

    // Current card and window
    void Card_Select(CardViewCard* Card);
    void Card_DeselectAll();
    void App_UpdateActions();
    void App_UpdateTitle();
    void App_OpenDoc(const QString& sFileName);
    void App_InitUI();

    // Cards
    void Card_LoadLogo(CardViewCard* Card, const QString& sFileName);
    void Cards_SetLogoStretch();
    void Cards_LoadFromFile(const QString& sFileName);
    void Cards_SaveToFile(const QString& sFileName);
    void Cards_AskForSave();   // throws EAbort to abandon the caller
    void Card_New();
    void Card_SetParams();
    void Card_Delete(CardViewCard* Card);
    void Card_DeleteSelected();
    int Card_FindByShortcut(int Key, int Shift) const;
    TCard Card_Values(const CardViewCard* Card) const;

    // Player
    void Audio_FilePlay(const QString& sFile);
    void Audio_FileStop(bool bMediaPlayerStop);
    void Audio_ShowPosition(int Position);

    // MIDI
    void MidiInMidiInput(MidiInput* Sender);
    void MidiIn_ProcessEvent(const TMyMidiEvent& Event);
    void MidiIn_TrigCards(const TMyMidiEvent& Event);
    void MidiIn_ShowEvent(const TMyMidiEvent& Event);
    void MidiIn_LearnNote(const TMyMidiEvent& Event);

    // Command handlers
    void ActCardsLoadExecute();
    void ActCardsSaveExecute();
    void ActCardsSaveAsExecute();
    void ActCardAddExecute();
    void ActCardEditExecute();
    void ActCardDeleteExecute();
    void ActCardPlayExecute();
    void ActCardStopExecute();
    void ActAppOptionsExecute();
    void ActAppCloseExecute();
    void ActAppReadmeExecute();
    void ActAppAboutExecute();

    // Card wall handlers
    void lstCardsCardAppearance(CardViewCard* Card, CardState State, CardAppearance* Appearance);
    void lstCardsCardClick(CardViewCard* Card);
    void lstCardsCardDblClick(CardViewCard* Card);
    void lstCardsCardRightClick(CardViewCard* Card);
    void lstCardsCardItemRightClick(int CardIndex, int ItemIndex);
    void lstCardsCardRearranged();
    void lstCardsKeyDown(quint16& Key, int Shift, bool AutoRepeat);

    // Timers and player report
    void TimerPlayerTimer();
    void MediaPlayer1Notify();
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

protected:
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void FormCreate();
    bool FormCloseQuery();
    void FormClose();
    void buildActions();
    void buildLayout();
    bool m_shown = false;
    // The outer frame to keep: the stored one fitted to the screen, until the
    // window manager has reported the frame's margins and the window has
    // taken its real size; then whatever the window's frame really is.
    QRect m_storedFrame;
    QMargins m_appliedMargins;
    QSize m_requestedSize;   // the inside asked for with those margins
    bool m_frameSettled = true;
    QTimer* m_frameWatch = nullptr;
    QElapsedTimer m_frameClock;
    int m_frameRetry = 0;
    void applyStoredFrame();
    void watchFrameMargins();
    QRect frameToSave() const;
public:
    // The stored frame brought onto the available screen: no larger than
    // it, the title bar on it and enough of the window to grab.
    static QRect FitFrameToScreen(const QRect& frame, const QRect& available, const QSize& minimum);
private:
};
