// The main window's handlers: each asks the firing rules which card an input
// fires and calls the owners (card set, player, MIDI In port, dialogs).
#include "app/frmMain.h"

#include "app/uRes.h"
#include "cards/CardFileLocator.h"
#include "cards/CardRules.h"
#include "dialogs/frmAbout.h"
#include "dialogs/frmCard.h"
#include "dialogs/frmOptions.h"
#include "dialogs/frmLevels.h"
#include "platform/audio/Loudness.h"
#include "platform/audio/LoudnessWorker.h"
#include "platform/ini/IniFile.h"
#include "prefs/uUserPrefs.h"
#include "app/uAppCore.h"
#include "dialogs/frmRemote.h"
#include "app/uRemote.h"
#include "inputs/uComm.h"
#include "inputs/uMidiNotes.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/LampShape.h"

#include <QAction>
#include <QCoreApplication>
#include <QHash>
#include <QLabel>
#include <algorithm>
#include <map>
#include <memory>
#include <utility>

// ---- The card-set file ----

void TfmMain::ActCardsLoadExecute()
{
    m_cards->Open();
}

void TfmMain::ActCardsSaveExecute()
{
    m_cards->Save();
}

void TfmMain::ActCardsSaveAsExecute()
{
    m_cards->SaveAs();
}

// ---- Card editing ----

void TfmMain::ActCardAddExecute()
{
    Card_DeselectAll();
    {
        // the editor goes away whatever happens while it is open
        const std::unique_ptr<TfmCard> fmCard(new TfmCard(this, m_player));
        fmCard->SetLoudness(m_cards->Loudness());
        fmCard->setWindowTitle(QStringLiteral("Cartouche - Nouvelle"));
        fmCard->Card_NewParams();
        QStringList names;
        QList<CardTrigger> triggers;
        m_cards->Cards_Triggers(&names, &triggers);
        fmCard->Card_SetOthers(names, triggers, -1);
        if (fmCard->exec() == QDialog::Accepted) {
            CardViewCard* card = m_cards->Card_New();
            Card_Select(card);
            App_UpdateTitle();
            m_cards->Card_SetParams(m_currentCard, Cards.CardTmp);
        }
    }
    App_UpdateActions();
}

void TfmMain::ActCardAddFromFilesExecute()
{
    FileDialogRequest r;
    r.caption = QStringLiteral("Créer depuis des fichiers");
    r.initialDir = Cards.FileName.isEmpty() ? m_cards->OpenDialogInitialDir : CardSetFolder(Cards.FileName);
    r.filterName = CardSoundFileFilter();
    Cards_AddFromFiles(ExecOpenFilesDialog(this, r));
}

void TfmMain::Cards_AddFromFiles(const QStringList& Files)
{
    const QList<CardViewCard*> made = m_cards->Cards_AddFromFiles(Files);
    if (made.isEmpty())
        return;
    Card_Select(made.last());
    App_UpdateTitle();
}

void TfmMain::ActCardEditExecute()
{
    if (!m_currentCard)
        return;
    const std::unique_ptr<TfmCard> fmCard(new TfmCard(this, m_player));
    fmCard->SetLoudness(m_cards->Loudness());
    m_fmCardEdit = fmCard.get();
    // MIDI notes reach the editor only while it is open
    struct EditorGone {
        TfmMain* main;
        ~EditorGone() { main->m_fmCardEdit = nullptr; }
    } const gone{this};
    fmCard->setWindowTitle(QStringLiteral("Cartouche - Modification"));
    fmCard->Card_GetParams(m_currentCard);
    // The test button playing the card's own sound: the card shows it.
    CardViewCard* const edited = m_currentCard;
    connect(fmCard.get(), &TfmCard::TestPlayStarted, this,
            [this, edited](const QString&) { m_testedCard = edited ? edited->Id() : 0; });
    QStringList names;
    QList<CardTrigger> triggers;
    m_cards->Cards_Triggers(&names, &triggers);
    fmCard->Card_SetOthers(names, triggers, m_currentCard ? m_currentCard->Index() : -1);
    if (fmCard->exec() == QDialog::Accepted)
        m_cards->Card_SetParams(m_currentCard, Cards.CardTmp);
}

void TfmMain::ActCardDeleteExecute()
{
    CardViewCard* sel = lstCards->SelectedCard();
    if (!sel)
        return;
    // "Annuler" is the default: the Delete key brushed by mistake, then the
    // Enter that plays a card, must not take a card off the wall
    const int answer = MessageDlg(this, Res::MsgConfirm, Res::MsgDeleteCard.arg(sel->Caption()),
                                  QMessageBox::Question, {Res::BtnYes, Res::BtnCancel}, 1, 1);
    if (answer == 0) {
        if (sel == m_currentCard)
            Card_SetCurrent(nullptr);
        m_cards->Card_Delete(sel);
        Card_DeselectAll();
        App_UpdateTitle();
    }
    App_UpdateActions();
}

