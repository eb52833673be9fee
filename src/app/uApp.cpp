#include "uApp.h"

#include "prefs/uDebug.h"
#include "uRes.h"

#include <QFileInfo>
#include <QMessageBox>
#include <stdexcept>

QString sAppDir;
QString sUserPrefsFile;
QString sReadmeFile;
QString sCardsFileDefault;
bool bAppClosing = false;
TfmMain* fmMain = nullptr;
QString sAppExePathOverride;

void App_InitPaths()
{
    const QString exe = sAppExePathOverride.isEmpty() ? QCoreApplication::applicationFilePath()
                                                      : sAppExePathOverride;
    const QFileInfo fi(exe);
    sAppDir = fi.absolutePath();
    if (!sAppDir.endsWith(QLatin1Char('/')))
        sAppDir += QLatin1Char('/');
    const QString suffix = fi.suffix();
    QString base = fi.absoluteFilePath();
    if (!suffix.isEmpty())
        base.chop(suffix.size() + 1);
    sUserPrefsFile = base + QStringLiteral(".ini");
    sReadmeFile = sAppDir + Res::ReadmeFile;
    sCardsFileDefault = sAppDir + Res::DefaultCardsFile;
}

void AppException(QObject* Sender, const QString& Message)
{
    Q_UNUSED(Sender);
    if (!DebugOptions.ShowExceptions)
        return;
    QMessageBox box(QMessageBox::Critical, Res::AppTitle, Message, QMessageBox::Ok, QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void AppException(QObject* Sender, const std::exception_ptr& e)
{
    QString msg;
    try {
        std::rethrow_exception(e);
    } catch (const EAbort&) {
        return;
    } catch (const std::exception& ex) {
        msg = QString::fromUtf8(ex.what());
    } catch (...) {
        msg = QStringLiteral("Erreur inconnue");
    }
    AppException(Sender, msg);
}

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    // No display name: the desktop would append it to every window title.
    setApplicationName(Res::AppTitle);
}

bool TApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const EAbort&) {
        return true;
    } catch (...) {
        AppException(receiver, std::current_exception());
        return true;
    }
}
