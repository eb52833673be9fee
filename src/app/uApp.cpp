#include "app/uApp.h"

#include "app/uRes.h"
#include "prefs/uDebug.h"

#include <QMessageBox>
#include <stdexcept>

TfmMain* fmMain = nullptr;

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
