#include "app/frmMain.h"
#include "app/uRemote.h"

#include "cards/CardFileLocator.h"

#include "platform/audio/AudioOutput.h"
#include "platform/audio/LoudnessCache.h"
#include "platform/audio/LoudnessWorker.h"
#include "platform/ui/Dialogs.h"
#include "inputs/uComm.h"
#include "platform/ui/LampShape.h"
#include "platform/ui/ReadoutAccessible.h"
#include "prefs/sdMisc.h"
#include "prefs/uUserPrefs.h"
#include "dialogs/frmLevels.h"
#include "dialogs/uIcons.h"
#include "app/uRes.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProxyStyle>
#include <QScreen>
#include <QStatusBar>
#include <QStyleOptionToolButton>
#include <QPainter>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cstdio>

namespace {

// Hints show after 10 ms.
class HintStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == SH_ToolTip_WakeUpDelay)
            return 10;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }

    // The tool bar has no frame and no margin around its items, so that its
    // 37 px buttons and the countdown show whole in its 37 px.
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override
    {
        if (widget && widget->objectName() == QLatin1String("ToolBar1") &&
            (metric == PM_ToolBarFrameWidth || metric == PM_ToolBarItemMargin))
            return 0;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }

    // The tool bar's buttons are 37 px high: the picture sits at the top of
    // the label and the caption right under it, with room for its
    // descenders (the stock layout pads the picture and cuts the caption).
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override
    {
        const auto* tb = qstyleoption_cast<const QStyleOptionToolButton*>(option);
        if (element != CE_ToolButtonLabel || !tb || tb->toolButtonStyle != Qt::ToolButtonTextUnderIcon ||
            tb->icon.isNull() || !widget || !widget->parentWidget() ||
            widget->parentWidget()->objectName() != QLatin1String("ToolBar1")) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        const bool enabled = tb->state & State_Enabled;
        const QRect r = tb->rect;
        const QSize is = tb->iconSize;
        const QPixmap pm = tb->icon.pixmap(is, painter->device()->devicePixelRatio(),
                                           enabled ? QIcon::Normal : QIcon::Disabled);
        const QRect iconRect(r.left() + (r.width() - is.width()) / 2, r.top(), is.width(), is.height());
        drawItemPixmap(painter, iconRect, Qt::AlignCenter, pm);
        const QRect textRect(widget->rect().left(), iconRect.bottom() + 1, widget->rect().width(),
                             widget->rect().bottom() - iconRect.bottom());
        drawItemText(painter, textRect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextShowMnemonic, tb->palette,
                     enabled, tb->text, QPalette::ButtonText);
    }
};

// The tool bar's full width, every button and the countdown shown.
int fullWidth(QToolBar* bar)
{
    const QMargins m = bar->contentsMargins() + bar->layout()->contentsMargins();
    int width = m.left() + m.right();
    int items = 0;
    for (QAction* a : bar->actions())
        if (QWidget* w = bar->widgetForAction(a)) {
            width += std::max(w->sizeHint().width(), w->minimumWidth());
            ++items;
        }
    width += std::max(0, items - 1) * bar->layout()->spacing();
    width += 2 * bar->style()->pixelMetric(QStyle::PM_ToolBarFrameWidth, nullptr, bar);
    width += bar->style()->pixelMetric(QStyle::PM_ToolBarHandleExtent, nullptr, bar);
    return width + 2 * bar->style()->pixelMetric(QStyle::PM_ToolBarItemMargin, nullptr, bar);
}

// A caption without its access-key mark: "&&" stands for "&", a single "&"
// marks the letter after it.
QString plainCaption(const QString& caption)
{
    QString s;
    s.reserve(caption.size());
    for (qsizetype i = 0; i < caption.size(); ++i) {
        if (caption[i] == QLatin1Char('&') && i + 1 < caption.size())
            ++i;
        s += caption[i];
    }
    return s;
}

// caption: the menu entry's text, "&" before its access key.
QAction* makeAction(QObject* owner, const QString& caption, const QString& hint, int picture)
{
    auto* a = new QAction(caption, owner);
    // tool bar buttons show the whole caption, "..." included, without the
    // access key (a button's mark would take ALT+letter from the menus)
    a->setIconText(plainCaption(caption));
    // The hint shows as a tool tip only: the status bar's panels are never
    // written to. A command without a hint shows none (Qt would fall back to
    // the caption).
    a->setToolTip(hint);
    a->setProperty("hasHint", !hint.isEmpty());
    if (picture >= 0)
        a->setIcon(AppCommandIcon(picture));
    return a;
}

// A pop-up entry that runs a command and follows its enabled state and
// picture, while keeping a caption of its own.
QAction* makeEntry(QObject* owner, QAction* command, const QString& caption)
{
    auto* e = new QAction(caption, owner);
    e->setIcon(command->icon());
    e->setEnabled(command->isEnabled());
    QObject::connect(command, &QAction::changed, e, [e, command] {
        e->setEnabled(command->isEnabled());
        e->setIcon(command->icon());
    });
    QObject::connect(e, &QAction::triggered, command, &QAction::trigger);
    return e;
}

// Swallows the tool tip of a tool bar button whose command has no hint.
class NoFallbackHint : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() == QEvent::ToolTip) {
            if (auto* b = qobject_cast<QToolButton*>(watched))
                if (b->defaultAction() && !b->defaultAction()->property("hasHint").toBool())
                    return true;
        }
        return QObject::eventFilter(watched, e);
    }
};

