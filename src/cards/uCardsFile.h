// Card-set files: INI text with a "CardsCount" section and one "Card_NNN"
// section per card, numbered from 1 in display order.
#pragma once

#include "cards/uCards.h"

class IniFile;
class IniError;

// A load creates at most this many cards; a larger Count is read as this.
constexpr int MaxCardsPerSet = 100000;

QString CardSectionName(int number);   // "Card_001", ..., "Card_1000"
// The stored Count, brought to 0 .. MaxCardsPerSet.
int CardsFile_ReadCount(const IniFile& ini);
// The 13 keys of card number `number`, each with its default; the trigger
// description is computed, the picture is not part of the file.
TCard CardsFile_ReadCard(const IniFile& ini, int number);
void CardsFile_WriteCount(IniFile& ini, int count);
void CardsFile_WriteCard(IniFile& ini, int number, const TCard& card);

// The message shown when a card set cannot be saved: the file's name and the
// reason, in French.
QString CardsFile_SaveErrorText(const QString& sFileName, const IniError& e);
// A system error number as a French reason ("Permission non accordée").
QString SysErrorTextFr(int err);
