// The main window's player: firing a sound, stopping it, the countdown, and
// firing cards by mouse and keyboard.
#include "app/frmMain.h"

#include "app/uRes.h"
#include "prefs/sdMisc.h"

#include <QAction>
#include <QFileInfo>
#include <QLabel>

// Replaces the sound that plays with sFile. The timer and the two actions change only after Play
// has returned, so a failure on the way never shows a running countdown.
void TfmMain::Audio_FilePlay(const QString& sFile)
{
    if (sFile.isEmpty() || !QFileInfo(sFile).isFile())
        return;   // the sound that plays goes on
    try {
        MediaPlayer1->Close();
        MediaPlayer1->SetWait(true);
        MediaPlayer1->SetFileName(sFile);
        MediaPlayer1->Open();
        MediaPlayer1->Play();
        TimerPlayer->start();
        ActCardPlay->setEnabled(false);
        ActCardStop->setEnabled(true);
    } catch (...) {
        // The previous sound is closed by now; rather than leave a countdown
        // running against a closed player, return to the stopped state.
        TimerPlayer->stop();
        Audio_ShowPosition(0);
        ActCardPlay->setEnabled(true);
        ActCardStop->setEnabled(false);
    }
}

// Returns the display and the actions to the idle state. Pass false when the player has stopped by
// itself, as MediaPlayer1Notify does: the player is then left alone.
void TfmMain::Audio_FileStop(bool bMediaPlayerStop)
{
    try {
        if (bMediaPlayerStop) {
            MediaPlayer1->Stop();
            MediaPlayer1->Close();
        }
        TimerPlayer->stop();
        Audio_ShowPosition(0);
        ActCardPlay->setEnabled(true);
        ActCardStop->setEnabled(false);
    } catch (...) {
    }
}

// Position only chooses between the idle text and the countdown; the time left is worked out from
// the player's own values.
void TfmMain::Audio_ShowPosition(int Position)
{
    if (Position == 0) {
        lblPlayerPos->setText(Res::PlayerIdle);
        return;
    }
    // The unsigned subtraction wraps instead of overflowing, and the cast brings the sign back:
    // length 1000 at position 1200 gives -200.
    const int32_t remaining = int32_t(uint32_t(MediaPlayer1->Length()) - uint32_t(MediaPlayer1->Position()));
    lblPlayerPos->setText(QStringLiteral("-") + MsToTimeStr(remaining));
}

void TfmMain::TimerPlayerTimer()
{
    Audio_ShowPosition(MediaPlayer1->Position());
}

void TfmMain::MediaPlayer1Notify()
{
    if (MediaPlayer1->Mode() == mpStopped)
        Audio_FileStop(false);
    Audio_ShowPosition(0);
    MediaPlayer1->SetNotify(true);
}

void TfmMain::ActCardStopExecute()
{
    Audio_FileStop(true);
}

void TfmMain::ActCardPlayExecute()
{
    if (CurrentCard)
        Audio_FilePlay(CurrentCard->AsString(ctiAudioFileName));
}

// A card that needs a double click is only selected here; lstCardsCardDblClick fires it. The two
// conditions exclude each other, so one setting never fires from both handlers.
void TfmMain::lstCardsCardClick(CardViewCard* Card)
{
    if (!Card)
        return;
    if (Card->AsBoolean(ctiTrigEventClick) && !Card->AsBoolean(ctiTrigEventDblClickNeeded))
        Audio_FilePlay(Card->AsString(ctiAudioFileName));
    Card_Select(Card);
}

void TfmMain::lstCardsCardDblClick(CardViewCard* Card)
{
    if (!Card)
        return;
    if (Card->AsBoolean(ctiTrigEventClick) && Card->AsBoolean(ctiTrigEventDblClickNeeded))
        Audio_FilePlay(Card->AsString(ctiAudioFileName));
    Card_Select(Card);
}

void TfmMain::lstCardsCardRightClick(CardViewCard* Card)
{
    Card_Select(Card);
}

void TfmMain::lstCardsCardItemRightClick(int CardIndex, int ItemIndex)
{
    Q_UNUSED(ItemIndex);
    Card_Select(lstCards->Item(CardIndex));
}

// Returns the lowest index whose shortcut matches, or -1, so of two cards with the same shortcut
// the later one is never reached. Any combination with Alt is refused.
int TfmMain::Card_FindByShortcut(int Key, int Shift) const
{
    if (Shift & ssAlt)
        return -1;
    for (int i = 0; i < lstCards->Count(); ++i)
        if (ShortcutMatches(lstCards->Item(i)->AsString(ctiTrigEventKeyboardShortcut), Key, Shift))
            return i;
    return -1;
}

void TfmMain::lstCardsKeyDown(quint16& Key, int Shift, bool AutoRepeat)
{
    // Space stops the sound before the repeat test, so holding it down just stops again.
    if (Key == VK_SPACE) {
        Audio_FileStop(true);
        return;
    }
    if (Key < VK_F1 || Key > VK_F12)
        return;
    // A function key held down repeats; on air only the first press fires.
    if (AutoRepeat)
        return;
    const int idx = Card_FindByShortcut(Key, Shift);
    if (idx < 0 || idx >= lstCards->Count())
        return;
    // The card is selected even when its keyboard trigger is off; only the sound depends on that
    // setting.
    lstCards->SetSelectedIndex(idx);
    CardViewCard* card = lstCards->Item(idx);
    if (card->AsBoolean(ctiTrigEventKeyboard))
        Audio_FilePlay(card->AsString(ctiAudioFileName));
}