// The countdown's look; another one while sound goes nowhere (no device).
const QString kCountdownLook = QStringLiteral("QLabel { color: #00FFFF; background-color: #000040; }");
const QString kCountdownSilentLook = QStringLiteral("QLabel { color: #FFB000; background-color: #400000; }");

QLabel* statusPanel()
{
    auto* l = new QLabel;
    l->setFixedWidth(50);
    l->setFrameShape(QFrame::Panel);
    l->setFrameShadow(QFrame::Sunken);
    return l;
}

} // namespace

TfmMain::TfmMain(QWidget* parent) : QMainWindow(parent)
{
    fmMain = this;
    setObjectName(QStringLiteral("fmMain"));
    setWindowTitle(Res::AppTitle);
    setWindowIcon(AppProgramIcon());
    QFont f(QStringLiteral("Arial"));
    f.setPixelSize(11);
    setFont(f);

    m_player = new TPlayer(this);
    TimerMidiIn = new QTimer(this);
    TimerMidiIn->setInterval(700);
    connect(TimerMidiIn, &QTimer::timeout, this, [this] { guarded(&TfmMain::TimerMidiInTimer); });

    buildActions();
    buildLayout();
    m_cards = new TCardSet(lstCards, this);
    // the sounds' loudness, measured away from the window, kept in the
    // user's cache folder
    m_cards->SetLoudness(new LoudnessWorker(LoudnessCache::DefaultFile(), this));
    // measures come one file at a time (a whole set at once from the cache):
    // the wall's marks are worked out again once they pause
    m_loudMarks = new QTimer(this);
    m_loudMarks->setSingleShot(true);
    m_loudMarks->setInterval(100);
    connect(m_loudMarks, &QTimer::timeout, this,
            [this] { Cards_MarkShadowed(CardRules::MidiTable(m_cards->CardTriggers())); });
    connect(m_cards, &TCardSet::CardsLoudnessKnown, this, [this] {
        if (!m_loudMarks->isActive())
            m_loudMarks->start();
    });
    connectOwners();
    m_remote = new TRemote(this);   // before the start-up: it hears the first states
    // the link with a main or backup machine: said across the wall; what a
    // muted backup plays is not logged
    connect(m_remote, &TRemote::PeerChanged, this, [this] {
        ActBackupHandBack->setEnabled(m_remote->CanHandBack());
        App_ShowAlert();
    });
    connect(m_remote, &TRemote::AudibleChanged, this, [this](bool audible) {
        if (m_airLog)
            m_airLog->SetMuted(!audible);
    });
    // The whole tool bar always shows: the countdown at its end is the
    // operator's main display and must never go behind an overflow button.
    setMinimumWidth(fullWidth(ToolBar1));
    resize(766, 385 + menuBar()->sizeHint().height());
    FormCreate();
}

TfmMain::~TfmMain()
{
    if (fmMain == this)
        fmMain = nullptr;
    m_player->EngineEventSeen = nullptr;   // the log goes before the player
}

