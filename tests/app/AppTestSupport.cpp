/*
 * Drives the real main window from a test: it starts and closes the window, waits for playback to
 * settle, answers modal dialogs, and imitates drags and commands. The dialog helpers return at
 * once and leave a 10 ms timer polling for the active modal widget. They must therefore be called
 * before the action that opens the dialog, since a modal dialog holds its caller in a nested event
 * loop where just such timers still run. The other helpers finish their work before they return.
 */
#include "AppTestSupport.h"

#include "app/frmMain.h"
#include "platform/ui/CardListView.h"
#include "app/uApp.h"
#include "cards/uCards.h"
#include "prefs/uUserPrefs.h"
#include "platform/audio/PullOutput.h"
#include "platform/audio/SoundStarter.h"

#include <QAbstractButton>
#include <QAction>
#include <vector>
#include <QDeadlineTimer>
#include <QThread>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QtTest>

// The globals outlive a window, so they are reset before the new one is constructed; otherwise
// settings from an earlier test in the same process would carry over.
std::unique_ptr<TfmMain> StartMainWindow(const QString& dir, bool show)
{
    Cards = TCards();
    UserPrefs = TUserPrefs();
    AppLog = TAppLog();
    DebugOptions = TDebugOptions();
    bWriteTestOk = false;
    bAppClosing = false;
    sAppExePathOverride = dir + QStringLiteral("/spotdeck");
    auto w = std::make_unique<TfmMain>();
    if (show)
        w->show();
    return w;
}

// Looks at least once, even with ms at 0, because the deadline is checked at the end of each
// round.
bool SettlePlays(int ms, PullOutput* pull)
{
    QDeadlineTimer deadline(ms);
    // 64 frames of two channels, so 128 floats.
    std::vector<float> part(64 * 2);   // a short part: what plays moves on little
    do {
        if (pull)
            pull->process(part.data(), 64);
        // Events must be handled here, as the test itself is blocking the thread whose event loop
        // updates the window.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (SoundStarter::instance().Settled())
            return true;
        QThread::msleep(1);
    } while (!deadline.hasExpired());
    return false;
}

// A null window counts as closed. If the window refuses to close, it stays alive in w and the
// caller can go on using it.
bool CloseMainWindow(std::unique_ptr<TfmMain>& w)
{
    if (!w)
        return true;
    const bool closed = w->close();
    if (closed)
        w.reset();
    return closed;
}

// The seen pointers are kept until the box appears, so the variables behind them must outlive this
// call.
void AnswerNextBox(const QString& button, QString* seenText, QString* seenCaption, QStringList* seenButtons)
{
    auto* timer = new QTimer;
    auto* clock = new QElapsedTimer;
    clock->start();
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [=] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            if (clock->elapsed() > 30000) {
                timer->stop();
                timer->deleteLater();
                delete clock;
            }
            return;
        }
        // Stopped before the answer is given, so a second box opened by the click is not answered
        // too. The timer goes through deleteLater because this code runs inside its own signal.
        timer->stop();
        timer->deleteLater();
        delete clock;
        if (seenText)
            *seenText = box->text();
        if (seenCaption)
            *seenCaption = box->windowTitle();
        QAbstractButton* target = nullptr;
        for (QAbstractButton* b : box->buttons()) {
            if (seenButtons)
                seenButtons->append(b->text());
            QString t = b->text();
            // The exact text is compared first, since remove() then changes t; "Yes" therefore
            // matches a button labelled "&Yes".
            if (t == button || t.remove(QLatin1Char('&')) == QString(button).remove(QLatin1Char('&')))
                target = b;
        }
        if (target)
            target->click();
        else if (button == QLatin1String("<escape>"))
            QTest::keyClick(box, Qt::Key_Escape);
        else if (button == QLatin1String("<close>"))
            box->close();
    });
    timer->start();
}

void AnswerBoxesInTurn(const QStringList& buttons, QStringList* seenTexts)
{
    auto* timer = new QTimer;
    auto* clock = new QElapsedTimer;
    // The position and the last box live on the heap because they must persist from one tick to
    // the next, and the lambda's own copies are const.
    auto* next = new int(0);
    auto* last = new QPointer<QMessageBox>;
    clock->start();
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [=] {
        // Frees the state the timer's lambda uses, so nothing may touch it after this call.
        const auto finish = [=] {
            timer->stop();
            timer->deleteLater();
            delete clock;
            delete next;
            delete last;
        };
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // a box already answered may still be on its way out
        if (!box || box == last->data()) {
            if (clock->elapsed() > 30000)
                finish();
            return;
        }
        if (seenTexts)
            seenTexts->append(box->text());
        const QString want = buttons.at(*next);
        for (QAbstractButton* b : box->buttons()) {
            QString t = b->text();
            if (t == want || t.remove(QLatin1Char('&')) == QString(want).remove(QLatin1Char('&'))) {
                *last = box;
                b->click();
                break;
            }
        }
        // Gives each box its own 30 s rather than sharing one limit across the list.
        clock->restart();
        if (++*next >= buttons.size())
            finish();
    });
    timer->start();
}

// fn returns true when it has dealt with the widget; false keeps the polling going, as WhenModal
// does for a dialog of another type.
void WhenModalWidget(std::function<bool(QWidget*)> fn)
{
    auto* timer = new QTimer;
    auto* clock = new QElapsedTimer;
    clock->start();
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [=] {
        QWidget* w = QApplication::activeModalWidget();
        const bool expired = clock->elapsed() > 30000;
        // Expiry is tested first, so fn is not called once the limit has passed.
        if (expired || (w && fn(w))) {
            timer->stop();
            timer->deleteLater();
            delete clock;
        }
    });
    timer->start();
}

// Display positions are turned into card indexes, and both centres are taken before the press, so
// changes during the drag cannot shift the target.
void DragCard(CardListView* v, int fromPos, int toPos)
{
    const QPoint from = v->VisualCardRect(v->GetSortedCard(fromPos)->Index()).center();
    const QPoint to = v->VisualCardRect(v->GetSortedCard(toPos)->Index()).center();
    QTest::mousePress(v->viewport(), Qt::LeftButton, {}, from);
    // Ten steps make a gradual drag: from y 20 to y 120 the moves go to 30, 40 and so on up to
    // 120.
    for (int k = 1; k <= 10; ++k) {
        const QPoint p = from + (to - from) * k / 10;
        // Built by hand to report the left button as held, while no button changed in the move
        // itself.
        QMouseEvent move(QEvent::MouseMove, p, v->viewport()->mapToGlobal(p), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(v->viewport(), &move);
    }
    QTest::mouseRelease(v->viewport(), Qt::LeftButton, {}, to);
}

void RunCommand(QAction* action)
{
    bool done = false;
    QTimer::singleShot(0, action, [action, &done] {
        // The destructor sets the flag even when trigger() throws, so the loop below ends while
        // the exception travels on to the event loop.
        struct Done {
            bool& flag;
            ~Done() { flag = true; }
        } mark{done};
        action->trigger();
    });
    QElapsedTimer clock;
    clock.start();
    // The 20 s limit is checked between rounds of events; a command that opens a modal dialog
    // keeps processEvents from returning until that dialog closes.
    while (!done && clock.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// An unreadable file gives an empty array, the same as an empty file.
QByteArray ReadFileBytes(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Replaces the whole content; without text mode, line ends are written exactly as given.
void WriteFileBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}
