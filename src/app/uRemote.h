// The remote control (OSC over UDP) as the window runs it: the socket's
// thread (osc::Server) reads and checks the packets; the commands it queues
// reach the window through its notifier and fire, stop and select cards the
// way keys do (TfmMain::Card_Play, Audio_FileStop, the arrow keys'
// selection; a selection is left out while a dialog is open, since the
// card editor and the delete question act on the current card). The window hands it the wall for the wall queries and sends
// the subscribers what plays, the time left (every kRemainingMs while a
// sound plays), and the output's and the MIDI input's states.
//
// It also runs the link between a main machine and its backup (preferences
// section "Backup"): the main tells its backup every card it starts (by its
// place and name), every Stop and fade-out; the backup plays the same cards
// on a muted output, so that it is at the same place in the same sound, and
// refuses its own triggers. When the main's heartbeats stop, the backup's
// output opens at once (on the socket's thread) and the wall says so; it
// keeps the air, also once the main is back, until the operator hands it
// back ("Rendre l'antenne au principal"). A main whose backup holds the air
// refuses its own triggers. Card sets that differ (by hash) are said on both
// walls.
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

    // The link with the other machine, as the wall says it (empty: alone,
    // or nothing to say).
    QString PeerText() const { return m_peerText; }
    // This machine refuses its own triggers now: a backup that follows its
    // main, or a main whose backup holds the air.
    bool RefusesTriggers() const;
    // A trigger was refused: the wall says so for a few seconds.
    void SayRefused();
    // A backup that holds the air while its main answers gives the air back
    // (it follows the main again, muted).
    bool CanHandBack() const;
    void HandBack();
    // This machine's card-set hash, as the other machine compares it.
    std::string SetHash() const { return m_setHash; }

signals:
    // What the wall says of the link changed (PeerText, RefusesTriggers,
    // CanHandBack).
    void PeerChanged();
    // The output opened or was muted (a backup following its main).
    void AudibleChanged(bool audible);

private:
    void publishWall();
    void showRemaining();
    void peerChanged();
    void sendPeer(const char* path, const char* types, const std::vector<std::int32_t>& ints,
                  const std::vector<std::string>& strings);
    bool following() const;   // a backup following its main

    TfmMain* m_main;
    std::unique_ptr<osc::Server> m_server;
    QSocketNotifier* m_notifier = nullptr;
    QTimer* m_remaining = nullptr;
    QTimer* m_wallLater = nullptr;
    QString m_error;   // why the port could not be opened
    QString m_playing;
    std::string m_setHash = "0";
    QString m_peerText;
    bool m_refusing = false;
    bool m_audible = true;
    QTimer* m_refusedShown = nullptr;   // how long a refusal stays said
};
