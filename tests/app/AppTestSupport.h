// Helpers for tests that run the real main window in a temporary folder.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "app/uApp.h"

class TfmMain;
class QTemporaryDir;

// The test program's entry: the program's own application object, so that
// errors escaping a handler reach the program's error handler as they do
// in the program.
#define SPOTDECK_TEST_MAIN(TestObject)                                                                        \
    int main(int argc, char** argv)                                                                             \
    {                                                                                                           \
        TApplication app(argc, argv);                                                                           \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                                \
        TestObject tc;                                                                                          \
        QTEST_SET_MAIN_SOURCE_PATH                                                                              \
        return QTest::qExec(&tc, argc, argv);                                                                   \
    }

// Resets the program's globals and creates the main window as if the
// executable were "<dir>/spotdeck".
std::unique_ptr<TfmMain> StartMainWindow(const QString& dir, bool show = true);
// Closes and destroys the window through the real close sequence; returns
// whether the window accepted to close.
bool CloseMainWindow(std::unique_ptr<TfmMain>& w);

// Waits until the engine did what was asked of it (every command decided,
// every file asked for opened or failed) and the window showed it; false
// when that takes longer than ms. With an output the test pulls, the engine
// runs in its mix: 64 frames are pulled at each look.
class PullOutput;
bool SettlePlays(int ms = 10000, PullOutput* pull = nullptr);

// Answers the next modal message box by pressing the button with the given
// text (with or without its "&"); records the box's text and caption. The
// answer is given as soon as the box shows; if no box shows within the time
// limit, nothing is pressed and *seen stays empty.
void AnswerNextBox(const QString& button, QString* seenText = nullptr, QString* seenCaption = nullptr,
                   QStringList* seenButtons = nullptr);

// Answers the next modal message boxes one after the other, each with the
// next button of the list; records each box's text. Stops when the list is
// done, or when no new box shows within 30 s.
void AnswerBoxesInTurn(const QStringList& buttons, QStringList* seenTexts = nullptr);

class QAction;
class CardListView;
// Drags the card shown at display position `from` onto position `to` with
// the left button held, as a user moves a selected card.
void DragCard(CardListView* view, int from, int to);

// Runs a command from the event loop, as a user's click does: an error it
// raises goes to the program's error handler. Returns when it has ended.
void RunCommand(QAction* action);

// Runs fn on the next modal dialog of type T as soon as it shows (polling
// every 10 ms for at most 30 s).
template <class T>
void WhenModal(std::function<void(T*)> fn)
{
    WhenModalWidget([fn](QWidget* w) {
        if (auto* t = qobject_cast<T*>(w)) {
            fn(t);
            return true;
        }
        return false;
    });
}
void WhenModalWidget(std::function<bool(QWidget*)> fn);

QByteArray ReadFileBytes(const QString& path);
void WriteFileBytes(const QString& path, const QByteArray& bytes);
