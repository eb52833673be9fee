/*
 * Builds the About box and supplies the version texts it shows. The texts are compiled in from
 * macros: TExeInfo::Read gathers them and Value looks them up by name for the labels. The
 * constructor sets the dialog's font and size first, then places each child at fixed coordinates
 * with the helpers below. The dialog paints a gradient itself, and the labels have translucent
 * backgrounds so that it shows through. Each time the box is shown it is centred again on its
 * screen.
 */
#include "dialogs/frmAbout.h"

#include <algorithm>

#include "dialogs/DialogControls.h"
#include "dialogs/uIcons.h"
#include "uVersion.h"

#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QScreen>

// ---- Version information ----

TExeInfo TExeInfo::Read()
{
    TExeInfo info;
    // QStringLiteral takes literals only, so each of these macros must expand to a quoted string.
    info.FileVersion = QStringLiteral(SPOTDECK_FILE_VERSION);
    info.ProductVersion = QStringLiteral(SPOTDECK_PRODUCT_VERSION);
    info.FileDescription = QStringLiteral(SPOTDECK_FILE_DESCRIPTION);
    info.ProductName = QStringLiteral(SPOTDECK_PRODUCT_NAME);
    info.LegalCopyright = QStringLiteral(SPOTDECK_LEGAL_COPYRIGHT);
    info.Comments = QStringLiteral(SPOTDECK_COMMENTS);
    return info;
}

QString TExeInfo::Value(const QString& entry) const
{
    // Pairs each entry name with the address of its member; the table lives just for this call and
    // the text is returned as a copy. Names match in any case, so "fileversion" works, and an
    // unknown name gives an empty string.
    const std::pair<const char*, const QString*> entries[] = {
        {"FileVersion", &FileVersion},         {"ProductVersion", &ProductVersion},
        {"FileDescription", &FileDescription}, {"ProductName", &ProductName},
        {"LegalCopyright", &LegalCopyright},   {"Comments", &Comments},
    };
    for (const auto& e : entries)
        if (entry.compare(QLatin1String(e.first), Qt::CaseInsensitive) == 0)
            return *e.second;
    return QString();
}

// ---- The box ----

namespace {

// Aqua and blue serve both the dialog's gradient and the scrolling line, so a change here alters
// both.
const QColor kAqua(0, 255, 255);
const QColor kBlue(0, 0, 255);
const QColor kMaroon(128, 0, 0);
const QColor kYellow(255, 255, 0);
const QColor kSilver(192, 192, 192);

QLabel* makeLabel(QWidget* parent, const QString& text, int x, int y, const QColor& color)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setAttribute(Qt::WA_TranslucentBackground);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, color);
    l->setPalette(pal);
    l->move(x, y);
    // Sizes the label to its text in the font it has now, so the parent's font must already be
    // set. Long text widens the label instead of wrapping.
    l->adjustSize();
    return l;
}

// A small round bullet, lit from the top left.
QPixmap bulletPixmap()
{
    QPixmap pm(12, 12);
    // A new pixmap has undefined content; without this the corners around the bullet could show
    // garbage.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The centre of the gradient, at (4, 4), lies up and left of the circle's centre at (6, 6),
    // which places the highlight.
    QRadialGradient g(QPointF(4, 4), 7);
    g.setColorAt(0, QColor(255, 255, 200));
    g.setColorAt(1, QColor(200, 120, 0));
    p.setBrush(g);
    p.setPen(QColor(96, 48, 0));
    // Leaves a pixel free on each side so that the smoothed outline is not cut off.
    p.drawEllipse(QRectF(1, 1, 10, 10));
    return pm;
}

QLabel* makeBullet(QWidget* parent, int x, int y)
{
    auto* l = new QLabel(parent);
    l->setGeometry(x, y, 12, 12);
    l->setPixmap(bulletPixmap());
    l->setAttribute(Qt::WA_TranslucentBackground);
    return l;
}

QFrame* makeLine(QWidget* parent, int x, int y, int width)
{
    auto* f = new QFrame(parent);
    f->setFrameShape(QFrame::HLine);
    f->setFrameShadow(QFrame::Sunken);
    f->setGeometry(x, y, width, 2);
    return f;
}

} // namespace