void TfmMain::buildActions()
{
    ActCardsLoad = makeAction(this, QStringLiteral("&Ouvrir..."), QStringLiteral("Charger cartouche..."), 1);
    ActCardsSave = makeAction(this, QStringLiteral("&Sauver"), QStringLiteral("Sauver cartouche"), 2);
    ActCardsSaveAs = makeAction(this, QStringLiteral("Sauver so&us..."), QStringLiteral("Sauver cartouche sous..."), 2);
    ActCardAdd = makeAction(this, QStringLiteral("&Créer"), QStringLiteral("Créer nouvelle cartouche"), 22);
    ActCardEdit = makeAction(this, QStringLiteral("&Modifier"), QStringLiteral("Modifier cartouche"), 24);
    ActCardDelete = makeAction(this, QStringLiteral("&Supprimer"), QStringLiteral("Supprimer cartouche"), 23);
    ActCardAddFromFiles = makeAction(this, QStringLiteral("Créer depuis des &fichiers..."),
                                     QStringLiteral("Créer une cartouche par fichier son choisi"), 22);
    ActCardPlay = makeAction(this, QStringLiteral("&Jouer"), QStringLiteral("Jouer cartouche sélectionnée"), 25);
    ActCardStop = makeAction(this, QStringLiteral("&Arrêter"), QString(), 15);
    ActCardFadeOut = makeAction(this, QStringLiteral("Arrêter en &fondu"), QString(), 15);
    ActAppLevels = makeAction(this, QStringLiteral("Sortie et &niveaux..."), QStringLiteral("Sortie et niveaux..."), 10);
    ActAppOptions = makeAction(this, QStringLiteral("O&ptions"), QStringLiteral("Options"), 10);
    ActAppRemote = makeAction(this, QStringLiteral("Commande à &distance..."),
                              QStringLiteral("Commande à distance (OSC)"), -1);
    // every entry of the menu has an access key: ALT+F, L
    ActAirLogFolder = makeAction(this, QStringLiteral("Ouvrir &le dossier du journal"),
                                 QStringLiteral("Ouvrir le dossier du journal"), -1);
    // a backup machine on air, its main back: the operator gives the air back
    ActBackupHandBack = makeAction(this, QStringLiteral("&Rendre l'antenne au principal"),
                                   QStringLiteral("Rendre l'antenne au principal"), -1);
    ActBackupHandBack->setEnabled(false);
    ActAppClose = makeAction(this, QStringLiteral("&Quitter"), QStringLiteral("Quitter"), 13);
    ActAppReadme = makeAction(this, QStringLiteral("&Lisez-moi"), QStringLiteral("Lisez-moi"), -1);
    ActAppAbout = makeAction(this, QStringLiteral("&A propos..."), QStringLiteral("A propos..."), -1);
    ActAppHelpIndex = makeAction(this, QStringLiteral("&Index de l'aide"), QStringLiteral("Index de l'aide"), 12);
    ActAppHelpIndex->setEnabled(false);   // no help file: never enabled

    // Standard keys. F1-F12, with or without CTRL, belong to the cards and
    // are never given to a command; Space stops the sound on the wall.
    ActCardsLoad->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    ActCardsSave->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    ActCardsSaveAs->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    ActCardAdd->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    ActAppClose->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    ActCardDelete->setShortcut(QKeySequence(Qt::Key_Delete));
    ActCardPlay->setShortcuts({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
    ActCardFadeOut->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_Space));

    connect(ActCardsLoad, &QAction::triggered, this, [this] { guarded(&TfmMain::ActCardsLoadExecute); });
    connect(ActCardsSave, &QAction::triggered, this, [this] { guarded(&TfmMain::ActCardsSaveExecute); });
    connect(ActCardsSaveAs, &QAction::triggered, this, [this] { guarded(&TfmMain::ActCardsSaveAsExecute); });
    connect(ActCardAdd, &QAction::triggered, this, [this] { guarded(&TfmMain::ActCardAddExecute); });
    connect(ActCardEdit, &QAction::triggered, this, [this] { guarded(&TfmMain::ActCardEditExecute); });
    connect(ActCardDelete, &QAction::triggered, this, [this] { guarded(&TfmMain::ActCardDeleteExecute); });
    connect(ActCardAddFromFiles, &QAction::triggered, this,
            [this] { guarded(&TfmMain::ActCardAddFromFilesExecute); });
    connect(ActCardPlay, &QAction::triggered, this, [this] { guarded(&TfmMain::ActCardPlayExecute); });
    connect(ActCardStop, &QAction::triggered, this, [this] { guarded(&TfmMain::ActCardStopExecute); });
    connect(ActCardFadeOut, &QAction::triggered, this, [this] { guarded(&TfmMain::ActCardFadeOutExecute); });
    connect(ActAppLevels, &QAction::triggered, this, [this] { guarded(&TfmMain::ActAppLevelsExecute); });
    connect(ActAppOptions, &QAction::triggered, this, [this] { guarded(&TfmMain::ActAppOptionsExecute); });
    connect(ActAppRemote, &QAction::triggered, this, [this] { guarded(&TfmMain::ActAppRemoteExecute); });
    connect(ActAirLogFolder, &QAction::triggered, this, [this] { guarded(&TfmMain::ActAirLogFolderExecute); });
    connect(ActBackupHandBack, &QAction::triggered, this, [this] { guarded(&TfmMain::ActBackupHandBackExecute); });
    connect(ActAppClose, &QAction::triggered, this, [this] { guarded(&TfmMain::ActAppCloseExecute); });
    connect(ActAppReadme, &QAction::triggered, this, [this] { guarded(&TfmMain::ActAppReadmeExecute); });
    connect(ActAppAbout, &QAction::triggered, this, [this] { guarded(&TfmMain::ActAppAboutExecute); });

    puMnuCardAdd = makeEntry(this, ActCardAdd, QStringLiteral("Créer nouvelle cartouche"));
    // the pop-up's captions change with the current card: no access keys
    puMnuCardEdit = makeEntry(this, ActCardEdit, ActCardEdit->iconText());
    puMnuCardDelete = makeEntry(this, ActCardDelete, ActCardDelete->iconText());
    puMnuCardPlay = makeEntry(this, ActCardPlay, ActCardPlay->iconText());
    puMnuCardStop = makeEntry(this, ActCardStop, ActCardStop->iconText());
    puMnuCardCue = new QAction(QStringLiteral("Pré-écouter"), this);
    puMnuCardCue->setObjectName(QStringLiteral("puMnuCardCue"));
    connect(puMnuCardCue, &QAction::triggered, this, [this] { guarded(&TfmMain::ActCardCueExecute); });
}

