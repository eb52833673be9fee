// Which card an input fires: a click, a double-click, a function key (with
// CTRL, SHIFT or ALT) or a MIDI event, over the cards' trigger values in
// collection order. Pure functions: no window, no player.
#pragma once

#include <QString>
#include <array>
#include <cstdint>

// The values of one card that decide whether an input fires it.
struct CardTrigger {
    bool Keyboard = false;
    QString Shortcut;
    bool Click = false;
    bool DblClickNeeded = false;
    bool MidiIn = false;
    int32_t MidiChannel = 0;
    int32_t MidiNote = 0;
};

// What an input does: the card it makes current (or -1) and whether that
// card's sound plays.
struct CardFiring {
    int Card = -1;
    bool Plays = false;
    bool operator==(const CardFiring&) const = default;
};

namespace CardRules {

// A single click plays a card whose click flag is on and that does not need
// a double-click; the clicked card becomes current either way.
CardFiring Click(int card, const CardTrigger& t);
// A double-click plays a card whose click flag is on and that needs one.
CardFiring DblClick(int card, const CardTrigger& t);

// A function key (virtual-key code, shift flags) selects the first card, in
// collection order, whose shortcut answers it; that card plays when its
// keyboard flag is on. ALT finds none; SHIFT is ignored; a key held down
// fires only at its first press. Cards is any list with size() and
// operator[] giving a CardTrigger.
template <class Cards>
CardFiring FunctionKey(const Cards& cards, int key, int shift, bool autoRepeat);

// A MIDI message (status byte, data 1, data 2): a note-on (9n with a
// velocity above 0) finds the first card, in collection order, with that
// channel (1-16) and note; it plays when that card's MIDI flag is on. Other
// messages find none. The card does not become current.
template <class Cards>
CardFiring MidiEvent(const Cards& cards, uint8_t status, uint8_t data1, uint8_t data2);

// What MidiEvent gives for a note-on of every channel and note at once, in
// one pass over the cards: entry NoteIndex(channel, note) is MidiEvent for
// a note-on (any velocity above 0) of that channel (1-16) and note (0-127).
// The sound output starts the notes' cards from this table.
constexpr int kMidiNotes = 16 * 128;
using MidiNoteTable = std::array<CardFiring, kMidiNotes>;
constexpr int NoteIndex(int channel, int note) { return (channel - 1) * 128 + note; }
template <class Cards>
MidiNoteTable MidiTable(const Cards& cards);

// The shortcut rule on its own (see ShortcutMatches).
bool KeyAnswers(const CardTrigger& t, int key, int shift);
bool IsFunctionKey(int key);

// The function key a card's shortcut answers, with 0 or ssCtrl as its
// shift state; key 0 when it answers none.
struct FunctionKeyPress {
    int key = 0;
    int shift = 0;
};
FunctionKeyPress AnsweredKey(const CardTrigger& t);

// Cards whose triggers compete: the first card of the list, other than
// `self` (t's own place in the list; -1: t is not in the list yet and will
// come last), that stands in the way of t or that t takes an input from.
// A function key: shortcuts answering the same key with the same CTRL
// state; a MIDI note: the same channel and note. A card before t's place
// competes whatever its own flag (the input stops at it, and with its flag
// off nothing plays); a card after it competes only when fired by that
// input itself. -1 when there is none, or when t itself is not fired by the
// input. Which card an input fires is still decided by FunctionKey and
// MidiEvent.
template <class Cards>
int KeyRival(const Cards& cards, int self, const CardTrigger& t);
template <class Cards>
int MidiRival(const Cards& cards, int self, const CardTrigger& t);

// ---- templates ----

template <class Cards>
CardFiring FunctionKey(const Cards& cards, int key, int shift, bool autoRepeat)
{
    if (!IsFunctionKey(key) || autoRepeat)
        return {};
    for (int i = 0; i < int(cards.size()); ++i) {
        const CardTrigger t = cards[i];
        if (KeyAnswers(t, key, shift))
            return CardFiring{i, t.Keyboard};
    }
    return {};
}

// The values a MIDI message looks at, card i of the list: by default the
// whole trigger; a list can offer a cheaper MidiValues of its own (found
// by argument-dependent lookup) that fills only channel, note and flag.
template <class Cards>
CardTrigger MidiValues(const Cards& cards, int i)
{
    return cards[i];
}

template <class Cards>
CardFiring MidiEvent(const Cards& cards, uint8_t status, uint8_t data1, uint8_t data2)
{
    if ((status >> 4) != 0x9 || data2 == 0)
        return {};
    const int channel = (status & 0x0F) + 1;
    for (int i = 0; i < int(cards.size()); ++i) {
        const CardTrigger t = MidiValues(cards, i);
        if (t.MidiChannel == channel && t.MidiNote == data1)
            return CardFiring{i, t.MidiIn};
    }
    return {};
}

template <class Cards>
MidiNoteTable MidiTable(const Cards& cards)
{
    MidiNoteTable table{};
    for (int i = 0; i < int(cards.size()); ++i) {
        const CardTrigger t = MidiValues(cards, i);
        if (t.MidiChannel < 1 || t.MidiChannel > 16 || t.MidiNote < 0 || t.MidiNote > 127)
            continue;   // no note-on has these values
        CardFiring& f = table[std::size_t(NoteIndex(t.MidiChannel, t.MidiNote))];
        if (f.Card < 0)   // the first card of a note stops the search
            f = CardFiring{i, t.MidiIn};
    }
    return table;
}

template <class Cards>
int KeyRival(const Cards& cards, int self, const CardTrigger& t)
{
    if (!t.Keyboard)
        return -1;
    const FunctionKeyPress k = AnsweredKey(t);
    if (k.key == 0)
        return -1;
    const int place = self < 0 ? int(cards.size()) : self;
    for (int i = 0; i < int(cards.size()); ++i) {
        if (i == self)
            continue;
        const CardTrigger o = cards[i];
        if ((i < place || o.Keyboard) && KeyAnswers(o, k.key, k.shift))
            return i;
    }
    return -1;
}

template <class Cards>
int MidiRival(const Cards& cards, int self, const CardTrigger& t)
{
    if (!t.MidiIn)
        return -1;
    const int place = self < 0 ? int(cards.size()) : self;
    for (int i = 0; i < int(cards.size()); ++i) {
        if (i == self)
            continue;
        const CardTrigger o = MidiValues(cards, i);
        if ((i < place || o.MidiIn) && o.MidiChannel == t.MidiChannel && o.MidiNote == t.MidiNote)
            return i;
    }
    return -1;
}

} // namespace CardRules
