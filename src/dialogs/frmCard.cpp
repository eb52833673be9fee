/*
 * Edits one card through the working copy Cards.CardTmp: the controls are filled from default
 * values or from a stored card, and a replay then pushes each value into the copy. From then on
 * most edits are written there as they happen, while the trim, a typed sound name and half-typed
 * numbers are gathered on OK. Sound and picture names go through Located before anything is
 * opened. Length and loudness are asked for without blocking and answer later, so each answer is
 * checked against the file still shown. The trigger reactions also refresh the summary text and
 * the lines naming rival cards.
 */
#include "dialogs/frmCard.h"

#include "platform/audio/SoundStarter.h"
#include <QDoubleSpinBox>
#include <algorithm>
#include <cmath>

#include <QTimer>
#include <QFutureWatcher>
#include <QtConcurrent>

#include "dialogs/DialogControls.h"
#include "platform/ui/CardListView.h"
#include "player/uPlayer.h"
#include "app/uAppCore.h"
#include "app/uRes.h"
#include "cards/CardFileLocator.h"
#include "cards/uCards.h"
#include "inputs/uMidiNotes.h"
#include "platform/audio/Loudness.h"
#include "platform/audio/LoudnessWorker.h"
#include "platform/audio/PlayerVoice.h"
#include "prefs/sdMisc.h"
#include "prefs/uUserPrefs.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTabWidget>

#include <iterator>

namespace {

// True only while Card_NewParams / Card_GetParams fill the controls: the
// reactions that write into the card wait for the replay at the end.
bool bParamsLoading = false;

// The test button has no separate playing flag: btnTestPlayFileClick compares its caption with
// kStop to choose between starting and stopping. Any code that changes this caption changes that
// choice too.
const QString kStop = QStringLiteral("Stop");
const QString kTestPlay = QStringLiteral("Tester / écouter");
const QString kWaitingNote = QStringLiteral("Attente réception note...");
// Who fires by a trigger that another card has too: the first of the set.
QString rivalLine(const QString& input, const QString& last, int rival, int self, int count, bool rivalPlays,
                  const QString& rivalName)
{
    // A card not yet in the set has self -1 and counts as placed after the last one. With 5 cards
    // the place is 5, and no rival (0 to 4) is beyond it, so the card never gets the line for
    // winning. A card at 2 gets that line against a rival at 4, but not against one at 1.
    const int place = self < 0 ? count : self;
    if (rival > place)
        return Res::TriggerWins.arg(input, rivalName, last);
    // An earlier rival has its own trigger switched on or off, and that chooses between the two
    // lines. The three texts go in through one arg call, so a card name that happens to contain
    // "%3" is shown as it is and not filled in.
    return (rivalPlays ? Res::TriggerPlays : Res::TriggerStops).arg(input, rivalName, last);
}
const QString kLength = QStringLiteral("Durée : %1");
const QString kLengthReading = QStringLiteral("Durée : ...");
const QString kLoudnessMeasuring = QStringLiteral("Mesure en cours...");
const QString kLoudnessFailed = QStringLiteral("Mesure impossible");

// The existing regular file (links followed) that a sound or picture name
// stands for, as the main window finds it: the name itself, or for a set
// from another machine, where the set's own folder has it; empty text names
// none. A pipe or a device is no file: opening one could block the window
// for good.
QString Located(const QString& s)
{
    // The folder is worked out from Cards.FileName at each call, so the same name can lead to
    // another file once a different set is open.
    return ResolveCardFile(s, CardSetFolder(Cards.FileName));
}


// The label takes the size of its text at this moment. One whose text changes later needs a
// minimum width or another adjustSize, or the longer text is cut off.
QLabel* makeLabel(QWidget* parent, const QString& text, int x, int y, bool bold = false)
{
    auto* l = new QLabel(text, parent);
    // Captions such as "<aucun>" and texts built from card data must show as written, never be
    // taken for markup.
    l->setTextFormat(Qt::PlainText);
    if (bold) {
        QFont f = l->font();
        f.setBold(true);
        l->setFont(f);
    }
    l->move(x, y);
    l->adjustSize();
    return l;
}

// The caption of a field, just above it; it names the field for screen
// readers.
QLabel* labelAbove(QWidget* parent, QWidget* field, const QString& text)
{
    // The position is read from the field, so setGeometry has to come before this call. A field at
    // y 48 gets its caption at y 32.
    QLabel* l = makeLabel(parent, text, field->x(), field->y() - 16);
    l->setBuddy(field);
    // A file field is also told its caption, which the buddy link alone would not pass on to it.
    if (auto* f = qobject_cast<FileNameEdit*>(field))
        f->SetCaption(text);
    return l;
}

// "Fichier non localisé": light yellow on red.
QLabel* makeNotFoundLabel(QWidget* parent, const QRect& r)
{
    auto* l = new QLabel(Res::FileNotFound, parent);
    l->setTextFormat(Qt::PlainText);
    l->setGeometry(r);
    l->setAlignment(Qt::AlignCenter);
    QFont f = l->font();
    f.setPixelSize(10);   // the band is 13 pixels high
    l->setFont(f);
    // A label does not paint its own background by default; without this line the red set below
    // would not show.
    l->setAutoFillBackground(true);
    QPalette pal = l->palette();
    pal.setColor(QPalette::Window, QColor(255, 0, 0));
    pal.setColor(QPalette::WindowText, QColor(255, 255, 225));
    l->setPalette(pal);
    // Hidden until a look-up fails. The reactions to the name fields switch it with setVisible.
    l->hide();
    return l;
}

QCheckBox* makeCheck(QWidget* parent, const QString& text, int x, int y)
{
    auto* c = new QCheckBox(text, parent);
    c->move(x, y);
    c->adjustSize();
    return c;
}

// A trigger another card already has: dark red, under the trigger's controls.
QLabel* makeInUseLabel(QWidget* parent, const QRect& r)
{
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setGeometry(r);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, QColor(0xB0, 0, 0));
    l->setPalette(pal);
    l->hide();   // shown with its text only: an empty line is nothing to read
    return l;
}

} // namespace