void TfmMain::buildLayout()
{
    // Menu bar
    mnuFile = menuBar()->addMenu(QStringLiteral("&Fichier"));
    mnuFile->addAction(ActCardsLoad);
    mnuFile->addAction(ActCardsSave);
    mnuFile->addAction(ActCardsSaveAs);
    mnuFile->addSeparator();
    mnuFile->addAction(ActCardPlay);
    mnuFile->addAction(ActCardStop);
    mnuFile->addAction(ActCardFadeOut);
    mnuFile->addSeparator();
    mnuFile->addAction(ActAppLevels);
    mnuFile->addAction(ActAppOptions);
    mnuFile->addAction(ActAppRemote);
    mnuFile->addAction(ActBackupHandBack);
    mnuFile->addAction(ActAirLogFolder);
    mnuFile->addSeparator();
    mnuFile->addAction(ActAppClose);
    mnuEdit = menuBar()->addMenu(QStringLiteral("&Edition"));
    mnuEdit->addAction(ActCardAdd);
    mnuEdit->addAction(ActCardEdit);
    mnuEdit->addAction(ActCardDelete);
    mnuEdit->addAction(ActCardAddFromFiles);
    mnuHelp = menuBar()->addMenu(QStringLiteral("&Aide"));
    mnuHelp->addAction(ActAppHelpIndex);
    mnuHelp->addSeparator();
    mnuHelp->addAction(ActAppReadme);
    mnuHelp->addSeparator();
    mnuHelp->addAction(ActAppAbout);
    for (QMenu* m : {mnuFile, mnuEdit, mnuHelp})
        m->setToolTipsVisible(true);

    // Tool bar
    ToolBar1 = new QToolBar(QStringLiteral("ToolBar1"), this);
    ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
    ToolBar1->setMovable(false);
    ToolBar1->setFloatable(false);
    ToolBar1->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    ToolBar1->setIconSize(QSize(20, 20));
    ToolBar1->setFixedHeight(37);
    ToolBar1->setContentsMargins(0, 0, 0, 0);
    ToolBar1->layout()->setContentsMargins(0, 0, 0, 0);
    ToolBar1->layout()->setSpacing(0);
    ToolBar1->setContextMenuPolicy(Qt::PreventContextMenu);
    auto* noFallbackHint = new NoFallbackHint(ToolBar1);
    auto addButton = [this, noFallbackHint](QAction* a) {
        ToolBar1->addAction(a);
        if (auto* b = qobject_cast<QToolButton*>(ToolBar1->widgetForAction(a))) {
            b->setFixedSize(56, 37);
            b->setToolTipDuration(10000);
            b->installEventFilter(noFallbackHint);
        }
    };
    addButton(ActCardsLoad);
    addButton(ActCardsSave);
    ToolBar1->addSeparator();
    addButton(ActCardAdd);
    addButton(ActCardEdit);
    addButton(ActCardDelete);
    ToolBar1->addSeparator();
    addButton(ActCardPlay);
    addButton(ActCardStop);
    ToolBar1->addSeparator();
    addButton(ActAppClose);
    ToolBar1->addSeparator();
    ToolBar1->addSeparator();
    lblPlayerPos = new QLabel(Res::PlayerStart);
    lblPlayerPos->setObjectName(QStringLiteral("lblPlayerPos"));
    lblPlayerPos->setFixedSize(159, 37);
    lblPlayerPos->setAlignment(Qt::AlignCenter);
    QFont pf(QStringLiteral("Courier New"));
    pf.setPixelSize(19);
    lblPlayerPos->setFont(pf);
    lblPlayerPos->setAutoFillBackground(true);
    lblPlayerPos->setStyleSheet(kCountdownLook);
    lblPlayerPos->setToolTipDuration(10000);
    SetReadoutName(lblPlayerPos, QStringLiteral("Temps restant"));
    ToolBar1->addWidget(lblPlayerPos);
    addToolBar(Qt::TopToolBarArea, ToolBar1);

    // Card wall and status panel
    auto* central = new QWidget(this);
    auto* v = new QVBoxLayout(central);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    lstCards = new CardListView(central);
    lstCards->setObjectName(QStringLiteral("lstCards"));
    lstCards->setAccessibleName(QStringLiteral("Mur de cartouches"));
    QVector<CardTemplateItem> items;
    for (int k = 0; k < CardSlotCount; ++k) {
        const CardSlotInfo& info = CardSlotTable(k);
        CardTemplateItem it;
        it.caption = CardSlotCaption(k);
        it.shown = info.shown;
        it.showLabel = info.showLabel;
        it.isPicture = info.isPicture;
        it.imageSize = ImageFit::StretchKeepRatio;
        items << it;
    }
    lstCards->SetCardTemplate(items);
    v->addWidget(lstCards, 1);

    puCards = new QMenu(this);
    puCards->setObjectName(QStringLiteral("puCards"));
    puCards->addAction(puMnuCardAdd);
    puCards->addAction(puMnuCardEdit);
    puCards->addAction(puMnuCardDelete);
    puCards->addSeparator();
    puCards->addAction(puMnuCardPlay);
    puCards->addAction(puMnuCardStop);
    lstCards->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(lstCards, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        puCards_Update();
        puCards->popup(lstCards->mapToGlobal(pos));
    });

    connect(lstCards, &CardListView::OnCardAppearance, this,
            [this](CardViewCard* c, CardState st, CardAppearance* a) { lstCardsCardAppearance(c, st, a); });
    connect(lstCards, &CardListView::OnCardClick, this,
            [this](CardViewCard* c) { guarded(&TfmMain::lstCardsCardClick, c); });
    connect(lstCards, &CardListView::OnCardCaptionClick, this,
            [this](CardViewCard* c) { guarded(&TfmMain::lstCardsCardClick, c); });
    connect(lstCards, &CardListView::OnCardDblClick, this,
            [this](CardViewCard* c) { guarded(&TfmMain::lstCardsCardDblClick, c); });
    connect(lstCards, &CardListView::OnCardCaptionDblClick, this,
            [this](CardViewCard* c) { guarded(&TfmMain::lstCardsCardDblClick, c); });
    connect(lstCards, &CardListView::OnCardRightClick, this,
            [this](CardViewCard* c) { guarded(&TfmMain::lstCardsCardRightClick, c); });
    connect(lstCards, &CardListView::OnCardItemRightClick, this,
            [this](int card, int item) { guarded(&TfmMain::lstCardsCardItemRightClick, card, item); });
    connect(lstCards, &CardListView::OnCardRearranged, this, [this] { guarded(&TfmMain::lstCardsCardRearranged); });
    connect(lstCards, &CardListView::OnFilesDropped, this,
            [this](const QStringList& files) { guarded(&TfmMain::Cards_AddFromFiles, files); });
    connect(lstCards, &CardListView::OnCardKeySelect, this,
            [this](CardViewCard* c) { guarded(&TfmMain::lstCardsCardKeySelect, c); });
    connect(lstCards, &CardListView::OnCardActivate, this,
            [this](CardViewCard* c) { guarded(&TfmMain::lstCardsCardActivate, c); });
    connect(lstCards, &CardListView::OnKeyDown, this, [this](quint16& key, int shift, bool repeat) {
        guarded(&TfmMain::lstCardsKeyDown, key, shift, repeat);
    });

    Panel1 = new QFrame(central);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFixedHeight(28);
    Panel1->setFrameShape(QFrame::Panel);
    Panel1->setFrameShadow(QFrame::Sunken);
    Panel1->setAutoFillBackground(true);
    QPalette pal = Panel1->palette();
    pal.setColor(QPalette::Window, QColor(0, 0, 128));
    pal.setColor(QPalette::WindowText, QColor(192, 192, 192));
    Panel1->setPalette(pal);
    auto* h = new QHBoxLayout(Panel1);
    h->setContentsMargins(8, 2, 8, 2);
    h->setSpacing(6);
    shMidiInState = new LampShape(Panel1);
    shMidiInState->setObjectName(QStringLiteral("shMidiInState"));
    shMidiInState->setToolTipDuration(10000);
    shMidiInNote = new LampShape(Panel1);
    shMidiInNote->setObjectName(QStringLiteral("shMidiInNote"));
    lblMidiInNote = new QLabel(Res::MidiStatusCaption, Panel1);
    lblMidiInNote->setObjectName(QStringLiteral("lblMidiInNote"));
    lblMidiInNote->setMinimumWidth(220);
    shComState = new LampShape(Panel1);
    shComState->setObjectName(QStringLiteral("shComState"));
    shComData = new LampShape(Panel1);
    shComData->setObjectName(QStringLiteral("shComData"));
    lblComStatus = new QLabel(Res::ComStatusCaption, Panel1);
    h->addWidget(shMidiInState);
    h->addWidget(shMidiInNote);
    h->addWidget(lblMidiInNote);
    h->addSpacing(24);
    h->addWidget(shComState);
    h->addWidget(shComData);
    h->addWidget(lblComStatus);
    h->addStretch(1);
    v->addWidget(Panel1);
    setCentralWidget(central);

    sbMain = new QStatusBar(this);
    sbMain->setObjectName(QStringLiteral("sbMain"));
    sbMain->setFixedHeight(19);
    sbMain->setSizeGripEnabled(true);
    for (int i = 0; i < 3; ++i)
        sbMain->addWidget(statusPanel());
    setStatusBar(sbMain);
}