void TfmMain::ActAppOptionsExecute()
{
    const std::unique_ptr<TfmOptions> fmOptions(new TfmOptions(this));
    fmOptions->Params_Get();
    fmOptions->exec();
}

void TfmMain::ActAppRemoteExecute()
{
    const std::unique_ptr<TfmRemote> fmRemote(new TfmRemote(this));
    fmRemote->Params_Get(m_remote->StateText());
    if (fmRemote->exec() != QDialog::Accepted)
        return;
    fmRemote->Params_Set();
    uUserPrefs::OscSaveToFile(sUserPrefsFile);
    m_remote->Apply();
}

void TfmMain::Remote_Drain()
{
    m_remote->Drain();
}

void TfmMain::ActAppAboutExecute()
{
    const std::unique_ptr<TfmAbout> fmAbout(new TfmAbout(this));
    fmAbout->exec();
}

// ---- Playing ----

void TfmMain::Card_Play(CardViewCard* Card, PlaySource Source)
{
    // A command to the engine, which never waits: the card is marked when
    // its sound starts (Card_Started). The sound plays from where the set
    // has it, which for a set from another machine is not the stored name.
    if (!Card)
        return;
    // a backup following its main, or a main whose backup holds the air
    if (Source != PlaySource::Peer && m_remote->RefusesTriggers()) {
        m_remote->SayRefused();
        return;
    }
    std::optional<QString> locateIn;
    const QString file = m_cards->Card_SoundFile(Card, &locateIn);
    // at the card's trim, which goes with the command that fires it
    m_player->Audio_FilePlay(file, Card->Id(), Source, locateIn, SoundStarter::TrimGain(Card->AsInteger(ctiAudioGain)));
}

void TfmMain::Card_Started(quint64 CardId, const QString& sFile)
{
    // Any start clears the mark (the player says so first); a card's own
    // sound then puts it on that card, and the editor's test of a card's
    // sound on the card edited.
    if (CardId == 0) {
        const quint64 tested = std::exchange(m_testedCard, 0);
        if (tested != 0)
            Card_MarkPlaying(Card_ById(tested), sFile);
        return;
    }
    if (CardViewCard* card = Card_ById(CardId)) {
        lstCards->SetPlayingIndex(card->Index());
        m_player->Audio_ShowProgress();
    }
}

CardViewCard* TfmMain::Card_ById(quint64 CardId) const
{
    for (int i = 0; i < lstCards->Count(); ++i)
        if (CardViewCard* c = lstCards->Item(i); c->Id() == CardId)
            return c;
    return nullptr;   // deleted since it was fired
}

void TfmMain::Card_MarkPlaying(CardViewCard* Card, const QString& sFile)
{
    // Only a card still on the wall (the current card is cleared when it
    // goes), and only its stored sound (as stored, or where the set finds it).
    if (!Card || Card != m_currentCard || lstCards->Item(Card->Index()) != Card ||
        (Card->AsString(ctiAudioFileName) != sFile && m_cards->Card_SoundFileKnown(Card) != sFile))
        return;
    lstCards->SetPlayingIndex(Card->Index());
    m_player->Audio_ShowProgress();
}

void TfmMain::ActCardStopExecute()
{
    m_player->Audio_FileStop(true);
}

void TfmMain::ActCardCueExecute()
{
    Card_Cue(m_currentCard);
}

void TfmMain::Card_Cue(CardViewCard* Card)
{
    if (!Card || !m_player->Audio_CueAvailable())
        return;
    std::optional<QString> locateIn;
    const QString file = m_cards->Card_SoundFile(Card, &locateIn);
    m_player->Audio_CuePlay(file, Card->Id(), PlaySource::Click, locateIn,
                            SoundStarter::TrimGain(Card->AsInteger(ctiAudioGain)));
}

void TfmMain::ActCardFadeOutExecute()
{
    m_player->Audio_FileFadeOut(UserPrefs.FadeOutMs);
}

void TfmMain::ActAppLevelsExecute()
{
    const std::unique_ptr<TfmLevels> fmLevels(new TfmLevels(this));
    fmLevels->Params_Get();
    if (fmLevels->exec() != QDialog::Accepted)
        return;
    try {
        fmLevels->Params_Set(sUserPrefsFile);
    } catch (const IniError& e) {
        ShowMessage(this, QString::fromStdString(e.what()));
    }
}

void TfmMain::ActCardPlayExecute()
{
    if (m_currentCard)
        Card_Play(m_currentCard);
}

// ---- The card wall ----

void TfmMain::lstCardsCardAppearance(CardViewCard* Card, CardState State, CardAppearance* Appearance)
{
    m_cards->Card_Appearance(Card, State, Appearance);
}