// The player may be null: the dialog still edits the card, but the test button does nothing and no
// remaining time is shown. The connection needs lblCueTime, so it comes after buildControls.
TfmCard::TfmCard(QWidget* parent, TPlayer* player) : QDialog(parent), m_player(player)
{
    QFont f(QStringLiteral("MS Sans Serif"), 8);
    f.setStyleHint(QFont::SansSerif);
    SetupFixedDialog(this, QStringLiteral("fmCard"), QStringLiteral("Paramètres cartouche"), f, QSize(490, 506));
    buildControls();
    if (m_player)
        connect(m_player, &TPlayer::CuePositionShown, lblCueTime, &QLabel::setText);
}

// Only a test sent to the pre-listen output is stopped here. One that went to the main output is
// left to the player.
TfmCard::~TfmCard()
{
    // nothing else shows nor stops the editor's pre-listen once it is gone
    if (m_testOnCue && m_player)
        m_player->Audio_CueStop();
}

// The reactions are connected at the very end on purpose. Setting up the controls already changes
// values, for example the channel box moves from 0 to 1 when its range is set, and bParamsLoading
// is false at this point, so an earlier connection would write those values into Cards.CardTmp.
void TfmCard::buildControls()
{
    Label3 = makeLabel(this, QStringLiteral("Paramètres principaux"), 16, 8, true);
    Label3->setObjectName(QStringLiteral("Label3"));

    edName = new QLineEdit(this);
    edName->setObjectName(QStringLiteral("edName"));
    edName->setGeometry(16, 48, 274, 21);
    labelAbove(this, edName, QStringLiteral("Nom de la cartouche"));

    Label4 = makeLabel(this, QStringLiteral("Couleur"), 296, 34);
    Label4->setObjectName(QStringLiteral("Label4"));
    cbColor = new ColorButton(this);
    cbColor->setObjectName(QStringLiteral("cbColor"));
    cbColor->setGeometry(296, 48, 41, 21);
    // Label4 is placed by makeLabel and not by labelAbove, so its link to the field is made by
    // hand.
    Label4->setBuddy(cbColor);

    Label1 = makeLabel(this, QStringLiteral("Image associée :"), 352, 32);
    Label1->setObjectName(QStringLiteral("Label1"));
    // The frame is created before the picture label because later siblings are stacked on top; the
    // other way round it would lie over the picture.
    Bevel1 = new QFrame(this);
    Bevel1->setObjectName(QStringLiteral("Bevel1"));
    Bevel1->setFrameShape(QFrame::Box);
    Bevel1->setFrameShadow(QFrame::Sunken);
    Bevel1->setGeometry(352, 48, 121, 101);
    imgLogo = new QLabel(this);
    imgLogo->setObjectName(QStringLiteral("imgLogo"));
    imgLogo->setGeometry(368, 64, 89, 73);
    imgLogo->setAlignment(Qt::AlignCenter);
    imgLogo->setAccessibleName(Label1->text());

    edRem1 = new QLineEdit(this);
    edRem1->setObjectName(QStringLiteral("edRem1"));
    edRem1->setGeometry(16, 88, 321, 21);
    labelAbove(this, edRem1, QStringLiteral("Commentaire 1"));
    edRem2 = new QLineEdit(this);
    edRem2->setObjectName(QStringLiteral("edRem2"));
    edRem2->setGeometry(16, 128, 321, 21);
    labelAbove(this, edRem2, QStringLiteral("Commentaire 2"));

    edAudioFileName = new FileNameEdit(this);
    edAudioFileName->setObjectName(QStringLiteral("edAudioFileName"));
    edAudioFileName->setGeometry(16, 176, 457, 21);
    edAudioFileName->setFilter(CardSoundFileFilter());
    labelAbove(this, edAudioFileName, QStringLiteral("Nom du fichier audio à jouer"));
    lblAudioFileNotFound = makeNotFoundLabel(this, QRect(192, 162, 105, 13));
    lblAudioFileNotFound->setObjectName(QStringLiteral("lblAudioFileNotFound"));
    lblAudioLength = new QLabel(this);
    lblAudioLength->setObjectName(QStringLiteral("lblAudioLength"));
    // The right edge, 305 + 168 = 473, meets that of the file field below, 16 + 457. The left edge
    // leaves room for the not-found band, which ends at 192 + 105 = 297.
    lblAudioLength->setGeometry(305, 160, 168, 15);
    lblAudioLength->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lblAudioLength->setAccessibleName(QStringLiteral("Durée du son"));
    // beside the buttons: the one free place on the form
    lblLoudness = new QLabel(this);
    lblLoudness->setObjectName(QStringLiteral("lblLoudness"));
    lblLoudness->setGeometry(16, 468, 290, 32);
    lblLoudness->setWordWrap(true);
    lblLoudness->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    lblLoudness->setAccessibleName(QStringLiteral("Niveau sonore"));

    edLogoFileName = new FileNameEdit(this);
    edLogoFileName->setObjectName(QStringLiteral("edLogoFileName"));
    edLogoFileName->setGeometry(16, 216, 457, 21);
    edLogoFileName->setFilter(QStringLiteral("Images (bmp, gif, jpeg) (*.bmp *.gif *.jpg *.jpeg)"));
    labelAbove(this, edLogoFileName, QStringLiteral("Nom du fichier image associée"));
    lblLogoFileNotFound = makeNotFoundLabel(this, QRect(192, 202, 105, 13));
    lblLogoFileNotFound->setObjectName(QStringLiteral("lblLogoFileNotFound"));

    Label2 = makeLabel(this, QStringLiteral("Modes de déclenchement"), 16, 253, true);
    Label2->setObjectName(QStringLiteral("Label2"));
    lblTrigEventType = makeLabel(this, QStringLiteral("<aucun>"), 192, 253);
    lblTrigEventType->setObjectName(QStringLiteral("lblTrigEventType"));
    // adjustSize is called again with each new summary, and this minimum keeps the label from
    // shrinking with a short one. 192 + 170 = 362 stays just clear of the test button at 368.
    lblTrigEventType->setMinimumWidth(170);
    Label2->setBuddy(lblTrigEventType);

    btnTestPlayFile = new QPushButton(kTestPlay, this);
    btnTestPlayFile->setObjectName(QStringLiteral("btnTestPlayFile"));
    btnTestPlayFile->setGeometry(368, 247, 105, 25);

    AdvPageControl1 = new QTabWidget(this);
    AdvPageControl1->setObjectName(QStringLiteral("AdvPageControl1"));
    AdvPageControl1->setGeometry(16, 280, 457, 169);
    lblCueTime = new QLabel(AdvPageControl1);
    lblCueTime->setObjectName(QStringLiteral("lblCueTime"));
    lblCueTime->setAccessibleName(QStringLiteral("Temps restant de la pré-écoute"));
    // As a corner widget the remaining time stays in view whichever tab is open.
    AdvPageControl1->setCornerWidget(lblCueTime, Qt::TopRightCorner);

    tsTrigClic = new QWidget;
    // The pages are created without a parent; addTab hands them to the tab widget, which then
    // deletes them.
    tsTrigClic->setObjectName(QStringLiteral("tsTrigClic"));
    cbTrigEventClick = makeCheck(tsTrigClic, QStringLiteral("Déclenchement manuel par clic"), 8, 8);
    cbTrigEventClick->setObjectName(QStringLiteral("cbTrigEventClick"));
    cbTrigEventDblClickNeeded = makeCheck(tsTrigClic, QStringLiteral("Double-clic requis"), 8, 31);
    cbTrigEventDblClickNeeded->setObjectName(QStringLiteral("cbTrigEventDblClickNeeded"));
    AdvPageControl1->addTab(tsTrigClic, QStringLiteral("Clic"));

    tsTrigMidi = new QWidget;
    tsTrigMidi->setObjectName(QStringLiteral("tsTrigMidi"));
    cbTrigEventMidiIn = makeCheck(tsTrigMidi, QStringLiteral("Déclenchement sur réception d'une note MIDI"), 8, 8);
    cbTrigEventMidiIn->setObjectName(QStringLiteral("cbTrigEventMidiIn"));
    seTrigEventMidiInChannel = new ClampSpinBox(tsTrigMidi);
    seTrigEventMidiInChannel->setObjectName(QStringLiteral("seTrigEventMidiInChannel"));
    // Channels are counted from 1 to 16 here, not from 0 to 15. A stored value outside the range
    // is brought to the nearest end when the box is filled, and the replay then writes that value
    // into the working copy.
    seTrigEventMidiInChannel->setRange(1, 16);
    seTrigEventMidiInChannel->setGeometry(8, 52, 81, 21);
    labelAbove(tsTrigMidi, seTrigEventMidiInChannel, QStringLiteral("Canal MIDI"));
    seTrigEventMidiInNote = new ClampSpinBox(tsTrigMidi);
    seTrigEventMidiInNote->setObjectName(QStringLiteral("seTrigEventMidiInNote"));
    seTrigEventMidiInNote->setRange(0, 127);
    seTrigEventMidiInNote->setGeometry(95, 52, 82, 21);
    labelAbove(tsTrigMidi, seTrigEventMidiInNote, QStringLiteral("Note MIDI"));
    lblTrigEventMidiInUsed = makeInUseLabel(tsTrigMidi, QRect(8, 114, 437, 16));
    lblTrigEventMidiInUsed->setObjectName(QStringLiteral("lblTrigEventMidiInUsed"));
    lblMidiInNoteDetails = makeLabel(tsTrigMidi, QStringLiteral("Note ="), 200, 55);
    lblMidiInNoteDetails->setObjectName(QStringLiteral("lblMidiInNoteDetails"));
    lblMidiInNoteDetails->setMinimumWidth(240);
    cbTrigEventMidiInLearn = makeCheck(tsTrigMidi, QStringLiteral("Ecouter note..."), 8, 88);
    cbTrigEventMidiInLearn->setObjectName(QStringLiteral("cbTrigEventMidiInLearn"));
    AdvPageControl1->addTab(tsTrigMidi, QStringLiteral("MIDI"));

    tsTrigSC = new QWidget;
    tsTrigSC->setObjectName(QStringLiteral("tsTrigSC"));
    cbTrigEventKeyboard = makeCheck(
        tsTrigSC, QStringLiteral("Déclenchement manuel par touche de fonction (clavier ordinateur)"), 8, 8);
    cbTrigEventKeyboard->setObjectName(QStringLiteral("cbTrigEventKeyboard"));
    lstTrigEventKeyboardShortcut = new QComboBox(tsTrigSC);
    lstTrigEventKeyboardShortcut->setObjectName(QStringLiteral("lstTrigEventKeyboardShortcut"));
    lstTrigEventKeyboardShortcut->setEditable(false);
    lstTrigEventKeyboardShortcut->setMaxVisibleItems(24);
    lstTrigEventKeyboardShortcut->addItems(CardShortcutNames());
    // A list that cannot be edited selects its first entry as soon as it is filled. Index -1
    // undoes this, so that a card without a shortcut does not appear to have the first key.
    lstTrigEventKeyboardShortcut->setCurrentIndex(-1);
    lstTrigEventKeyboardShortcut->setGeometry(24, 53, 169, 21);
    labelAbove(tsTrigSC, lstTrigEventKeyboardShortcut, QStringLiteral("Raccourci clavier"));
    lblTrigEventKeyboardUsed = makeInUseLabel(tsTrigSC, QRect(24, 84, 421, 16));
    lblTrigEventKeyboardUsed->setObjectName(QStringLiteral("lblTrigEventKeyboardUsed"));
    AdvPageControl1->addTab(tsTrigSC, QStringLiteral("Raccourcis clavier"));

    tsTrigCom = new QWidget;
    tsTrigCom->setObjectName(QStringLiteral("tsTrigCom"));
    cbTrigEventComIn = makeCheck(tsTrigCom, QStringLiteral("Déclenchement par impulsion sur ligne RS232 (port COM)"), 8, 8);
    cbTrigEventComIn->setObjectName(QStringLiteral("cbTrigEventComIn"));
    cbTrigEventComIn->setEnabled(false);   // the serial line fires nothing yet
    AdvPageControl1->addTab(tsTrigCom, QStringLiteral("RS232"));

    tsLevel = new QWidget;
    tsLevel->setObjectName(QStringLiteral("tsLevel"));
    seAudioGain = new QDoubleSpinBox(tsLevel);
    seAudioGain->setObjectName(QStringLiteral("seAudioGain"));
    // The box works in dB while the card, the limits and TrimFor work in tenths of a dB. Hence the
    // division here and the scaling back in accept.
    seAudioGain->setRange(SoundStarter::kTrimMin / 10.0, SoundStarter::kTrimMax / 10.0);
    seAudioGain->setDecimals(1);
    seAudioGain->setSingleStep(0.5);
    seAudioGain->setSuffix(QStringLiteral(" dB"));
    seAudioGain->setGeometry(8, 28, 105, 21);
    labelAbove(tsLevel, seAudioGain, QStringLiteral("Niveau de la cartouche"));
    btnNormalise = new QPushButton(QStringLiteral("Normaliser"), tsLevel);
    btnNormalise->setObjectName(QStringLiteral("btnNormalise"));
    btnNormalise->setGeometry(124, 26, 100, 25);
    btnNormalise->setEnabled(false);
    // The measure is looked up again at the click instead of being remembered from when the button
    // was enabled. A measure without a finite integrated loudness gives no trim to compute. Only
    // the box is changed: the card receives the new trim in accept, like one typed by hand.
    connect(btnNormalise, &QPushButton::clicked, this, [this] {
        if (!m_loudness || m_loudnessFile.isEmpty())
            return;
        const LoudnessWorker::Result r = m_loudness->Known(m_loudnessFile);
        if (r.state == LoudnessWorker::State::Measured && std::isfinite(r.measure.integrated))
            seAudioGain->setValue(Loudness::TrimFor(r.measure.integrated, UserPrefs.LoudnessTarget) / 10.0);
    });
    AdvPageControl1->addTab(tsLevel, QStringLiteral("Niveau"));
    AdvPageControl1->setCurrentIndex(0);
    // Screen readers get a name for each page from its tab text, so this loop has to come after
    // the last addTab.
    for (int i = 0; i < AdvPageControl1->count(); ++i)
        AdvPageControl1->widget(i)->setAccessibleName(AdvPageControl1->tabText(i));
    AdvPageControl1->setAccessibleName(Label2->text());

    Bevel2 = new QFrame(this);
    Bevel2->setObjectName(QStringLiteral("Bevel2"));
    Bevel2->setFrameShape(QFrame::HLine);
    Bevel2->setFrameShadow(QFrame::Sunken);
    Bevel2->setGeometry(8, 462, 474, 2);

    btnOK = new QPushButton(QStringLiteral("OK"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setGeometry(313, 473, 81, 25);
    btnOK->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("Annuler"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(401, 473, 81, 25);
    connect(btnOK, &QPushButton::clicked, this, &TfmCard::accept);
    connect(btnCancel, &QPushButton::clicked, this, &TfmCard::reject);

    // Keyboard order
    QWidget* order[] = {edName, edRem1, edRem2, edAudioFileName, edLogoFileName,
                        btnOK, btnCancel, AdvPageControl1, btnTestPlayFile, cbColor};
    // Each widget is tied to the next one, so ten entries make nine pairs; the bound i + 1 keeps
    // the last step inside the array.
    for (size_t i = 0; i + 1 < std::size(order); ++i)
        setTabOrder(order[i], order[i + 1]);

    // Reactions
    connect(edName, &QLineEdit::textChanged, this, &TfmCard::edNameChange);
    connect(edRem1, &QLineEdit::textChanged, this, &TfmCard::edRem1Change);
    connect(edRem2, &QLineEdit::textChanged, this, &TfmCard::edRem2Change);
    connect(cbColor, &ColorButton::colorChanged, this, &TfmCard::cbColorChange);
    connect(cbTrigEventClick, &QCheckBox::toggled, this, &TfmCard::cbTrigEventClickClick);
    connect(cbTrigEventDblClickNeeded, &QCheckBox::toggled, this, &TfmCard::cbTrigEventDblClickNeededClick);
    connect(cbTrigEventKeyboard, &QCheckBox::toggled, this, &TfmCard::cbTrigEventKeyboardClick);
    connect(lstTrigEventKeyboardShortcut, &QComboBox::currentIndexChanged, this,
            &TfmCard::lstTrigEventKeyboardShortcutChange);
    connect(cbTrigEventMidiIn, &QCheckBox::toggled, this, &TfmCard::cbTrigEventMidiInClick);
    connect(seTrigEventMidiInChannel, &QSpinBox::valueChanged, this, &TfmCard::seTrigEventMidiInChannelChange);
    connect(seTrigEventMidiInNote, &QSpinBox::valueChanged, this, &TfmCard::seTrigEventMidiInNoteChange);
    connect(cbTrigEventMidiInLearn, &QCheckBox::toggled, this, &TfmCard::cbTrigEventMidiInLearnClick);
    connect(edAudioFileName, &FileNameEdit::textChanged, this, &TfmCard::edAudioFileNameChange);
    connect(edAudioFileName, &FileNameEdit::fileChosen, this, &TfmCard::edAudioFileNameChosen);
    connect(edAudioFileName, &FileNameEdit::afterDialog, this, &TfmCard::edAudioFileNameAfterDialog);
    connect(edLogoFileName, &FileNameEdit::textChanged, this, &TfmCard::edLogoFileNameChange);
    connect(edLogoFileName, &FileNameEdit::afterDialog, this, &TfmCard::edLogoFileNameAfterDialog);
    connect(btnTestPlayFile, &QPushButton::clicked, this, &TfmCard::btnTestPlayFileClick);
}

// The leading :: is essential: without it the name would find this same method, and it would call
// itself without end.
QString TfmCard::CardTrigEventGetTypeStr(bool bKeyboard, const QString& sKeySc, bool bClick, bool bDblClick,
                                         bool bMidi)
{
    return ::CardTrigEventGetTypeStr(bKeyboard, sKeySc, bClick, bDblClick, bMidi);
}

// The flag belongs to the source file and not to one dialog, so it answers for every TfmCard at
// once.
bool TfmCard::ParamsLoading()
{
    return bParamsLoading;
}

void TfmCard::showEvent(QShowEvent* e)
{
    // This runs at every show, so a dialog moved by the user is centred again when it reopens. The
    // frame's rectangle is what gets centred, because move places the outer corner, title bar
    // included. The available area leaves out the space taken by task bars.
    QDialog::showEvent(e);
    // centred on the screen
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        const QRect area = screen->availableGeometry();
        QRect frame = frameGeometry();
        frame.moveCenter(area.center());
        move(frame.topLeft());
    }
    // the name is selected: typed from the keyboard, a new name replaces it
    edName->selectAll();
}

// Some values reach the working copy only here, so code that closes the dialog as accepted must
// come this way. interpretText makes the boxes take up unfinished typing. For channel and note
// that fires their reactions, which write to the card; the trim has no such reaction and is read
// just below.
void TfmCard::accept()
{
    // a number being typed counts as entered
    seTrigEventMidiInChannel->interpretText();
    seTrigEventMidiInNote->interpretText();
    seAudioGain->interpretText();
    // the trim by steps of 0.5 dB, kept as stored when left as shown
    const int shown = int(std::lround(seAudioGain->value() * 2.0)) * 5;
    // A stored trim of 33 is shown as 3.5 dB, so m_gainShown is 35. If the box still says 3.5 the
    // card keeps 33, and opening then confirming the dialog does not alter a finer value.
    Cards.CardTmp.AudioGain = shown == m_gainShown ? m_gainStored : shown;
    // A card whose file had no trim entry gets one only when the trim is not zero. An entry that
    // was already there stays, even at zero.
    Cards.CardTmp.AudioGainInFile = m_gainInFile || Cards.CardTmp.AudioGain != 0;
    // the sound the card keeps is the one the field shows, typed or browsed
    Cards.CardTmp.AudioFileName = edAudioFileName->text();
    QDialog::accept();
}

// ---- Filling ----

void TfmCard::Card_NewParams()
{
    Cards.CardTmp.LogoPicture = nullptr;
    // While the flag is set the reactions that check it return at once. The catch below clears it
    // before passing the error on; otherwise they would stay silent and later edits would not
    // reach the card.
    bParamsLoading = true;
    try {
        // the same values as cards made from dropped files
        const TCard n = CardNewValues();
        edName->setText(n.CardName);
        cbColor->SetColorValue(n.CardColor);
        edRem1->setText(n.Rem1);
        edRem2->setText(n.Rem2);
        edAudioFileName->setText(n.AudioFileName);
        edLogoFileName->setText(n.LogoFileName);
        // The box may still hold the picture of the card edited before. The replay below loads one
        // again if the field names a picture that can be found.
        Logo_Clear();
        cbTrigEventKeyboard->setChecked(n.TrigEventKeyboard);
        lstTrigEventKeyboardShortcut->setCurrentIndex(-1);
        cbTrigEventClick->setChecked(n.TrigEventClick);
        cbTrigEventDblClickNeeded->setChecked(n.TrigEventDblClickNeeded);
        cbTrigEventMidiIn->setChecked(n.TrigEventMidiIn);
        seTrigEventMidiInChannel->setValue(n.TrigEventMidiInChannel);
        seTrigEventMidiInNote->setValue(n.TrigEventMidiInNote);
        Gain_Show(n.AudioGain, n.AudioGainInFile);
    } catch (...) {
        bParamsLoading = false;
        throw;
    }
    Card_ReplayChanges();
}

// Without a card nothing changes, neither the controls nor the working copy. Otherwise the fields
// are read by item, with bParamsLoading set, and Card_ReplayChanges then carries them into
// Cards.CardTmp.
void TfmCard::Card_GetParams(const CardViewCard* card)
{
    if (!card)
        return;
    bParamsLoading = true;
    try {
        edName->setText(card->AsString(ctiCardName));
        cbColor->SetColorValue(card->AsInteger(ctiCardColor));
        edRem1->setText(card->AsString(ctiRem1));
        edRem2->setText(card->AsString(ctiRem2));
        try {
            edAudioFileName->setText(card->AsString(ctiAudioFileName));
            const QString logo = card->AsString(ctiLogoFileName);
            edLogoFileName->setText(logo);
            const QString file = Located(logo);
            if (!file.isEmpty())
                Logo_Load(file);
        } catch (...) {
            // a file that cannot be shown leaves the rest of the card to fill
        }
        cbTrigEventKeyboard->setChecked(card->AsBoolean(ctiTrigEventKeyboard));
        const QString sc = card->AsString(ctiTrigEventKeyboardShortcut);
        // The stored name is matched whatever its case, and the replay stores the list's own
        // spelling. A name that is not in the list leaves -1, for which the replay stores an empty
        // shortcut.
        int idx = -1;
        for (int i = 0; i < lstTrigEventKeyboardShortcut->count(); ++i) {
            if (lstTrigEventKeyboardShortcut->itemText(i).compare(sc, Qt::CaseInsensitive) == 0) {
                idx = i;
                break;
            }
        }
        lstTrigEventKeyboardShortcut->setCurrentIndex(idx);
        cbTrigEventClick->setChecked(card->AsBoolean(ctiTrigEventClick));
        cbTrigEventDblClickNeeded->setChecked(card->AsBoolean(ctiTrigEventDblClickNeeded));
        cbTrigEventMidiIn->setChecked(card->AsBoolean(ctiTrigEventMidiIn));
        seTrigEventMidiInChannel->setValue(card->AsInteger(ctiTrigEventMidiChannel));
        seTrigEventMidiInNote->setValue(card->AsInteger(ctiTrigEventMidiNote));
        lblMidiInNoteDetails->setText(MidiNoteGetStr(seTrigEventMidiInNote->value()));
        // An empty text means the card has no trim entry, which the number alone could not tell
        // from a trim of zero. accept needs the difference to decide whether an entry is kept.
        Gain_Show(card->AsInteger(ctiAudioGain), !card->AsString(ctiAudioGain).isEmpty());
    } catch (...) {
        bParamsLoading = false;
        throw;
    }
    Card_ReplayChanges();
}

void TfmCard::Gain_Show(int tenths, bool inFile)
{
    m_gainStored = tenths;
    m_gainInFile = inFile;
    // shown within the range, on the nearest half dB
    const int clamped = std::clamp(tenths, SoundStarter::kTrimMin, SoundStarter::kTrimMax);
    m_gainShown = int(std::lround(clamped / 5.0)) * 5;
    seAudioGain->setValue(m_gainShown / 10.0);
}

// Once the controls are filled, each one reports its value into the card,
// as if it had just been changed.
void TfmCard::Card_ReplayChanges()
{
    // The flag has to fall first, or the calls below would return without writing. They are made
    // directly because a control set to the value it already had sends no signal. Early calls see
    // a mix of new and old fields in the working copy. The summary is right after
    // cbTrigEventMidiInClick and the rival lines after the last call, once all they read is
    // written.
    bParamsLoading = false;
    edNameChange();
    cbColorChange();
    edRem1Change();
    edRem2Change();
    edAudioFileNameAfterDialog();
    edLogoFileNameAfterDialog();
    cbTrigEventKeyboardClick();
    lstTrigEventKeyboardShortcutChange();
    cbTrigEventClickClick();
    cbTrigEventDblClickNeededClick();
    cbTrigEventMidiInClick();
    seTrigEventMidiInChannelChange();
    seTrigEventMidiInNoteChange();
}

void TfmCard::Card_UpdateTrigEventTypeStr()
{
    // The summary is built from the working copy and not from the controls, so a reaction must
    // store its value before calling this. The text is kept in the card as well as shown.
    TCard& t = Cards.CardTmp;
    t.TrigEventTypeStr = CardTrigEventGetTypeStr(t.TrigEventKeyboard, t.TrigEventKeyboardShortcut, t.TrigEventClick,
                                                 t.TrigEventDblClickNeeded, t.TrigEventMidiIn);
    lblTrigEventType->setText(t.TrigEventTypeStr);
    lblTrigEventType->adjustSize();
}

// The card's function key and MIDI note, against the other cards': the
// first one that stands in its way, or that it takes the input from, is
// named. OK stays possible;
// which card an input fires does not change.
void TfmCard::Card_SetOthers(const QStringList& names, const QList<CardTrigger>& triggers, int self)
{
    // Both lists share their indexes, and self is this card's place in them. An index outside the
    // names becomes -1, which is treated as a card not yet in the set.
    m_otherNames = names;
    m_otherTriggers = triggers;
    m_selfIndex = self >= 0 && self < names.size() ? self : -1;
    // A rival's index is used to look up its name, so triggers without a name are cut off: with 4
    // triggers and 3 names, 3 triggers remain.
    if (m_otherTriggers.size() > m_otherNames.size())
        m_otherTriggers.resize(m_otherNames.size());
    Card_ShowTriggersInUse();
}

void TfmCard::Card_ShowTriggersInUse()
{
    // The card's own trigger is taken from the working copy, so this must run after the changed
    // field is stored there. Key and note are looked up separately, and a negative index means no
    // rival, which empties the line. With filled lists it can be called at any time, as
    // Card_SetOthers does.
    const TCard& c = Cards.CardTmp;
    CardTrigger t;
    t.Keyboard = c.TrigEventKeyboard;
    t.Shortcut = c.TrigEventKeyboardShortcut;
    t.MidiIn = c.TrigEventMidiIn;
    t.MidiChannel = c.TrigEventMidiInChannel;
    t.MidiNote = c.TrigEventMidiInNote;
    const int count = int(m_otherTriggers.size());
    const int key = CardRules::KeyRival(m_otherTriggers, m_selfIndex, t);
    lblTrigEventKeyboardUsed->setText(key < 0 ? QString()
                                              : rivalLine(t.Shortcut, t.Shortcut, key, m_selfIndex, count,
                                                          m_otherTriggers.at(key).Keyboard, m_otherNames.at(key)));
    const int note = CardRules::MidiRival(m_otherTriggers, m_selfIndex, t);
    const QString noteName =
        Res::TriggerNote.arg(QString::number(t.MidiChannel), QString::number(t.MidiNote), MidiNoteGetName(t.MidiNote));
    lblTrigEventMidiInUsed->setText(note < 0 ? QString()
                                             : rivalLine(noteName, Res::TriggerThisNote, note, m_selfIndex, count,
                                                         m_otherTriggers.at(note).MidiIn, m_otherNames.at(note)));
    // Visibility follows the text just set, so a line goes away as soon as the clash is over.
    lblTrigEventKeyboardUsed->setVisible(!lblTrigEventKeyboardUsed->text().isEmpty());
    lblTrigEventMidiInUsed->setVisible(!lblTrigEventMidiInUsed->text().isEmpty());
}

// ---- Picture preview ----

void TfmCard::Logo_Clear()
{
    imgLogo->setPixmap(QPixmap());
}

// Large pictures are shrunk to the box, keeping their proportions; small
// ones keep their size. An animation shows its first frame.
void TfmCard::Logo_Load(const QString& sFileName)
{
    QImageReader reader(sFileName);
    QImage img;
    // A file that is not a readable picture empties the box, so the preview never goes on showing
    // an earlier picture under a new name.
    if (!reader.read(&img) || img.isNull()) {
        Logo_Clear();
        return;
    }
    const QSize box = imgLogo->size();
    // One side too large is enough to shrink. In the box of 89 by 73, a picture of 178 by 100
    // becomes 89 by 50, while one of 40 by 40 is left as it is.
    if (img.width() > box.width() || img.height() > box.height())
        img = img.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    imgLogo->setPixmap(QPixmap::fromImage(img));
}

// ---- Reactions ----

void TfmCard::edNameChange()
{
    if (bParamsLoading)
        return;
    Cards.CardTmp.CardName = edName->text();
}

void TfmCard::edRem1Change()
{
    if (bParamsLoading)
        return;
    Cards.CardTmp.Rem1 = edRem1->text();
}

void TfmCard::edRem2Change()
{
    if (bParamsLoading)
        return;
    Cards.CardTmp.Rem2 = edRem2->text();
}

void TfmCard::cbColorChange()
{
    if (bParamsLoading)
        return;
    Cards.CardTmp.CardColor = cbColor->ColorValue();
}

void TfmCard::cbTrigEventClickClick()
{
    if (bParamsLoading)
        return;
    Cards.CardTmp.TrigEventClick = cbTrigEventClick->isChecked();
    // The double-click choice only counts together with the click trigger, so it is greyed without
    // it. Its tick is kept and comes back unchanged when the click trigger is switched on again.
    cbTrigEventDblClickNeeded->setEnabled(cbTrigEventClick->isChecked());
    Card_UpdateTrigEventTypeStr();
}

void TfmCard::cbTrigEventDblClickNeededClick()
{
    if (bParamsLoading)
        return;
    Cards.CardTmp.TrigEventDblClickNeeded = cbTrigEventDblClickNeeded->isChecked();
    Card_UpdateTrigEventTypeStr();
}

void TfmCard::cbTrigEventKeyboardClick()
{
    if (bParamsLoading)
        return;
    lstTrigEventKeyboardShortcut->setEnabled(cbTrigEventKeyboard->isChecked());
    Cards.CardTmp.TrigEventKeyboard = cbTrigEventKeyboard->isChecked();
    Card_UpdateTrigEventTypeStr();
    Card_ShowTriggersInUse();
}

void TfmCard::lstTrigEventKeyboardShortcutChange()
{
    if (bParamsLoading)
        return;
    const int i = lstTrigEventKeyboardShortcut->currentIndex();
    // No selection has index -1 and is stored as an empty shortcut.
    Cards.CardTmp.TrigEventKeyboardShortcut = i >= 0 ? lstTrigEventKeyboardShortcut->itemText(i) : QString();
    Card_UpdateTrigEventTypeStr();
    Card_ShowTriggersInUse();
}

void TfmCard::cbTrigEventMidiInClick()
{
    if (bParamsLoading)
        return;
    // The channel and note keep their values while greyed, so switching the trigger off and on
    // again loses nothing.
    const bool on = cbTrigEventMidiIn->isChecked();
    Cards.CardTmp.TrigEventMidiIn = on;
    cbTrigEventMidiInLearn->setEnabled(on);
    seTrigEventMidiInChannel->setEnabled(on);
    seTrigEventMidiInNote->setEnabled(on);
    lblMidiInNoteDetails->setEnabled(on);
    Card_UpdateTrigEventTypeStr();
    Card_ShowTriggersInUse();
}

void TfmCard::seTrigEventMidiInChannelChange()
{
    if (bParamsLoading)
        return;
    Cards.CardTmp.TrigEventMidiInChannel = seTrigEventMidiInChannel->value();
    Card_ShowTriggersInUse();
}

void TfmCard::seTrigEventMidiInNoteChange()
{
    if (bParamsLoading)
        return;
    Cards.CardTmp.TrigEventMidiInNote = seTrigEventMidiInNote->value();
    // The description is refreshed here too, because the note can change by typing, by the arrows
    // or by a note received while listening.
    lblMidiInNoteDetails->setText(MidiNoteGetStr(seTrigEventMidiInNote->value()));
    Card_ShowTriggersInUse();
}

void TfmCard::cbTrigEventMidiInLearnClick()
{
    // Not held back by bParamsLoading, since nothing is written to the card. Unticking, by the
    // user or by code, replaces the waiting text with the description of the current note.
    if (cbTrigEventMidiInLearn->isChecked())
        lblMidiInNoteDetails->setText(kWaitingNote);
    else
        lblMidiInNoteDetails->setText(MidiNoteGetStr(seTrigEventMidiInNote->value()));
}

void TfmCard::edAudioFileNameChange()
{
    // Runs at every change of the text, even while the controls are being filled, and leaves the
    // card alone. The name is located once and the result shared: an empty result, also for an
    // empty field, shows the band and clears both length and loudness.
    const QString file = Located(edAudioFileName->text());
    lblAudioFileNotFound->setVisible(file.isEmpty());
    Sound_ShowLength(file);
    Sound_ShowLoudness(file);
}

void TfmCard::SetLoudness(LoudnessWorker* worker)
{
    // The old worker's signals are cut before the new one is connected; setting the same worker
    // twice would otherwise bring each answer twice. A null worker is accepted and simply leaves
    // the loudness line empty.
    if (m_loudness)
        m_loudness->disconnect(this);
    m_loudness = worker;
    if (worker)
        connect(worker, &LoudnessWorker::Measured, this, [this](const QString& file) {
            // The signal names the file in the worker's key form, so the file shown is converted
            // the same way before comparing. Answers about other files are ignored.
            if (!m_loudnessFile.isEmpty() && file == LoudnessWorker::Key(m_loudnessFile))
                Loudness_Show();
        });
    const QString file = m_loudnessFile;
    // Sound_ShowLoudness returns at once for the file it already shows. Forgetting the name first
    // makes it ask the new worker about that same file.
    m_loudnessFile.clear();
    Sound_ShowLoudness(file.isEmpty() ? Located(edAudioFileName->text()) : file);
}

// Asked first of all the files waiting: the answer comes back by the
// worker's signal (a file already measured and unchanged answers from the
// cache without being read).
void TfmCard::Sound_ShowLoudness(const QString& file)
{
    // Different texts can lead to the same file, and that must not start another request.
    if (file == m_loudnessFile)
        return;
    m_loudnessFile = file;
    if (!m_loudness || file.isEmpty()) {
        btnNormalise->setEnabled(false);
        lblLoudness->clear();
        return;
    }
    m_loudness->Measure({file}, true);
    // Shows what is known right now: the result if the worker already has it, otherwise the
    // measuring text, until the Measured signal calls Loudness_Show again.
    Loudness_Show();
}

void TfmCard::Loudness_Show()
{
    btnNormalise->setEnabled(false);
    if (!m_loudness || m_loudnessFile.isEmpty()) {
        lblLoudness->clear();
        return;
    }
    const LoudnessWorker::Result r = m_loudness->Known(m_loudnessFile);
    // The button works only with a finite integrated value, the same condition its click handler
    // checks again.
    btnNormalise->setEnabled(r.state == LoudnessWorker::State::Measured && std::isfinite(r.measure.integrated));
    // The target is kept in tenths, so -230 would read "-23.0" in the hint.
    btnNormalise->setToolTip(QStringLiteral("Règle le niveau pour atteindre %1 LUFS intégrée")
                                 .arg(QString::number(UserPrefs.LoudnessTarget / 10.0, 'f', 1)));
    switch (r.state) {
    case LoudnessWorker::State::Measured:
        lblLoudness->setText(Loudness::Describe(r.measure));
        break;
    case LoudnessWorker::State::NoSound:
    case LoudnessWorker::State::Unreachable:
        lblLoudness->setText(kLoudnessFailed);
        break;
    // An unknown file is shown as still being measured, since a request has been made before this
    // is called for it.
    case LoudnessWorker::State::Pending:
    case LoudnessWorker::State::Unknown:
        lblLoudness->setText(kLoudnessMeasuring);
        break;
    }
}

// A sound chosen with "...": a card still named as every new card is takes
// the file's name (without its extension).
void TfmCard::edAudioFileNameChosen(const QString& file)
{
    // A name the user has already changed is left alone. Only the last extension goes, so
    // "jingle.v2.mp3" gives "jingle.v2". Setting the text fires edNameChange, which stores the
    // name in the card.
    if (edName->text() == CardNewName())
        edName->setText(QFileInfo(file).completeBaseName());
}

// The length is read from the file's header on a worker, through the file
// gate: a share that does not answer leaves the label waiting, never the
// window.
void TfmCard::Sound_ShowLength(const QString& file)
{
    if (file == m_lengthFile)
        return;
    m_lengthFile = file;
    // Each change of file takes a new number, and an answer counts only if its number is still the
    // latest. If file A is asked as 1 and B as 2, a late answer for A finds 2 and is dropped. An
    // empty name takes a number too, so a late answer cannot fill the label just cleared.
    const quint64 asked = ++m_lengthAsked;
    if (file.isEmpty()) {
        lblAudioLength->clear();
        return;
    }
    lblAudioLength->setText(kLengthReading);
    auto* watcher = new QFutureWatcher<qint64>(this);
    // Connected before setFuture, so that a reading that ends very quickly is not missed. The
    // watcher removes itself even when its answer is out of date; otherwise each change of file
    // would leave one behind until the dialog goes.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, asked] {
        watcher->deleteLater();
        if (asked != m_lengthAsked)
            return;
        const qint64 ms = watcher->result();
        // A negative length means none could be read, and the label is then left empty.
        lblAudioLength->setText(ms < 0 ? QString() : kLength.arg(MsToTimeStr(ms)));
    });
    // The work runs on another thread and captures only its own copy of the name. It must not
    // touch the dialog or its controls, as it may still be running when the dialog is gone.
    watcher->setFuture(QtConcurrent::run([file] { return PlayerVoice::lengthMs(file); }));
}