TfmMainControls TfmMain::Controls() const
{
    return *this;   // the controls, as declared once in TfmMainControls
}

// What the owners tell the window.
void TfmMain::connectOwners()
{
    connect(m_player, &TPlayer::PlayingChanged, this, [this](bool playing) {
        ActCardPlay->setEnabled(!playing);
        ActCardStop->setEnabled(playing);
        ActCardFadeOut->setEnabled(playing);
        lstCards->SetPlayingIndex(-1);
    });
    connect(m_player, &TPlayer::PositionShown, lblPlayerPos, &QLabel::setText);
    connect(m_player, &TPlayer::PlayStarted, this, &TfmMain::Card_Started);
    connect(m_player, &TPlayer::PlayStarted, this, [this] {
        if (!m_alertCut.isEmpty()) {
            m_alertCut.clear();   // said until the next sound starts
            App_ShowAlert();
        }
    });
    connect(m_player, &TPlayer::PlayCut, this, [this](quint64 card, const QString& file) {
        const CardViewCard* c = Card_ById(card);
        m_alertCut = Res::AlertPlayCut.arg(c ? c->Caption() : QFileInfo(file).fileName());
        App_ShowAlert();
    });
    // a sound that did not answer in time carries the missing-file band
    // until its folder is looked at again
    connect(m_player, &TPlayer::FileUnreachable, this, [this](const QString& file) {
        for (int i = 0; i < lstCards->Count(); ++i)
            if (CardViewCard* c = lstCards->Item(i); m_cards->Card_SoundFileKnown(c) == file)
                c->SetFileMissing(true);
        lstCards->viewport()->update();
    });
    connect(m_player, &TPlayer::ProgressShown, lstCards, &CardListView::SetPlayingProgress);
    connect(m_player, &TPlayer::OutputShown, this, [this](const QString& hint, bool silent) {
        lblPlayerPos->setToolTip(hint);
        lblPlayerPos->setStyleSheet(silent ? kCountdownSilentLook : kCountdownLook);
        m_alertSilent = silent ? Res::AlertNoOutput : QString();
        App_ShowAlert();
        Cards_PublishSounds();   // the heads follow the output's rate
    });
    connect(m_player, &TPlayer::HandlerFailed, this,
            [this](const std::exception_ptr& e) { AppException(this, e); });
    connect(m_cards, &TCardSet::CurrentCardGone, this, [this] { Card_SetCurrent(nullptr); });
    // a card's name not found yet is looked for by the voice that plays it
    SoundStarter::instance().SetLocator(
        [](const QString& stored, const QString& folder) { return LocateCardFile(stored, folder).file; });
    SoundStarter::instance().Enable();
    connect(m_cards, &TCardSet::SoundsChanged, this, &TfmMain::Cards_PublishSounds);
    connect(m_cards, &TCardSet::SoundFilesChanged, this, &TfmMain::Cards_PublishSoundFiles);
    connect(m_cards, &TCardSet::Changed, this, [this] {
        App_UpdateTitle();
        App_UpdateActions();
    });
    connect(&MidiInPort(), &TMidiInPort::StateChanging, this, [this] {
        shMidiInState->SetBrushColor(QColor(128, 128, 128));
        shMidiInNote->SetBrushColor(QColor(128, 128, 128));
    });
    connect(&MidiInPort(), &TMidiInPort::StateShown, this, [this](bool open, const QString& hint) {
        shMidiInState->setToolTip(hint);
        shMidiInState->SetBrushColor(open ? QColor(0, 255, 0) : QColor(255, 0, 0));
    });
    connect(&MidiInPort(), &TMidiInPort::MidiInReceived, this,
            [this](MidiInput* sender) { guarded(&TfmMain::MidiInMidiInput, sender); });
}