void TfmMain::lstCardsCardClick(CardViewCard* Card)
{
    if (!Card)
        return;
    if (CardRules::Click(Card->Index(), TCardSet::Trigger(Card)).Plays)
        Card_Play(Card, PlaySource::Click);
    Card_Select(Card);
}

void TfmMain::lstCardsCardDblClick(CardViewCard* Card)
{
    if (!Card)
        return;
    if (CardRules::DblClick(Card->Index(), TCardSet::Trigger(Card)).Plays)
        Card_Play(Card, PlaySource::Click);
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

void TfmMain::lstCardsCardRearranged()
{
    m_cards->Rearranged();
    m_remote->WallChanged();
}

void TfmMain::lstCardsCardKeySelect(CardViewCard* Card)
{
    Card_Select(Card);
}

void TfmMain::lstCardsCardActivate(CardViewCard* Card)
{
    if (!Card)
        return;
    Card_Select(Card);
    Card_Play(Card);
}

void TfmMain::lstCardsKeyDown(quint16& Key, int Shift, bool AutoRepeat)
{
    if (Key == VK_SPACE) {
        if (Shift & ssShift)
            m_player->Audio_FileFadeOut(UserPrefs.FadeOutMs);
        else
            m_player->Audio_FileStop(true);
        return;
    }
    // Enter runs "Jouer" while it is enabled (its shortcut); while a sound
    // plays it reaches the wall and fires the current card as a function
    // key would, cutting what plays
    if (Key == VK_RETURN) {
        if (m_currentCard && !AutoRepeat)
            Card_Play(m_currentCard);
        return;
    }
    const CardFiring f = CardRules::FunctionKey(m_cards->CardTriggers(), Key, Shift, AutoRepeat);
    if (f.Card < 0 || f.Card >= lstCards->Count())
        return;
    // the command first: the selection's repaint and signals after it
    if (f.Plays)
        Card_Play(lstCards->Item(f.Card));
    lstCards->SetSelectedIndex(f.Card);
}

// ---- MIDI ----

void TfmMain::MidiInMidiInput(MidiInput* Sender)
{
    MidiInput* in = Sender ? Sender : MidiInPort().MidiIn();
    if (!in)
        return;
    // Pending events run here so that the lamp shows at once; a notification
    // that arrives meanwhile runs nested and empties the queue. Nested calls
    // do not handle events again, so a dense stream cannot nest without end.
    static int depth = 0;
    if (!bAppClosing) {
        if (!TimerMidiIn->isActive())
            TimerMidiIn->start();
        shMidiInNote->SetBrushColor(QColor(0, 255, 0));
        if (depth == 0) {
            ++depth;
            try {
                QCoreApplication::processEvents();
            } catch (...) {
                --depth;
                throw;
            }
            --depth;
        }
    }
    while (in->MessageCount() != 0) {
        std::unique_ptr<TMyMidiEvent> ev = in->GetMidiEvent();
        if (!ev)
            break;
        MidiIn_ProcessEvent(*ev);   // an error leaves the rest queued for the next call
    }
}

void TfmMain::MidiIn_ProcessEvent(const TMyMidiEvent& Event)
{
    MidiIn_TrigCards(Event);
    MidiIn_ShowEvent(Event);
    MidiIn_LearnNote(Event);
}

void TfmMain::MidiIn_TrigCards(const TMyMidiEvent& Event)
{
    const CardFiring f = CardRules::MidiEvent(m_cards->CardTriggers(), Event.MidiMessage, Event.Data1, Event.Data2);
    if (!f.Plays)
        return;
    if (Event.Ticket != 0) {
        // the engine took the note when it was read, by this same rule: it
        // plays at its own frame, and the window hears of it as it starts
        m_player->Audio_KeepOutput();
        return;
    }
    Card_Play(lstCards->Item(f.Card), PlaySource::Note);
}

void TfmMain::Cards_PublishSounds()
{
    const int n = lstCards->Count();
    std::vector<SoundStarter::Card> cards;
    cards.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        CardViewCard* c = lstCards->Item(i);
        cards.push_back({c->Id(), m_cards->Card_SoundFileKnown(c), SoundStarter::TrimGain(c->AsInteger(ctiAudioGain))});
    }
    // the notes fire by the same rule as MidiIn_TrigCards applies
    const CardRules::MidiNoteTable rules = CardRules::MidiTable(m_cards->CardTriggers());
    SoundStarter::NoteTable notes;
    // refused triggers: no note starts a card by itself (the window hears
    // the note and says so)
    if (!m_remote || !m_remote->RefusesTriggers())
        for (std::size_t i = 0; i < notes.size(); ++i)
            notes[i] = {rules[i].Card, rules[i].Plays};
    SoundStarter::instance().SetCards(cards, notes);
    Cards_MarkShadowed(rules);
}