void TfmCard::edAudioFileNameAfterDialog()
{
    if (bParamsLoading)
        return;
    // Unlike typing, a closed file dialog or the replay stores the name at once, whether or not
    // the file can be found.
    Cards.CardTmp.AudioFileName = edAudioFileName->text();
    edAudioFileNameChange();
    const QString logo = Located(edLogoFileName->text());
    if (!logo.isEmpty())
        Logo_Load(logo);
}

void TfmCard::edLogoFileNameChange()
{
    const QString s = edLogoFileName->text();
    const QString file = Located(s);
    const bool exists = !file.isEmpty();
    if (exists) {
        Cards.CardTmp.LogoFileName = s;
        Logo_Load(file);
    }
    lblLogoFileNotFound->setVisible(!exists);
}

void TfmCard::edLogoFileNameAfterDialog()
{
    if (bParamsLoading)
        return;
    const QString s = edLogoFileName->text();
    // The name is stored even when the file cannot be found, so a card whose picture is missing on
    // this machine keeps its name through the replay.
    Cards.CardTmp.LogoFileName = s;
    const QString file = Located(s);
    if (!file.isEmpty())
        Logo_Load(file);
}

void TfmCard::btnTestPlayFileClick()
{
    if (!m_player)
        return;
    if (btnTestPlayFile->text() != kStop) {
        // When nothing is located the text of the field is passed on as it stands, and the player
        // decides what to do with it.
        const QString located = Located(edAudioFileName->text());
        const QString file = located.isEmpty() ? edAudioFileName->text() : located;
        // with a pre-listen output the test plays there, off air: it
        // marks no card and never cuts what plays
        m_testOnCue = m_player->Audio_CueAvailable();
        if (m_testOnCue) {
            (void)m_player->Audio_CuePlay(file, 0, PlaySource::Test);
            btnTestPlayFile->setText(kStop);
            return;
        }
        const bool plays = m_player->Audio_FilePlay(file, 0, PlaySource::Test);
        btnTestPlayFile->setText(kStop);
        // The signal is for the main output only, and only when the player reports that it plays;
        // a test on the pre-listen output has already returned above.
        if (plays)
            emit TestPlayStarted(file);
    } else {
        if (m_testOnCue)
            m_player->Audio_CueStop();
        else
            m_player->Audio_FileStop(true);
        btnTestPlayFile->setText(kTestPlay);
    }
}