void TfmMain::FormCreate()
{
    // An error ends the start-up sequence where it happens; the window
    // opens all the same.
    try {
        App_InitPaths();
        App_InstallDemoSet();
        AirLog_Start();
        uUserPrefs::ShowMessage = [this](const QString& text) { ShowMessage(this, text); };
        uUserPrefs::WriteTest(sUserPrefsFile);
        uUserPrefs::LoadFromFile(sUserPrefsFile);
        App_InitUI();
        m_remote->Apply();   // off unless the preferences turn it on
        ComMidiIn_Init();
        ComMidiIn_Open();
        Card_SetCurrent(nullptr);
        Cards.Modified = false;
        m_cards->OpenDialogInitialDir = sUserDataDir;
        m_cards->SaveDialogInitialDir = sUserDataDir;
        m_cards->Cards_LoadFromFile(sCardsFileDefault);
        QRect frame;
        if (uUserPrefs::PositionLoadFromFile(sUserPrefsFile, &frame)) {
            QScreen* screen = QGuiApplication::screenAt(frame.center());
            if (!screen)
                screen = QGuiApplication::primaryScreen();
            if (screen)
                frame = FitFrameToScreen(frame, screen->availableGeometry(), minimumSize());
            m_storedFrame = frame;
            m_frameSettled = false;
            applyStoredFrame();
        }
        App_UpdateActions();
    } catch (...) {
        AppException(this, std::current_exception());
    }
}

void TfmMain::App_InitUI()
{
    if (!dynamic_cast<HintStyle*>(QApplication::style()))
        QApplication::setStyle(new HintStyle(QApplication::style()->name()));
    m_player->MediaPlayer1->SetTimeFormat(tfMilliseconds);
    ActCardStop->setEnabled(false);
    ActCardFadeOut->setEnabled(false);
    Levels_Apply();
}

void TfmMain::AirLog_Start()
{
    // the log lives beside the card set loaded at start
    const QString folder = QFileInfo(sCardsFileDefault).absolutePath() + QStringLiteral("/journal");
    m_player->EngineEventSeen = nullptr;
    m_airLog.reset();
    delete m_airLogWriter;
    m_airLogWriter = new AirLogWriter(folder, this);
    // said once across the bottom of the wall, never in a box: the sound
    // plays on whatever becomes of the log
    connect(m_airLogWriter, &AirLogWriter::Failed, this, [this](const QString& text) {
        m_alertAirLog = text;
        App_ShowAlert();
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    });
    connect(m_airLogWriter, &AirLogWriter::Recovered, this, [this] {
        m_alertAirLog.clear();
        App_ShowAlert();
    });
    m_airLog = std::make_unique<AirLog>(m_airLogWriter, [this](std::uint64_t card) {
        const CardViewCard* c = Card_ById(card);
        return c ? c->Caption() : QString();
    });
    m_airLog->SetMuted(AudioOutput::instance().Muted());
    m_player->EngineEventSeen = [log = m_airLog.get()](const PlayEvent& e) { log->Seen(e); };
}

void TfmMain::ActBackupHandBackExecute()
{
    m_remote->HandBack();
}

void TfmMain::ActAirLogFolderExecute()
{
    if (!m_airLogWriter)
        return;
    const QString folder = m_airLogWriter->Folder();
    // the desktop could not open it: said across the wall until the next
    // sound starts, as a cut sound is
    ShellOpenWatched(folder, this, [this, folder] {
        m_alertCut = Res::AirLogFolderFailed.arg(folder);
        App_ShowAlert();
    });
}

void TfmMain::App_OpenOutput()
{
    m_player->Audio_OpenOutput();
}

