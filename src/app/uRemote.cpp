#include "app/uRemote.h"

#include "app/frmMain.h"
#include "cards/uCardSet.h"
#include "cards/uCards.h"
#include "inputs/uComm.h"
#include "platform/ui/LampShape.h"
#include "platform/ui/ColorValue.h"
#include "prefs/uUserPrefs.h"

#include <QApplication>
#include <QDebug>
#include <QFileInfo>
#include <QLabel>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>

TRemote::TRemote(TfmMain* main) : QObject(main), m_main(main), m_server(std::make_unique<osc::Server>())
{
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
}

TRemote::~TRemote()
{
    m_server->Stop();
}

bool TRemote::Apply()
{
    m_error.clear();
    m_server->Stop();
    if (!UserPrefs.OscEnabled)
        return true;
    std::vector<in_addr_t> allow;
    std::string bad;
    if (!osc::ParseAllowFrom(UserPrefs.OscAllowFrom.toStdString(), &allow, &bad)) {
        m_error = QStringLiteral("adresse autorisée non valide : %1").arg(QString::fromStdString(bad));
        qWarning().noquote() << QStringLiteral("Spotdeck - Commande à distance : %1").arg(m_error);
        return false;
    }
    std::string error;
    if (!m_server->Start(quint16(UserPrefs.OscPort), allow, &error)) {
        m_error = QStringLiteral("port %1 indisponible (%2)").arg(UserPrefs.OscPort).arg(QString::fromStdString(error));
        qWarning().noquote() << QStringLiteral("Spotdeck - Commande à distance : %1").arg(m_error);
        return false;
    }
    publishWall();
    return true;
}

QString TRemote::StateText() const
{
    if (!m_error.isEmpty())
        return QStringLiteral("Arrêtée : %1").arg(m_error);
    if (!m_server->Running())
        return QStringLiteral("Désactivée");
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
    if (m_server->Running())
        m_wallLater->start();
}

void TRemote::publishWall()
{
    CardListView* wall = m_main->Controls().lstCards;
    std::vector<osc::WallCard> cards;
    cards.reserve(size_t(wall->Count()));
    for (int pos = 0; pos < wall->Count(); ++pos) {
        const CardViewCard* c = wall->GetSortedCard(pos);
        if (!c)
            continue;
        const CardTrigger t = TCardSet::Trigger(c);
        osc::WallCard w;
        w.name = c->Caption().toStdString();
        if (c->SlotCount() > ctiCardColor && !c->AsString(ctiCardColor).isEmpty())
            w.colour = ColorFromValue(c->AsInteger(ctiCardColor)).name().toUpper().toStdString();
        w.triggers = CardTrigEventGetTypeStr(t.Keyboard, t.Shortcut, t.Click, t.DblClickNeeded, t.MidiIn).toStdString();
        w.shortcut = t.Keyboard ? t.Shortcut.toStdString() : std::string();
        if (t.MidiIn) {
            w.midiChannel = t.MidiChannel;
            w.midiNote = t.MidiNote;
        }
        cards.push_back(std::move(w));
    }
    m_server->SetWall(std::move(cards));
}

void TRemote::showRemaining()
{
    TPlayer* player = m_main->Player();
    // a sound started from its head is counted by its voice a moment later:
    // until then its length (and the time left) is not the sound's
    if (!player->Playing() || !player->MediaPlayer1->LengthKnown())
        return;
    const qint64 left = qint64(player->MediaPlayer1->Length()) - qint64(player->MediaPlayer1->Position());
    m_server->Send("/spotdeck/remaining", std::int32_t(std::clamp<qint64>(left, 0, INT32_MAX)));
}

void TRemote::Drain()
{
    CardListView* wall = m_main->Controls().lstCards;
    for (const osc::Server::Request& r : m_server->Take()) {
        switch (r.command) {
        case osc::Command::FirePlace:
            if (CardViewCard* c = wall->GetSortedCard(r.place - 1))
                m_main->Card_Play(c, PlaySource::Remote);
            break;
        case osc::Command::FireName: {
            const QString name = QString::fromStdString(r.name);
            for (int pos = 0; pos < wall->Count(); ++pos)
                if (CardViewCard* c = wall->GetSortedCard(pos); c && c->Caption() == name) {
                    m_main->Card_Play(c, PlaySource::Remote);
                    break;
                }
            break;
        }
        case osc::Command::Stop:
            m_main->Player()->Audio_FileStop(true);
            break;
        case osc::Command::FadeOut:
            m_main->Player()->Audio_FileFadeOut(UserPrefs.FadeOutMs);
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
}
