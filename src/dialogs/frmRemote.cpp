/*
 * Edits the OSC remote control settings and the link between a main machine and its backup.
 * Params_Get fills the controls from UserPrefs and shows the state text given by the caller. OK
 * goes through accept(), which keeps the dialog open until the allowed addresses and the peer can
 * be parsed. Params_Set does no checking of its own, so it belongs after an accepted dialog. Both
 * checks report in lblError, which is cleared as soon as a field they depend on changes.
 */
#include "dialogs/frmRemote.h"

#include "dialogs/DialogControls.h"
#include "prefs/uUserPrefs.h"

#include "OscServer.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <algorithm>

TfmRemote::TfmRemote(QWidget* parent) : QDialog(parent)
{
    QFont f(QStringLiteral("Tahoma"));
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(11);
    SetupFixedDialog(this, QStringLiteral("fmRemote"), QStringLiteral("Commande à distance"), f, QSize(465, 330));

    cbEnabled = new QCheckBox(QStringLiteral("&Activer la commande à distance (OSC sur UDP)"), this);
    cbEnabled->setObjectName(QStringLiteral("cbEnabled"));
    cbEnabled->setGeometry(16, 16, 433, 21);

    auto* lblPort = new QLabel(QStringLiteral("&Port UDP :"), this);
    lblPort->setGeometry(16, 48, 120, 21);
    edPort = new QSpinBox(this);
    edPort->setObjectName(QStringLiteral("edPort"));
    // Port 0 is left out because it names no fixed port; 65535 is the highest UDP port. setValue
    // clamps a stored value to this range.
    edPort->setRange(1, 65535);
    edPort->setGeometry(140, 48, 90, 21);
    // The buddy makes the label's & shortcut move the focus to the field.
    lblPort->setBuddy(edPort);

    auto* lblAllow = new QLabel(QStringLiteral("Adresses a&utorisées en plus de 127.0.0.1 (séparées par des virgules) :"), this);
    lblAllow->setGeometry(16, 80, 433, 18);
    edAllowFrom = new QLineEdit(this);
    edAllowFrom->setObjectName(QStringLiteral("edAllowFrom"));
    edAllowFrom->setGeometry(16, 100, 433, 21);
    lblAllow->setBuddy(edAllowFrom);
    auto* lblHint = new QLabel(
        QStringLiteral("Sans adresse autorisée, seul cet ordinateur (127.0.0.1) peut commander Spotdeck."), this);
    lblHint->setGeometry(16, 124, 433, 18);
    lblError = new QLabel(this);
    lblError->setObjectName(QStringLiteral("lblError"));
    lblError->setStyleSheet(QStringLiteral("QLabel { color: #C00000; }"));
    lblError->setGeometry(16, 144, 433, 18);

    // a main machine and its backup: the link runs on the same port
    auto* lblRole = new QLabel(QStringLiteral("&Rôle de cet ordinateur :"), this);
    lblRole->setGeometry(16, 170, 150, 21);
    cbRole = new QComboBox(this);
    cbRole->setObjectName(QStringLiteral("cbRole"));
    // The item data, not the French text, is what gets stored in UserPrefs.BackupRole. "Seul" has
    // empty data and must stay first, since index 0 is tested elsewhere as "no other computer".
    cbRole->addItem(QStringLiteral("Seul"), QString());
    cbRole->addItem(QStringLiteral("Principal"), QStringLiteral("main"));
    cbRole->addItem(QStringLiteral("Secours"), QStringLiteral("backup"));
    cbRole->setGeometry(170, 170, 120, 21);
    lblRole->setBuddy(cbRole);
    auto* lblPeer = new QLabel(QStringLiteral("Autre A&utre ordinateur (adresse:port) :ordinateur (adresse:port) :"), this);
    lblPeer->setGeometry(16, 198, 200, 21);
    edPeer = new QLineEdit(this);
    edPeer->setObjectName(QStringLiteral("edPeer"));
    edPeer->setPlaceholderText(QStringLiteral("192.168.1.20:9000"));
    edPeer->setGeometry(220, 198, 229, 21);
    lblPeer->setBuddy(edPeer);
    // Connected after the items are added and edPeer exists, because adding the first item already
    // changes the current index. The message is cleared too, as the peer check depends on the
    // role.
    connect(cbRole, &QComboBox::currentIndexChanged, this, [this] {
        edPeer->setEnabled(cbRole->currentIndex() != 0);
        lblError->clear();
    });
    connect(edPeer, &QLineEdit::textChanged, this, [this] { lblError->clear(); });

    lblState = new QLabel(this);
    lblState->setObjectName(QStringLiteral("lblState"));
    lblState->setWordWrap(true);
    lblState->setGeometry(16, 230, 433, 54);

    btnOK = new QPushButton(QStringLiteral("OK"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setGeometry(297, 296, 73, 25);
    btnOK->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("Annuler"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(376, 296, 73, 25);
    // accept is virtual, so this connection reaches TfmRemote::accept and its checks.
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(edAllowFrom, &QLineEdit::textChanged, this, [this] { lblError->clear(); });
}

void TfmRemote::Params_Get(const QString& state)
{
    cbEnabled->setChecked(UserPrefs.OscEnabled);
    edPort->setValue(UserPrefs.OscPort);
    edAllowFrom->setText(UserPrefs.OscAllowFrom);
    // findData gives -1 for a role that is not listed, and max turns that into 0, "Seul".
    cbRole->setCurrentIndex(std::max(0, cbRole->findData(UserPrefs.BackupRole)));
    edPeer->setText(UserPrefs.BackupPeer);
    // Needed besides the signal handler: when the role is "Seul" the index stays 0, no change is
    // signalled, and the field would remain enabled.
    edPeer->setEnabled(cbRole->currentIndex() != 0);
    lblState->setText(state);
}

void TfmRemote::Params_Set()
{
    UserPrefs.OscEnabled = cbEnabled->isChecked();
    UserPrefs.OscPort = edPort->value();
    UserPrefs.OscAllowFrom = edAllowFrom->text().trimmed();
    // Stores "main", "backup" or an empty string.
    UserPrefs.BackupRole = cbRole->currentData().toString();
    UserPrefs.BackupPeer = edPeer->text().trimmed();
}

// Returns true when the list can be parsed. Otherwise it shows the entry the parser rejected and
// moves the focus to the field. The parsed addresses are dropped: Params_Set stores the text
// itself.
bool TfmRemote::checkAllowFrom()
{
    std::vector<in_addr_t> allow;
    std::string bad;
    if (osc::ParseAllowFrom(edAllowFrom->text().toStdString(), &allow, &bad))
        return true;
    lblError->setText(QStringLiteral("Adresse non valide : %1").arg(QString::fromStdString(bad)));
    edAllowFrom->setFocus();
    return false;
}

bool TfmRemote::checkPeer()
{
    sockaddr_in peer{};
    // With "Seul" the peer is not parsed, so an empty or half-typed address does not block OK. For
    // the other two roles it must parse, and the resulting address is dropped.
    if (cbRole->currentIndex() == 0 || osc::ParsePeer(edPeer->text().toStdString(), &peer))
        return true;
    lblError->setText(QStringLiteral("Autre ordinateur non valide : adresse IPv4 et port, par exemple 192.168.1.20:9000"));
    edPeer->setFocus();
    return false;
}

// The checks run in order and the second is skipped when the first fails, so lblError and the
// focus point to the same field. On failure QDialog::accept is not called and the dialog stays
// open. The allowed addresses are checked even when remote control is switched off.
void TfmRemote::accept()
{
    if (checkAllowFrom() && checkPeer())
        QDialog::accept();
}
