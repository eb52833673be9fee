// The owner of the card set on show. The cards themselves live in the card
// wall; this is the one place that reads and writes their slots, loads and
// saves the set, asks to save it, keeps the logo cache, and creates, changes
// and deletes cards. It tells the window when its title and commands must
// follow, and when the current card is gone.
#pragma once

#include <QObject>
#include <QString>

#include "cards/CardRules.h"
#include "cards/uCards.h"
#include "platform/ui/CardListView.h"

class QImage;
class QWidget;

class TCardSet : public QObject {
    Q_OBJECT
public:
    // dialogParent: the window that the prompts and file dialogs belong to.
    TCardSet(CardListView* wall, QWidget* dialogParent);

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
    void Card_LoadLogo(CardViewCard* Card, const QString& sFileName);
    void Cards_SetLogoStretch();
    void Rearranged();   // the user moved a card on the wall
    void Card_Appearance(CardViewCard* Card, CardState State, CardAppearance* Appearance);
    static TCard Card_Values(const CardViewCard* card);
    static CardTrigger Trigger(const CardViewCard* card);
    static void Card_Fill(CardViewCard* card, const TCard& values, const QImage* picture);

    // The cards' trigger values in collection order, for the firing rules.
    struct Triggers {
        const CardListView* wall;
        int size() const { return wall->Count(); }
        CardTrigger operator[](int i) const { return Trigger(wall->Item(i)); }
    };
    Triggers CardTriggers() const { return Triggers{lstCards}; }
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
    void CurrentCardGone();   // no card is selected or current any more

private:
    CardListView* lstCards;
    QWidget* m_dialogParent;
};
