// The card wall as screen readers see it: a list whose items are the cards
// in display order. Each card is named by its caption and described by its
// shown slots; the selected card is "selected", the card whose sound plays
// is "checked". Selection, focus and playing changes are announced.
#pragma once

class CardViewCard;
class QAccessibleInterface;

// Registers the wall's accessible interfaces with Qt (once; later calls do
// nothing).
void InstallCardWallAccessibility();
// The card's accessible item, created on first use.
QAccessibleInterface* CardAccessibleItem(CardViewCard* c);
// Drops the card's accessible item, if it has one: the card goes.
void ForgetCardAccessible(CardViewCard* c);
