/*
 * Links the window, the player and the card set to an OSC server, and this machine to a partner as
 * main or backup. Player and card-set signals go out as messages; incoming requests wait in the
 * server until its event descriptor wakes the notifier, and Drain carries them out. Apply restarts
 * the server from the preferences, and sets role and mute before it listens. peerChanged compares
 * the link's state with what was last told, and signals only a difference. The mute flag is shared
 * with the socket's thread, which can open the output by itself.
 */
#include "app/uRemote.h"

#include "app/frmMain.h"
#include "cards/uCardSet.h"
#include "cards/uCards.h"
#include "inputs/uComm.h"
#include "platform/ui/LampShape.h"
#include "platform/ui/ColorValue.h"
#include "prefs/uUserPrefs.h"

#include "platform/audio/AudioOutput.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QFileInfo>
#include <QLabel>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>

TRemote::TRemote(TfmMain* main) : QObject(main), m_main(main), m_server(std::make_unique<osc::Server>())
{
    // The socket's thread only signals this descriptor; the notifier brings the work back to the
    // thread of the window, where widgets may be touched.
    m_notifier = new QSocketNotifier(m_server->EventFd(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { m_main->guarded(&TfmMain::Remote_Drain); });
    m_remaining = new QTimer(this);
    m_remaining->setInterval(kRemainingMs);
    connect(m_remaining, &QTimer::timeout, this, &TRemote::showRemaining);
    // several changes in a row make one new list
    m_wallLater = new QTimer(this);
    m_wallLater->setSingleShot(true);
    m_wallLater->setInterval(0);
    connect(m_wallLater, &QTimer::timeout, this, &TRemote::publishWall);

    TPlayer* player = m_main->Player();
    // A card number of 0 means a sound without a card. Then, or when the number no longer finds a
    // card, the bare file name is published instead of the caption.
    connect(player, &TPlayer::PlayStarted, this, [this](quint64 card, const QString& file) {
        const CardViewCard* c = card ? m_main->Card_ById(card) : nullptr;
        m_playing = c ? c->Caption() : QFileInfo(file).fileName();
        m_server->Publish("/spotdeck/playing", m_playing.toStdString());
        showRemaining();
        m_remaining->start();
    });
    connect(player, &TPlayer::PlayingChanged, this, [this](bool playing) {
        if (playing)
            return;
        // The timer stops before the 0 goes out, so no later tick follows it with an old figure.
        m_remaining->stop();
        m_server->Send("/spotdeck/remaining", 0);
        m_playing.clear();
        m_server->Publish("/spotdeck/playing", std::string());
    });
    connect(player, &TPlayer::OutputShown, this,
            [this](const QString& hint, bool) { m_server->Publish("/spotdeck/output", hint.toStdString()); });
    connect(&MidiInPort(), &TMidiInPort::StateShown, this,
            [this](bool, const QString& hint) { m_server->Publish("/spotdeck/midi", hint.toStdString()); });
    // what the window shows now (the output and the MIDI port are opened
    // later, at the start-up, and tell their states then)
    m_server->Publish("/spotdeck/output", m_main->Controls().lblPlayerPos->toolTip().toStdString());
    m_server->Publish("/spotdeck/midi", m_main->Controls().shMidiInState->toolTip().toStdString());
    m_server->Publish("/spotdeck/playing", std::string());
    connect(m_main->CardSet(), &TCardSet::Changed, this, &TRemote::WallChanged);
    connect(m_main->CardSet(), &TCardSet::SoundsChanged, this, &TRemote::WallChanged);

    // a main tells its backup what it plays, stops and fades
    connect(player, &TPlayer::PlayStarted, this, [this](quint64 card, const QString&) {
        // Only the main mirrors its starts, and only those of cards: a sound without a card has no
        // place on the backup's wall.
        if (m_server->Role() != osc::PeerRole::Main || card == 0)
            return;
        CardListView* wall = m_main->Controls().lstCards;
        for (int pos = 0; pos < wall->Count(); ++pos)
            if (const CardViewCard* c = wall->GetSortedCard(pos); c && c->Id() == card) {
                // Places count from 1 on the wire: the card at pos 0 goes out as place 1, and
                // Drain takes the 1 off again. The caption travels too, so that the backup can
                // check that its card at that place is the same one.
                sendPeer("/spotdeck/peer/fire", "is", {pos + 1}, {c->Caption().toStdString()});
                return;
            }
    });
    connect(player, &TPlayer::StopAsked, this, [this] {
        if (m_server->Role() == osc::PeerRole::Main)
            sendPeer("/spotdeck/peer/stop", "", {}, {});
    });
    connect(player, &TPlayer::FadeOutAsked, this, [this](int ms) {
        // Keeps the duration between 1 ms and ten minutes: 0 is sent as 1, and 900000 as 600000.
        if (m_server->Role() == osc::PeerRole::Main)
            sendPeer("/spotdeck/peer/fadeout", "i", {std::clamp(ms, 1, 600000)}, {});
    });
    m_refusedShown = new QTimer(this);
    m_refusedShown->setSingleShot(true);
    // For these three seconds peerChanged adds the refusal to its text; the timeout calls it
    // again, with the timer no longer active, and the words go away.
    m_refusedShown->setInterval(3000);
    connect(m_refusedShown, &QTimer::timeout, this, &TRemote::peerChanged);
}

TRemote::~TRemote()
{
    m_server->Stop();
}

// Can be called again after each change of the preferences: it stops the server, then sets up
// link, mute, allowed addresses and wall before the new start. It returns false whenever m_error
// is set, even if the server does run.
bool TRemote::Apply()
{
    m_error.clear();
    m_server->Stop();
    // the link with the other machine
    osc::PeerRole role = osc::PeerRole::None;
    sockaddr_in peer{};
    if (!UserPrefs.BackupRole.isEmpty()) {
        // An address that cannot be parsed leaves the role at None, so this machine is neither
        // muted nor linked. With a good one, a role text other than "backup" makes it the main.
        if (osc::ParsePeer(UserPrefs.BackupPeer.toStdString(), &peer))
            role = UserPrefs.BackupRole == QLatin1String("backup") ? osc::PeerRole::Backup : osc::PeerRole::Main;
        else
            m_error = QStringLiteral("autre ordinateur non valide : %1").arg(UserPrefs.BackupPeer);
    }
    // a backup's output opens from the socket's thread the moment its main
    // is lost: the window may be busy then
    m_server->SetPeer(role, peer, osc::Server::kLossMs, [] { AudioOutput::instance().SetMuted(false); });
    // a backup that follows (or waits for) its main is muted before it
    // listens: from then on its socket's thread alone opens the output
    AudioOutput::instance().SetMuted(role == osc::PeerRole::Backup && !m_server->Peer().onAir);
    // The returns below go through this, because the mute was set before it was known whether the
    // server would start. If a backup's port is taken, for instance, Start fails, Running() is
    // false and the output opens again.
    const auto done = [this](bool ok) {
        // a backup that cannot hear its main never stays silent
        if (!m_server->Running())
            AudioOutput::instance().SetMuted(false);
        peerChanged();
        return ok;
    };
    if (!m_error.isEmpty())
        qWarning().noquote() << QStringLiteral("Spotdeck - Commande à distance : %1").arg(m_error);
    // With neither commands nor a link there is nothing to listen for, and the server stays
    // stopped. The result is still false if a bad peer address brought us here.
    if (!UserPrefs.OscEnabled && role == osc::PeerRole::None)
        return done(m_error.isEmpty());
    std::vector<in_addr_t> allow;
    std::string bad;
    bool commands = UserPrefs.OscEnabled;
    if (!osc::ParseAllowFrom(UserPrefs.OscAllowFrom.toStdString(), &allow, &bad)) {
        // A bad list turns the commands off rather than letting them run with the part that was
        // read. A backup must still hear its main, so only a machine without a link gives up here.
        commands = false;
        m_error = QStringLiteral("adresse autorisée non valide : %1").arg(QString::fromStdString(bad));
        qWarning().noquote() << QStringLiteral("Spotdeck - Commande à distance : %1").arg(m_error);
        if (role == osc::PeerRole::None)
            return done(false);
        allow.clear();   // the link runs all the same, with the commands off
    }
    // the first heartbeats carry the set's hash
    publishWall();
    std::string error;
    if (!m_server->Start(quint16(UserPrefs.OscPort), allow, &error, commands)) {
        m_error = QStringLiteral("port %1 indisponible (%2)").arg(UserPrefs.OscPort).arg(QString::fromStdString(error));
        qWarning().noquote() << QStringLiteral("Spotdeck - Commande à distance : %1").arg(m_error);
        return done(false);
    }
    publishWall();
    return done(m_error.isEmpty());
}

// The first case that fits wins: an error, a stopped server, a server that runs for the link
// alone, and last the full figures.
QString TRemote::StateText() const
{
    if (!m_error.isEmpty())
        return QStringLiteral("Arrêtée : %1").arg(m_error);
    if (!m_server->Running())
        return QStringLiteral("Désactivée");
    if (!UserPrefs.OscEnabled)
        return QStringLiteral("Commandes désactivées ; lien avec l'autre ordinateur sur le port UDP %1").arg(m_server->Port());
    const osc::Server::Figures f = m_server->figures();
    return QStringLiteral("À l'écoute sur %1, port UDP %2 ; %3 abonné(s) ; %4 paquet(s) reçu(s), %5 écarté(s)")
        .arg(m_server->BoundToAll() ? QStringLiteral("toutes les adresses") : QStringLiteral("127.0.0.1"))
        .arg(m_server->Port())
        .arg(f.subscribers)
        .arg(f.received)
        .arg(f.dropped());
}

void TRemote::WallChanged()
{
    // Nothing is lost while the server is stopped, since Apply publishes the whole wall itself.
    // The timer's interval of 0 fires once control is back in the event loop, after a run of
    // changes.
    if (m_server->Running())
        m_wallLater->start();
}

// Rebuilds the whole list in wall order and, in the same pass, the hash by which two machines
// compare their sets. Colours go into the list but not into the hash, so a different colour alone
// gives no warning.
void TRemote::publishWall()
{
    CardListView* wall = m_main->Controls().lstCards;
    std::vector<osc::WallCard> cards;
    cards.reserve(size_t(wall->Count()));
    // the set as both machines must have it: names, sounds, triggers, in
    // wall order
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (int pos = 0; pos < wall->Count(); ++pos) {
        const CardViewCard* c = wall->GetSortedCard(pos);
        if (!c)
            continue;
        const CardTrigger t = TCardSet::Trigger(c);
        osc::WallCard w;
        w.name = c->Caption().toStdString();
        // A card can have fewer slots than the colour's index, so the count is tested before the
        // slot is read.
        if (c->SlotCount() > ctiCardColor && !c->AsString(ctiCardColor).isEmpty())
            w.colour = ColorFromValue(c->AsInteger(ctiCardColor)).name().toUpper().toStdString();
        w.triggers = CardTrigEventGetTypeStr(t.Keyboard, t.Shortcut, t.Click, t.DblClickNeeded, t.MidiIn).toStdString();
        w.shortcut = t.Keyboard ? t.Shortcut.toStdString() : std::string();
        // Channel and note are taken only when the MIDI trigger is on. Values left in a trigger
        // that is off thus reach neither the list nor the hash.
        if (t.MidiIn) {
            w.midiChannel = t.MidiChannel;
            w.midiNote = t.MidiNote;
        }
        // The sound's name is hashed as it is stored: the same file under another path makes the
        // sets differ.
        for (const QByteArray& part : {c->Caption().toUtf8(), c->AsString(ctiAudioFileName).toUtf8(),
                                       QByteArray::fromStdString(w.triggers),
                                       QByteArray::number(w.midiChannel) + ':' + QByteArray::number(w.midiNote)}) {
            hash.addData(part);
            // The separator keeps the borders between parts: without it "ab" then "c" would hash
            // like "a" then "bc".
            hash.addData(QByteArrayView("\x1f"));
        }
        cards.push_back(std::move(w));
    }
    // Sixteen hex digits, the first 8 bytes of the digest. The partner's value is compared with
    // this text as it stands, so both machines must cut it alike.
    m_setHash = hash.result().toHex().left(16).toStdString();
    m_server->SetSetHash(m_setHash);
    m_server->SetWall(std::move(cards));
    peerChanged();
}

void TRemote::showRemaining()
{
    TPlayer* player = m_main->Player();
    // a sound started from its head is counted by its voice a moment later:
    // until then its length (and the time left) is not the sound's
    if (!player->Playing() || !player->MediaPlayer1->LengthKnown())
        return;
    // Widened before subtracting, so that a position past the end gives a negative number and not
    // a wrapped one: length 5000 and position 5020 give -20, sent as 0. The upper bound is what an
    // OSC int32 can hold.
    const qint64 left = qint64(player->MediaPlayer1->Length()) - qint64(player->MediaPlayer1->Position());
    m_server->Send("/spotdeck/remaining", std::int32_t(std::clamp<qint64>(left, 0, INT32_MAX)));
}

// True for a backup that leaves the air to its main. Drain obeys the main's fire, stop and
// fade-out only then; a backup on air ignores them, or the returning main could cut its sound.
bool TRemote::following() const
{
    return m_server->Running() && m_server->Role() == osc::PeerRole::Backup && !m_server->Peer().onAir;
}

// Keeps the two machines from both taking triggers: a backup refuses until it is on air, a main
// refuses while it hears a backup that is. A main that no longer hears its backup accepts again,
// and so does a machine whose server is stopped.
bool TRemote::RefusesTriggers() const
{
    if (!m_server->Running())
        return false;
    const osc::Server::PeerState p = m_server->Peer();
    switch (m_server->Role()) {
    case osc::PeerRole::Backup: return !p.onAir;
    case osc::PeerRole::Main: return p.heard && p.peerOnAir;
    case osc::PeerRole::None: return false;
    }
    return false;
}

void TRemote::SayRefused()
{
    // Starting a running timer begins the three seconds anew, so repeated refusals keep the notice
    // up.
    m_refusedShown->start();
    peerChanged();
}

bool TRemote::CanHandBack() const
{
    if (!m_server->Running() || m_server->Role() != osc::PeerRole::Backup)
        return false;
    const osc::Server::PeerState p = m_server->Peer();
    // The backup may step down only when the partner is heard and says it is the main; otherwise
    // nobody would be left on air.
    return p.onAir && p.heard && p.peerIsMain;
}

void TRemote::HandBack()
{
    // Tested again here, because the main may have gone silent since the command was offered.
    if (!CanHandBack())
        return;
    // muted first: from now on the main alone is heard
    AudioOutput::instance().SetMuted(true);
    m_server->SetOnAir(false);
    peerChanged();
}

// The type string must match the lists: "is" goes with one integer and one string, "" with two
// empty lists. With the server stopped the message is dropped, not kept for later.
void TRemote::sendPeer(const char* path, const char* types, const std::vector<std::int32_t>& ints,
                       const std::vector<std::string>& strings)
{
    if (m_server->Running())
        m_server->SendPeer(osc::Encode(path, types, ints, strings));
}

// Cheap to call at each possible change, as it returns early when text, refusal and audibility are
// what was last told. The new values are stored before the signals go out, so a slot that leads
// back here with the same state stops at that test.
void TRemote::peerChanged()
{
    const osc::Server::PeerState p = m_server->Peer();
    const osc::PeerRole role = m_server->Running() ? m_server->Role() : osc::PeerRole::None;
    QStringList said;
    switch (role) {
    case osc::PeerRole::Backup:
        if (!p.onAir)
            said << QStringLiteral("Secours en attente : le principal est à l'antenne");
        else if (p.heard && p.peerIsMain)
            said << QStringLiteral("Secours à l'antenne ; le principal répond de nouveau (Fichier > Rendre l'antenne au principal)");
        else
            said << QStringLiteral("Secours à l'antenne : le principal ne répond plus");
        break;
    case osc::PeerRole::Main:
        if (p.heard && p.peerOnAir)
            said << QStringLiteral("Le secours est à l'antenne : déclenchements refusés ici tant qu'il ne rend pas l'antenne");
        else if (!p.heard)
            said << QStringLiteral("Le secours ne répond pas");
        break;
    case osc::PeerRole::None:
        break;
    }
    // A hash counts only while the partner is heard; a silent one would otherwise also be reported
    // as having a different set.
    if (role != osc::PeerRole::None && p.heard && p.peerHash != m_setHash)
        said << QStringLiteral("Jeux de cartouches différents sur le principal et le secours");
    if (role != osc::PeerRole::None && m_refusedShown->isActive())
        said << QStringLiteral("déclenchement refusé");
    const bool refusing = RefusesTriggers();
    // Asked of the output itself and not worked out from the role, since the loss callback given
    // in Apply can unmute it from the socket's thread.
    const bool audible = !AudioOutput::instance().Muted();
    const QString text = said.join(QStringLiteral(" \u2014 "));
    if (text == m_peerText && refusing == m_refusing && audible == m_audible)
        return;
    const bool notes = refusing != m_refusing;
    m_peerText = text;
    m_refusing = refusing;
    if (audible != m_audible) {
        m_audible = audible;
        emit AudibleChanged(audible);
    }
    // the notes the engine starts by itself follow the refusal
    if (notes)
        m_main->Cards_PublishSounds();
    emit PeerChanged();
}

// Carries out the waiting requests in the order the server gives them. Places are turned into
// positions from 0, and one without a card is passed over.
void TRemote::Drain()
{
    CardListView* wall = m_main->Controls().lstCards;
    for (const osc::Server::Request& r : m_server->Take()) {
        switch (r.command) {
        case osc::Command::PeerBeat:
            break;   // the link's state changed: said below
        case osc::Command::PeerFire:
            // the main's card, at its place when the names agree, else the
            // first of that name
            if (following()) {
                CardViewCard* c = wall->GetSortedCard(r.place - 1);
                const QString name = QString::fromStdString(r.name);
                // The caption decides, not the place. If the backup has one more card at the
                // front, the main's place 3 holds another name here; the search then finds the
                // right card at place 4. With no such name nothing is played.
                if (!c || c->Caption() != name) {
                    c = nullptr;
                    for (int pos = 0; pos < wall->Count() && !c; ++pos)
                        if (CardViewCard* o = wall->GetSortedCard(pos); o && o->Caption() == name)
                            c = o;
                }
                if (c)
                    m_main->Card_Play(c, PlaySource::Peer);
            }
            break;
        case osc::Command::PeerStop:
            if (following())
                m_main->Player()->Audio_FileStop(true);
            break;
        case osc::Command::PeerFadeOut:
            if (following())
                m_main->Player()->Audio_FileFadeOut(r.number);
            break;
        case osc::Command::FirePlace:
            if (CardViewCard* c = wall->GetSortedCard(r.place - 1))
                m_main->Card_Play(c, PlaySource::Remote);
            break;
        case osc::Command::FireName: {
            const QString name = QString::fromStdString(r.name);
            for (int pos = 0; pos < wall->Count(); ++pos)
                if (CardViewCard* c = wall->GetSortedCard(pos); c && c->Caption() == name) {
                    m_main->Card_Play(c, PlaySource::Remote);
                    // Leaves the loop, not the switch: of several cards with the same caption,
                    // only the first in wall order plays.
                    break;
                }
            break;
        }
        case osc::Command::Stop:
            m_main->Player()->Audio_FileStop(true);
            break;
        case osc::Command::FadeOut:
            // A remote fade-out takes its length from this machine's preferences, while the one
            // from a main above brings its own.
            m_main->Player()->Audio_FileFadeOut(UserPrefs.FadeOutMs);
            break;
        case osc::Command::Cue:
            // off air: a backup that follows its main pre-listens too
            if (CardViewCard* c = wall->GetSortedCard(r.place - 1))
                m_main->Card_Cue(c);
            break;
        case osc::Command::Select:
            // an open dialog (the card editor, the delete question) acts on
            // the current card: it stays as the dialog found it
            if (QApplication::activeModalWidget())
                break;
            if (CardViewCard* c = wall->GetSortedCard(r.place - 1))
                m_main->lstCardsCardKeySelect(c);
            break;
        default:
            break;
        }
    }
    // Once for the whole batch: heartbeats do nothing in the switch, and their effect on the link
    // shows here.
    peerChanged();
}