void TfmMain::Cards_MarkShadowed(const CardRules::MidiNoteTable& Notes)
{
    const TCardSet::Triggers cards = m_cards->CardTriggers();
    const int n = cards.size();
    // the first card of each function key, CTRL or not: the one it fires
    std::vector<CardTrigger> t;
    t.reserve(std::size_t(n));
    std::vector<CardRules::FunctionKeyPress> keys(static_cast<std::size_t>(n));
    std::map<std::pair<int, int>, int> first;
    QHash<QString, CardRules::FunctionKeyPress> answered;   // a set has few distinct shortcuts
    for (int i = 0; i < n; ++i) {
        t.push_back(cards[i]);
        auto known = answered.constFind(t.back().Shortcut);
        if (known == answered.constEnd())
            known = answered.insert(t.back().Shortcut, CardRules::AnsweredKey(t.back()));
        keys[std::size_t(i)] = *known;
        if (keys[std::size_t(i)].key != 0)
            first.emplace(std::make_pair(keys[std::size_t(i)].key, keys[std::size_t(i)].shift), i);
    }
    for (int i = 0; i < n; ++i) {
        const CardTrigger& own = t[std::size_t(i)];
        QStringList marks, said;
        if (own.Keyboard && keys[std::size_t(i)].key != 0) {
            const int w = first.at({keys[std::size_t(i)].key, keys[std::size_t(i)].shift});
            if (w != i) {
                marks << own.Shortcut;
                said << (t[std::size_t(w)].Keyboard ? Res::TriggerPlays : Res::TriggerStops)
                            .arg(own.Shortcut, lstCards->Item(w)->Caption(), own.Shortcut);
            }
        }
        if (own.MidiIn && own.MidiChannel >= 1 && own.MidiChannel <= 16 && own.MidiNote >= 0 && own.MidiNote <= 127) {
            const CardFiring f = Notes[std::size_t(CardRules::NoteIndex(own.MidiChannel, own.MidiNote))];
            if (f.Card != i && f.Card >= 0) {
                marks << Res::ShadowNote;
                said << (f.Plays ? Res::TriggerPlays : Res::TriggerStops)
                            .arg(Res::TriggerNote.arg(QString::number(own.MidiChannel), QString::number(own.MidiNote),
                                                      MidiNoteGetName(own.MidiNote)),
                                 lstCards->Item(f.Card)->Caption(), Res::TriggerThisNote);
            }
        }
        CardViewCard* item = lstCards->Item(i);
        const LoudnessWorker::Result loud = m_cards->Card_Loudness(item);
        if (loud.state == LoudnessWorker::State::Measured) {
            // the trim as the engine applies it
            const int trim = std::clamp(item->AsInteger(ctiAudioGain), Loudness::kTrimMin, Loudness::kTrimMax);
            if (Loudness::BreaksShortLimits(loud.measure, trim)) {
                const double db = trim / 10.0;
                marks << Res::LoudMark;
                said << Res::LoudSaid.arg(QString::number(loud.measure.shortTermMax + db, 'f', 1),
                                          QString::number(loud.measure.truePeak + db, 'f', 1));
            }
        }
        item->SetShadowed(marks.join(QStringLiteral(", ")), said.join(QStringLiteral(" ; ")));
    }
}

void TfmMain::Cards_PublishSoundFiles(const QList<CardViewCard*>& Cards)
{
    std::vector<SoundStarter::CardFile> changes;
    changes.reserve(size_t(Cards.size()));
    for (CardViewCard* c : Cards)
        changes.push_back({c->Index(), c->Id(), m_cards->Card_SoundFileKnown(c)});
    SoundStarter::instance().SetCardFiles(changes);
}

void TfmMain::MidiIn_ShowEvent(const TMyMidiEvent& Event)
{
    lblMidiInNote->setText(Res::MidiNoteReceived + QStringLiteral(" [") +
                           QStringLiteral("%1").arg(Event.MidiMessage, 2, 16, QLatin1Char('0')).toUpper() +
                           QStringLiteral("-") +
                           QStringLiteral("%1").arg(Event.Data1, 2, 16, QLatin1Char('0')).toUpper() +
                           QStringLiteral("-") + QString::number(Event.Data2) + QStringLiteral("]"));
}

void TfmMain::MidiIn_LearnNote(const TMyMidiEvent& Event)
{
    if (m_fmCardEdit)
        m_fmCardEdit->CheckTrigEventMidiInLearn(Event.Data1);
}

void TfmMain::TimerMidiInTimer()
{
    TimerMidiIn->stop();
    shMidiInNote->SetBrushColor(QColor(0, 128, 0));
    lblMidiInNote->setText(Res::MidiNoteReceived);
}
