// The application object and the application-wide error handler.
#pragma once

#include <QApplication>
#include <QString>
#include <exception>

#include "app/uAppCore.h"

class TfmMain;

extern TfmMain* fmMain;

// Shows the message in an error box when DebugOptions.ShowExceptions is on;
// otherwise nothing.
void AppException(QObject* Sender, const QString& Message);
// The same for an exception caught by a handler.
void AppException(QObject* Sender, const std::exception_ptr& e);

// Routes every exception that escapes an event handler to AppException.
class TApplication : public QApplication {
public:
    TApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};
