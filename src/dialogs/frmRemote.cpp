#include "dialogs/frmRemote.h"

#include "dialogs/DialogControls.h"
#include "prefs/uUserPrefs.h"

#include "OscServer.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

TfmRemote::TfmRemote(QWidget* parent) : QDialog(parent)
{
    QFont f(QStringLiteral("Tahoma"));
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(11);
    SetupFixedDialog(this, QStringLiteral("fmRemote"), QStringLiteral("Commande à distance"), f, QSize(465, 250));

    cbEnabled = new QCheckBox(QStringLiteral("&Activer la commande à distance (OSC sur UDP)"), this);
    cbEnabled->setObjectName(QStringLiteral("cbEnabled"));
    cbEnabled->setGeometry(16, 16, 433, 21);

    auto* lblPort = new QLabel(QStringLiteral("&Port UDP :"), this);
    lblPort->setGeometry(16, 48, 120, 21);
    edPort = new QSpinBox(this);
    edPort->setObjectName(QStringLiteral("edPort"));
    edPort->setRange(1, 65535);
    edPort->setGeometry(140, 48, 90, 21);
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

    lblState = new QLabel(this);
    lblState->setObjectName(QStringLiteral("lblState"));
    lblState->setWordWrap(true);
    lblState->setGeometry(16, 168, 433, 36);

    btnOK = new QPushButton(QStringLiteral("OK"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setGeometry(297, 216, 73, 25);
    btnOK->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("Annuler"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(376, 216, 73, 25);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(edAllowFrom, &QLineEdit::textChanged, this, [this] { lblError->clear(); });
}

void TfmRemote::Params_Get(const QString& state)
{
    cbEnabled->setChecked(UserPrefs.OscEnabled);
    edPort->setValue(UserPrefs.OscPort);
    edAllowFrom->setText(UserPrefs.OscAllowFrom);
    lblState->setText(state);
}

void TfmRemote::Params_Set()
{
    UserPrefs.OscEnabled = cbEnabled->isChecked();
    UserPrefs.OscPort = edPort->value();
    UserPrefs.OscAllowFrom = edAllowFrom->text().trimmed();
}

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

void TfmRemote::accept()
{
    if (checkAllowFrom())
        QDialog::accept();
}