void TfmMain::showEvent(QShowEvent* e)
{
    QMainWindow::showEvent(e);
    if (!m_shown) {
        m_shown = true;
        if (!m_frameSettled)
            watchFrameMargins();
        lstCards->setFocus();   // FormShow
        // The output is opened once the window shows, so that what it is
        // shows before the first sound.
        QTimer::singleShot(0, this, [this] { guarded(&TfmMain::App_OpenOutput); });
    }
}

void TfmMain::resizeEvent(QResizeEvent* e)
{
    QMainWindow::resizeEvent(e);
    App_UpdateTitle();          // FormResize
}

QRect TfmMain::FitFrameToScreen(const QRect& frame, const QRect& available, const QSize& minimum)
{
    if (!available.isValid())
        return frame;
    const int w = std::clamp(frame.width(), std::min(minimum.width(), available.width()), available.width());
    const int h = std::clamp(frame.height(), std::min(minimum.height(), available.height()), available.height());
    // The title bar is never above the screen. A frame that keeps at least
    // 100 x 50 px on the screen stays where it was put; one that does not
    // (off every screen, or stored values that make no sense) comes back
    // whole onto the screen.
    int left = frame.left();
    int top = std::max(frame.top(), available.top());
    const QRect visible = QRect(left, top, w, h).intersected(available);
    if (visible.width() < std::min(w, 100) || visible.height() < std::min(h, 50)) {
        left = std::clamp(left, available.left(), available.right() + 1 - w);
        top = std::clamp(top, available.top(), available.bottom() + 1 - h);
    }
    return QRect(left, top, w, h);
}

// The stored size is the outer frame, title bar and borders included; the
// window manager reports the frame's margins only some time after the
// window shows, so the frame is applied again once they are known.
void TfmMain::applyStoredFrame()
{
    const QMargins m = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    m_appliedMargins = m;
    const QSize inner(std::max(1, m_storedFrame.width() - m.left() - m.right()),
                      std::max(1, m_storedFrame.height() - m.top() - m.bottom()));
    resize(inner);
    m_requestedSize = inner.expandedTo(minimumSize()).boundedTo(maximumSize());
    // With the margins known, the inside is placed under the frame's top
    // left corner ourselves: some window managers take a frame position
    // asked before they framed the window as the inside's.
    if (windowHandle() && !m.isNull())
        windowHandle()->setPosition(m_storedFrame.topLeft() + QPoint(m.left(), m.top()));
    else if (windowHandle())
        windowHandle()->setFramePosition(m_storedFrame.topLeft());
    else
        move(m_storedFrame.topLeft());
}

// Watches the frame's margins for a short while after the first show: when
// the window manager reports them, the stored frame is applied again with
// them. Without a window manager they stay empty and nothing changes.
void TfmMain::watchFrameMargins()
{
    if (!m_frameWatch) {
        m_frameWatch = new QTimer(this);
        m_frameWatch->setInterval(20);
        connect(m_frameWatch, &QTimer::timeout, this, [this] {
            const QMargins m = windowHandle() ? windowHandle()->frameMargins() : QMargins();
            const bool exposed = windowHandle() && windowHandle()->isExposed();
            // counted from the first time the window is on screen
            if (!exposed)
                m_frameClock.invalidate();
            else if (!m_frameClock.isValid())
                m_frameClock.start();
            const bool late = m_frameClock.isValid() && m_frameClock.elapsed() > 3000;
            // settled: margins known and the window in its place at its
            // size, or no window manager that reports any after a while
            if (m != m_appliedMargins)
                applyStoredFrame();
            const bool placed = size() == m_requestedSize && frameGeometry().topLeft() == m_storedFrame.topLeft();
            if (exposed && !m.isNull() && !placed && (++m_frameRetry % 10) == 0)
                applyStoredFrame();   // the window manager placed it elsewhere: ask again
            if ((exposed && !m.isNull() && placed) || late) {
                m_frameWatch->stop();
                m_frameSettled = true;
                m_storedFrame = frameGeometry();
            }
        });
    }
    m_frameWatch->start();
}

// The frame written at close: the window's real outer frame, unless the
// window has not yet taken the stored one (a close right after the start),
// in which case the stored frame is kept as it was.
QRect TfmMain::frameToSave() const
{
    if (!m_frameSettled && m_storedFrame.isValid())
        return m_storedFrame;
    const QRect f = frameGeometry();
    if (f.width() < minimumWidth() || f.height() < minimumHeight() || f.width() < 2 || f.height() < 2)
        return m_storedFrame.isValid() ? m_storedFrame : f;
    return f;
}

bool TfmMain::FormCloseQuery()
{
    m_cards->Cards_AskForSave();
    try {
        uUserPrefs::PositionSaveToFile(sUserPrefsFile, frameToSave());
    } catch (...) {
        // the window position is not worth keeping the window open for
    }
    return true;
}

void TfmMain::FormClose()
{
    bAppClosing = true;
    SoundStarter::instance().Disable();   // no note fires a card any more
    m_remote->Server().Stop();            // nor a remote command
    if (m_airLog)
        m_airLog->CloseAll();   // what is on air stops with the program
    uUserPrefs::SaveToFile(sUserPrefsFile);
}