// ---- Listening for a note ----

void TfmCard::CheckTrigEventMidiInLearn(uint8_t iNote)
{
    // Notes received are ignored unless listening is on. Only the note number is taken; the
    // channel box is not touched.
    if (!cbTrigEventMidiInLearn->isChecked())
        return;
    seTrigEventMidiInNote->setValue(iNote);
    lblMidiInNoteDetails->setText(MidiNoteGetStr(seTrigEventMidiInNote->value()));
    // One note ends the listening, so the next ones do not overwrite it. The note box has already
    // stored the value through its own reaction if it changed.
    cbTrigEventMidiInLearn->setChecked(false);
}

// Another window of the program became active: listening ends.
void TfmCard::MidiInLearn_End()
{
    if (cbTrigEventMidiInLearn->isChecked())
        cbTrigEventMidiInLearn->setChecked(false);
    lblMidiInNoteDetails->setText(MidiNoteGetStr(seTrigEventMidiInNote->value()));
}

// Listening ends only when another window of the program takes over; a
// switch to another program (a virtual keyboard, say) leaves it on.
void TfmCard::changeEvent(QEvent* e)
{
    QDialog::changeEvent(e);
    if (e->type() == QEvent::ActivationChange && !isActiveWindow() && isVisible()) {
        // When this event arrives the next active window may not be known yet, so the question is
        // put off until the event loop runs again. activeWindow is null when another program has
        // the focus, and listening then goes on. With the dialog as context, the delayed call is
        // dropped if the dialog is deleted first.
        QTimer::singleShot(0, this, [this] {
            QWidget* active = QApplication::activeWindow();
            if (active && active != this)
                MidiInLearn_End();
        });
    }
}
