// The remote control (OSC over UDP) as the window runs it: the socket's
// thread (osc::Server) reads and checks the packets; the commands it queues
// reach the window through its notifier and fire, stop and select cards the
// way keys do (TfmMain::Card_Play, Audio_FileStop, the arrow keys'
// selection; a selection is left out while a dialog is open, since the
// card editor and the delete question act on the current card). The window hands it the wall for the wall queries and sends
// the subscribers what plays, the time left (every kRemainingMs while a
// sound plays), and the output's and the MIDI input's states.
#pragma once

#include "OscServer.h"

#include <QObject>
#include <QString>
#include <memory>

class QSocketNotifier;
class QTimer;
class TfmMain;

class TRemote : public QObject {
    Q_OBJECT
public:
    static constexpr int kRemainingMs = 40;

    explicit TRemote(TfmMain* main);
    ~TRemote() override;

    // Starts, restarts or stops listening as the preferences say
    // (UserPrefs.Osc...). False when it should listen and cannot.
    bool Apply();
    // What the remote control's dialog shows: off, listening where, or why not.
    QString StateText() const;
    bool Listening() const { return m_server->Running(); }
    osc::Server& Server() { return *m_server; }
    // The cards changed (added, edited, deleted, moved, a set loaded): the
    // wall query answers with the new list.
    void WallChanged();
    // The window's thread: runs the commands queued since the last call.
    void Drain();

private:
    void publishWall();
    void showRemaining();

    TfmMain* m_main;
    std::unique_ptr<osc::Server> m_server;
    QSocketNotifier* m_notifier = nullptr;
    QTimer* m_remaining = nullptr;
    QTimer* m_wallLater = nullptr;
    QString m_error;   // why the port could not be opened
    QString m_playing;
};
