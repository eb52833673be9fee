/*
 * Keeps exceptions from unwinding through Qt's event loop and words the start-up line about sound
 * and MIDI. notify wraps event delivery; what escapes a handler goes as an exception_ptr to one
 * AppException, which gets a text out of it and hands that to the other, which shows the box.
 * EAbort ends silently on both paths.
 */
#include "app/uApp.h"

#include "app/uRes.h"
#include "prefs/uDebug.h"

#include "inputs/uComm.h"
#include "platform/audio/MediaPlayer.h"
#include "player/uPlayer.h"
#include "platform/midi/MidiInput.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QTranslator>
#include <stdexcept>

TfmMain* fmMain = nullptr;

void AppException(QObject* Sender, const QString& Message)
{
    Q_UNUSED(Sender);
    if (!DebugOptions.ShowExceptions)
        return;
    QMessageBox box(QMessageBox::Critical, Res::AppTitle, Message, QMessageBox::Ok, QApplication::activeWindow());
    // Exception texts can hold "<" or "&"; Qt must not take them for markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void AppException(QObject* Sender, const std::exception_ptr& e)
{
    QString msg;
    try {
        // Rethrowing is how the type and text are reached, so e must hold an exception: a null
        // pointer is undefined behaviour here.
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
    // The program speaks French whatever the desktop's language: Qt's own
    // dialogs and standard buttons too (Debian package qt6-translations-l10n).
    auto* qt = new QTranslator(this);
    // When the load fails nothing is installed, and QtFrench() stays false.
    if (qt->load(QLocale(QLocale::French, QLocale::France), QStringLiteral("qtbase"), QStringLiteral("_"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        m_qtFrench = installTranslator(qt);
}

QString App_OutputDescription()
{
    OutputState st;
    if (!MediaPlayer::PeekOutput(&st))
        return QStringLiteral("Sortie son : en cours d'ouverture");
    return TPlayer::OutputHint(st);
}

QString App_StartLine()
{
    const MidiInput* in = MidiInPort().MidiIn();
    // A null input reads like an empty list: both end as "aucun service".
    const QStringList services = in ? in->Services() : QStringList();
    return QStringLiteral("Spotdeck - %1 ; MIDI : %2")
        .arg(App_OutputDescription(),
             services.isEmpty() ? QStringLiteral("aucun service") : services.join(QStringLiteral(", ")));
}

bool TApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const EAbort&) {
        // True tells Qt the event was dealt with, so an abandoned operation is not offered to a
        // parent widget.
        return true;
    } catch (...) {
        AppException(receiver, std::current_exception());
        return true;
    }
}
