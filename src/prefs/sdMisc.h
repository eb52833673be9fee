// General text helpers: repeated characters, padding, signed and fixed-width
// integers, the H:MM:SS.mmm time text, and opening a document with the
// desktop's default application.
#pragma once

#include <QChar>
#include <QString>
#include <cstdint>
#include <functional>

class QObject;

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
// Opens a file as ShellOpen does, and watches the desktop's opener without
// ever waiting for it: OnFailed runs on Context's thread when the desktop
// could not open the file (no opener, an opener that could not start, or
// one that ended with a failure, as xdg-open does when no application
// takes the file). The opener's console output is dropped. An opener still
// running when Context goes is let go; what it started goes on.
void ShellOpenWatched(const QString& FileName, QObject* Context, std::function<void()> OnFailed);