TfmAbout::TfmAbout(QWidget* parent) : QDialog(parent)
{
    QFont f(QStringLiteral("Arial"), 8);
    f.setStyleHint(QFont::SansSerif);
    // Must come before the children are made: they inherit this font, and makeLabel measures with
    // it.
    SetupFixedDialog(this, QStringLiteral("fmAbout"), QStringLiteral("A propos..."), f, QSize(305, 193));

    ProgramIcon = new QLabel(this);
    ProgramIcon->setObjectName(QStringLiteral("ProgramIcon"));
    ProgramIcon->setGeometry(16, 16, 32, 32);
    // The icon may supply a pixmap smaller than asked for; scaling makes it fill the 32 x 32 area.
    ProgramIcon->setScaledContents(true);
    ProgramIcon->setPixmap(AppProgramIcon().pixmap(QSize(32, 32)));
    ProgramIcon->setAttribute(Qt::WA_TranslucentBackground);

    RTFLabel1 = new QLabel(this);
    RTFLabel1->setObjectName(QStringLiteral("RTFLabel1"));
    RTFLabel1->setGeometry(120, 8, 177, 33);
    // Rich text lets one label show its first four letters in red and the rest in the normal
    // colour.
    RTFLabel1->setTextFormat(Qt::RichText);
    RTFLabel1->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    RTFLabel1->setAttribute(Qt::WA_TranslucentBackground);
    RTFLabel1->setText(QStringLiteral("<span style=\"font-family:'Arial'; font-size:18pt; font-weight:bold;\">"
                                      "<span style=\"color:#ff0000;\">Spot</span>deck</span>"));

    Label2 = makeLabel(this, QStringLiteral("Cartouchier audio"), 204, 40, palette().color(QPalette::WindowText));
    Label2->setObjectName(QStringLiteral("Label2"));
    // Right-aligned on its right edge (289); a font wider than the one it
    // was drawn for makes it grow to the left rather than cut the text.
    const int label2Width = std::max(85, Label2->sizeHint().width());
    // The right edge stays at 204 + 85 = 289. A text 100 pixels wide starts at 189; one of 85 or
    // less starts at 204.
    Label2->setGeometry(204 + 85 - label2Width, 40, label2Width, Label2->sizeHint().height());
    Label2->setAlignment(Qt::AlignRight | Qt::AlignTop);

    Bevel2 = makeLine(this, 16, 56, 273);
    Bevel2->setObjectName(QStringLiteral("Bevel2"));

    // Bullets, captions and values form three rows at y 72, 88 and 104, in columns at x 16, 32 and
    // 112. Moving a row means changing all three.
    Image1 = makeBullet(this, 16, 72);
    Image2 = makeBullet(this, 16, 88);
    Image3 = makeBullet(this, 16, 104);
    Label3 = makeLabel(this, QStringLiteral("Version :"), 32, 72, kMaroon);
    Label4 = makeLabel(this, QStringLiteral("Copyright :"), 32, 88, kMaroon);
    Label5 = makeLabel(this, QStringLiteral("Commentaires :"), 32, 104, kMaroon);

    const TExeInfo info = TExeInfo::Read();
    // The name must be one that TExeInfo::Value knows; a misspelt one would leave the label blank
    // without any error.
    lblVersion = makeLabel(this, info.Value(QStringLiteral("FileVersion")), 112, 72, kYellow);
    lblVersion->setObjectName(QStringLiteral("lblVersion"));
    lblCopyright = makeLabel(this, info.Value(QStringLiteral("LegalCopyright")), 112, 88, kYellow);
    lblCopyright->setObjectName(QStringLiteral("lblCopyright"));
    lblComments = makeLabel(this, info.Value(QStringLiteral("Comments")), 112, 104, kYellow);
    lblComments->setObjectName(QStringLiteral("lblComments"));

    Bevel1 = makeLine(this, 8, 136, 289);
    Bevel1->setObjectName(QStringLiteral("Bevel1"));
    lblThanks = makeLabel(this, QStringLiteral("Remerciements"), 8, 144, kSilver);
    lblThanks->setObjectName(QStringLiteral("lblThanks"));

    JvScrollText1 = new ScrollText(this);
    JvScrollText1->setObjectName(QStringLiteral("JvScrollText1"));
    QFont sf(QStringLiteral("Arial"), 8);
    sf.setStyleHint(QFont::SansSerif);
    JvScrollText1->setFont(sf);
    // ScrollText::paintEvent fills with the Window colour and writes with WindowText, so these two
    // entries set its whole look.
    QPalette sp = JvScrollText1->palette();
    sp.setColor(QPalette::Window, kBlue);
    sp.setColor(QPalette::WindowText, kAqua);
    JvScrollText1->setPalette(sp);
    JvScrollText1->setGeometry(8, 160, 200, 25);
    JvScrollText1->setText(QStringLiteral("A la communauté JEDI (jcl, jvcl)"));

    btnOK = new QPushButton(QStringLiteral("OK"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setGeometry(216, 160, 81, 25);
    // Enter presses this button; Escape closes the box through QDialog's own handling.
    btnOK->setDefault(true);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
}

void TfmAbout::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    // Falls back to the primary screen; with no screen at all the box stays where it is.
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        // Uses the frame, title bar included, because move() places the frame's corner and not the
        // client area's. The available geometry leaves out task bars and docks.
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

void TfmAbout::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // Both ends have x = 0, so the colour changes only from top to bottom. Taking height() here
    // makes the blue end fall on the bottom edge.
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, kAqua);
    g.setColorAt(1, kBlue);
    p.fillRect(rect(), g);
}
