#include "prefs/sdMisc.h"

#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QStandardPaths>

namespace sdMisc {
bool SuppressZero = false;
bool ShowPlusSign = false;
}

QString CharString(QChar Ch, int32_t Count)
{
    if (Count <= 0)
        return QString();
    return QString(Count, Ch);
}

QString SpaceString(int32_t Count)
{
    return CharString(QLatin1Char(' '), Count);
}

QString LeftPart(const QString& S, int32_t Count)
{
    if (Count <= 0)
        return QString();
    if (Count >= S.size())
        return S;
    return S.left(Count);
}

QString PadLeft(const QString& S, QChar Ch, uint32_t Width)
{
    if (uint64_t(S.size()) >= Width)
        return S;
    return QString(qsizetype(Width - uint32_t(S.size())), Ch) + S;
}

QString IntToSignedStr(int64_t Value)
{
    try {
        if (sdMisc::SuppressZero && Value == 0)
            return QString();
        QString s = QString::number(qlonglong(Value));
        if (sdMisc::ShowPlusSign && Value > 0)
            s.prepend(QLatin1Char('+'));
        return s;
    } catch (...) {
        return QString();
    }
}

QString IntToFieldStr(int64_t Value, uint8_t Width)
{
    try {
        if (sdMisc::SuppressZero && Value == 0)
            return SpaceString(Width);
        QString magnitude;
        if (Value == INT64_MIN)
            magnitude = QStringLiteral("9223372036854775808");
        else
            magnitude = QString::number(qlonglong(Value < 0 ? -Value : Value));
        QString sign;
        if (Value < 0)
            sign = QStringLiteral("-");
        else if (Value > 0 && sdMisc::ShowPlusSign)
            sign = QStringLiteral("+");
        int digitWidth = (Width > 0 && !sign.isEmpty()) ? Width - 1 : Width;
        QString digits = PadLeft(LeftPart(magnitude, digitWidth), QLatin1Char('0'), uint32_t(digitWidth));
        return sign + digits;
    } catch (...) {
        return QString();
    }
}

TimeSeparators CurrentTimeSeparators()
{
    TimeSeparators sep;
    const QLocale loc;
    sep.decimal = loc.decimalPoint();
    // The time separator is the first character between the hour and minute
    // fields of the locale's time format.
    const QString fmt = loc.timeFormat(QLocale::ShortFormat);
    for (qsizetype i = 0; i < fmt.size(); ++i) {
        const QChar c = fmt.at(i);
        if (c == QLatin1Char('h') || c == QLatin1Char('H'))
            continue;
        if (i > 0 && (fmt.at(i - 1) == QLatin1Char('h') || fmt.at(i - 1) == QLatin1Char('H'))) {
            if (c == QLatin1Char('\''))
                break;
            sep.time = QString(c);
            break;
        }
    }
    return sep;
}

namespace {
// Restores SuppressZero when the time formatting ends, however it ends.
struct SuppressZeroOff {
    bool saved;
    SuppressZeroOff() : saved(sdMisc::SuppressZero) { sdMisc::SuppressZero = false; }
    ~SuppressZeroOff() { sdMisc::SuppressZero = saved; }
};
}

QString MsToTimeStr(int64_t Ms)
{
    const TimeSeparators sep = CurrentTimeSeparators();
    SuppressZeroOff guard;
    int64_t n = Ms;
    const QString ms = IntToFieldStr(n % 1000, 3);
    n /= 1000;
    const QString ss = IntToFieldStr(n % 60, 2);
    n /= 60;
    const QString mm = IntToFieldStr(n % 60, 2);
    n /= 60;
    const QString hh = IntToSignedStr(n);
    return hh + sep.time + mm + sep.time + ss + sep.decimal + ms;
}

intptr_t ShellOpen(const QString& FileName, const QString& Params, const QString& Dir, int32_t ShowMode)
{
    Q_UNUSED(ShowMode);
    // Results below 32 are errors, as the shell reports them: 2 file not
    // found, 31 no application associated.
    if (FileName.isEmpty() || !QFileInfo::exists(FileName))
        return 2;
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty())
        return 31;
    QStringList args{FileName};
    if (!Params.isEmpty())
        args << Params;
    qint64 pid = 0;
    if (!QProcess::startDetached(opener, args, Dir, &pid))
        return 31;
    return 42;
}

bool ShellResultOk(intptr_t Result)
{
    return uintptr_t(Result) > 32;
}

bool ShellOpenOk(const QString& FileName, int32_t ShowMode)
{
    return ShellResultOk(ShellOpen(FileName, QString(), QString(), ShowMode));
}

namespace {
// xdg-open runs under a shell of its own: when the window goes first, only
// that shell is ended, never the viewer the opener started (xdg-open may
// run it in its own place). Ended quietly: no warning on the console.
class OpenerProcess : public QProcess {
public:
    using QProcess::QProcess;
    ~OpenerProcess() override
    {
        // its owner is going: nothing may be told of this end
        blockSignals(true);
        if (state() != QProcess::NotRunning) {
            kill();
            waitForFinished(1000);
        }
    }
};
}

void ShellOpenWatched(const QString& FileName, QObject* Context, std::function<void()> OnFailed)
{
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (FileName.isEmpty() || opener.isEmpty()) {
        QMetaObject::invokeMethod(Context, [OnFailed] { OnFailed(); }, Qt::QueuedConnection);
        return;
    }
    auto* p = new OpenerProcess(Context);
    p->setProgram(QStringLiteral("/bin/sh"));
    // "$0" is the opener, "$1" the file: handed over as arguments, never
    // read by the shell as text
    p->setArguments({QStringLiteral("-c"), QStringLiteral("\"$0\" \"$1\"; exit $?"), opener, FileName});
    p->setStandardInputFile(QProcess::nullDevice());
    p->setStandardOutputFile(QProcess::nullDevice());
    p->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(p, &QProcess::finished, Context, [p, OnFailed](int code, QProcess::ExitStatus status) {
        p->deleteLater();
        if (status != QProcess::NormalExit || code != 0)
            OnFailed();
    });
    QObject::connect(p, &QProcess::errorOccurred, Context, [p, OnFailed](QProcess::ProcessError e) {
        if (e != QProcess::FailedToStart)
            return;
        p->deleteLater();
        OnFailed();
    });
    p->start();
}
