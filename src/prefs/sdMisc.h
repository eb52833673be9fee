// General text helpers: repeated characters, padding, signed and fixed-width
// integers, the H:MM:SS.mmm time text, and opening a document with the
// desktop's default application.
#pragma once

#include <QChar>
#include <QString>
#include <cstdint>

namespace sdMisc {
// Formatting switches read by the integer formatters.
extern bool SuppressZero;   // 0 gives empty text / a field of spaces
extern bool ShowPlusSign;   // values above 0 get a leading "+"
}

QString CharString(QChar Ch, int32_t Count);
QString SpaceString(int32_t Count);
QString LeftPart(const QString& S, int32_t Count);
QString PadLeft(const QString& S, QChar Ch, uint32_t Width);
QString IntToSignedStr(int64_t Value);
QString IntToFieldStr(int64_t Value, uint8_t Width);

// The separators MsToTimeStr uses; by default those of the current locale.
struct TimeSeparators {
    QString time = QStringLiteral(":");
    QString decimal = QStringLiteral(".");
};
TimeSeparators CurrentTimeSeparators();
QString MsToTimeStr(int64_t Ms);

// Opens a file with the desktop's default application for its type. The file
// name is handed over as one argument, never through a shell. Returns a value
// above 32 on success, as the program expects.
intptr_t ShellOpen(const QString& FileName, const QString& Params, const QString& Dir, int32_t ShowMode);
bool ShellOpenOk(const QString& FileName, int32_t ShowMode);
// The success rule on its own: a shell result above 32, taken unsigned.
bool ShellResultOk(intptr_t Result);