void TfmMain::closeEvent(QCloseEvent* e)
{
    try {
        FormCloseQuery();
    } catch (...) {
        // "Annuler", or a save that failed: the window stays open
        e->ignore();
        AppException(this, std::current_exception());
        return;
    }
    try {
        FormClose();
    } catch (...) {
        AppException(this, std::current_exception());
    }
    e->accept();
}

// ---- Current card, commands, title ----

void TfmMain::Card_DeselectAll()
{
    lstCards->DeSelectAll();
    Card_SetCurrent(nullptr);
}

void TfmMain::App_ShowAlert()
{
    QStringList said;
    for (const QString& s : {m_remote ? m_remote->PeerText() : QString(), m_alertCut, m_alertSilent, m_alertAirLog})
        if (!s.isEmpty())
            said << s;
    lstCards->SetAlert(said.join(QStringLiteral(" \u2014 ")));
}

void TfmMain::Card_SetCurrent(CardViewCard* Card)
{
    m_currentCard = Card;
    lstCards->SetCurrentCard(Card);
}

void TfmMain::Card_Select(CardViewCard* Card)
{
    if (!Card) {
        Card_DeselectAll();
        return;
    }
    // the wall moves its selection in one step (screen readers hear one change)
    Card_SetCurrent(Card);
    lstCards->SelectCard(Card->Index());
    const QString name = Card->Caption();
    ActCardEdit->setToolTip(Res::HintEditCard.arg(name));
    puMnuCardEdit->setText(Res::HintEditCard.arg(name));
    ActCardDelete->setToolTip(Res::HintDeleteCard.arg(name));
    puMnuCardDelete->setText(Res::HintDeleteCard.arg(name));
    ActCardPlay->setToolTip(Res::HintPlayCard.arg(name));
    puMnuCardPlay->setText(Res::HintPlayCard.arg(name));
    App_UpdateActions();
}

void TfmMain::App_UpdateActions()
{
    const bool hasCard = m_currentCard != nullptr;
    ActCardEdit->setEnabled(hasCard);
    ActCardDelete->setEnabled(hasCard);
    const bool playing = m_player && m_player->Playing();
    ActCardPlay->setEnabled(hasCard && !playing);
}

void TfmMain::puCards_Update()
{
    // With no pre-listen output the pop-up stays exactly as it always was;
    // the entry comes last, so that the entries an operator knows keep
    // their places.
    const bool cue = m_player && m_player->Audio_CueAvailable();
    const bool held = puCards->actions().contains(puMnuCardCue);
    if (cue && !held)
        puCards->addAction(puMnuCardCue);
    else if (!cue && held)
        puCards->removeAction(puMnuCardCue);
    puMnuCardCue->setEnabled(m_currentCard && !m_currentCard->AsString(ctiAudioFileName).isEmpty());
}

void TfmMain::App_UpdateTitle()
{
    const int n = lstCards ? lstCards->Count() : 0;
    QString count;
    if (n == 0)
        count = Res::NoCard;
    else if (n == 1)
        count = Res::OneCard;
    else
        count = QString::number(n) + Res::ManyCards;
    const QString name = Cards.FileName.isEmpty() ? QString() : QFileInfo(Cards.FileName).fileName();
    setWindowTitle(Res::TitleFormat.arg(name, count));
}

void TfmMain::App_OpenDoc(const QString& sFileName)
{
    try {
        if (!QFileInfo(sFileName).isFile())
            return;
        // a desktop without a viewer for it: the program shows it itself
        ShellOpenWatched(sFileName, this, [this, sFileName] { App_ShowDoc(sFileName); });
    } catch (...) {
        // the guide is not worth an error box
    }
}

void TfmMain::App_ShowDoc(const QString& sFileName)
{
    QFile f(sFileName);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    const QString text = QString::fromUtf8(f.readAll());
    if (!m_readme) {
        auto* dlg = new QDialog(this);
        dlg->setObjectName(QStringLiteral("frmReadme"));
        dlg->setAttribute(Qt::WA_DeleteOnClose);
        dlg->setWindowTitle(QStringLiteral("Lisez-moi"));
        auto* v = new QVBoxLayout(dlg);
        auto* view = new QPlainTextEdit(dlg);
        view->setObjectName(QStringLiteral("edReadme"));
        view->setReadOnly(true);
        view->setLineWrapMode(QPlainTextEdit::NoWrap);
        view->setAccessibleName(QStringLiteral("Lisez-moi"));
        QFont mono(QStringLiteral("Courier New"));
        mono.setStyleHint(QFont::Monospace);
        mono.setPixelSize(13);
        view->setFont(mono);
        v->addWidget(view, 1);
        auto* buttons = new QDialogButtonBox(dlg);
        QPushButton* close = buttons->addButton(QStringLiteral("Fermer"), QDialogButtonBox::RejectRole);
        close->setDefault(true);
        connect(buttons, &QDialogButtonBox::rejected, dlg, &QDialog::reject);
        v->addWidget(buttons);
        dlg->resize(640, 520);
        m_readme = dlg;
    }
    if (auto* view = m_readme->findChild<QPlainTextEdit*>(QStringLiteral("edReadme")))
        view->setPlainText(text);
    m_readme->show();
    m_readme->raise();
    m_readme->activateWindow();
}

void TfmMain::ActAppCloseExecute()
{
    close();
}

void TfmMain::ActAppReadmeExecute()
{
    App_OpenDoc(sReadmeFile);
}
