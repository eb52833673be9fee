// Qt's own dialogs and standard buttons speak French, whatever the
// desktop's language: the file dialog, the colour dialog, message boxes.
#include "app/uApp.h"

#include <QColorDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

// Builds one dialog per data row without showing it, collects the texts of its buttons and labels,
// then requires the French strings and rejects the English ones. The rows name the dialog and both
// lists; the application object created in main must exist first, since its QtFrench() is checked
// before a dialog is built.
class TestQtFrench : public QObject {
    Q_OBJECT
    static QStringList texts(QWidget* w)
    {
        QStringList out;
        // The search is recursive, so buttons nested inside a button box are found too; those
        // without text, such as icon-only ones, are skipped.
        for (auto* b : w->findChildren<QAbstractButton*>())
            if (!b->text().isEmpty())
                out << b->text();
        for (auto* l : w->findChildren<QLabel*>())
            if (!l->text().isEmpty())
                out << l->text();
        return out;
    }

private slots:
    void dialogs_data()
    {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QStringList>("french");
        QTest::addColumn<QStringList>("english");
        // Entries are compared whole, mnemonic included: "Ouvrir" would not match "&Ouvrir".
        QTest::newRow("file") << "file" << QStringList{"&Ouvrir", "Annuler", "Voir dans :", "&Nom de fichier :"}
                              << QStringList{"&Open", "Cancel", "Look in:", "File &name:"};
        QTest::newRow("colour") << "colour" << QStringList{"Annuler", "Couleurs de &base", "&Rouge :"}
                                << QStringList{"Cancel", "&Basic colors", "&Red:"};
        QTest::newRow("message box") << "box" << QStringList{"&Oui", "&Non", "Annuler"}
                                     << QStringList{"&Yes", "&No", "Cancel"};
    }
    void dialogs()
    {
        QFETCH(QString, dialog);
        QFETCH(QStringList, french);
        QFETCH(QStringList, english);
        QVERIFY(static_cast<TApplication*>(qApp)->QtFrench());
        std::unique_ptr<QWidget> w;
        if (dialog == "file") {
            auto* f = new QFileDialog(nullptr, "x", QDir::tempPath());
            // A native dialog is drawn by the platform, which would leave no Qt child widgets to
            // read the texts from.
            f->setOption(QFileDialog::DontUseNativeDialog, true);
            f->setAcceptMode(QFileDialog::AcceptOpen);
            w.reset(f);
        } else if (dialog == "colour") {
            auto* c = new QColorDialog;
            c->setOption(QColorDialog::DontUseNativeDialog, true);
            w.reset(c);
        } else {
            w.reset(new QMessageBox(QMessageBox::Question, "x", "y",
                                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel));
        }
        const QStringList seen = texts(w.get());
        for (const QString& t : french)
            QVERIFY2(seen.contains(t), qPrintable(t + " not in " + seen.join(" | ")));
        // Catches an English text left beside the French ones.
        for (const QString& t : english)
            QVERIFY2(!seen.contains(t), qPrintable(t));
    }
};

int main(int argc, char** argv)
{
    // the desktop speaks English
    qputenv("LANG", "en_US.UTF-8");
    // LC_ALL outranks LANG and the other LC_ variables, so an inherited value cannot win; both are
    // set before the application exists, ahead of Qt reading the locale.
    qputenv("LC_ALL", "en_US.UTF-8");
    TApplication app(argc, argv);
    TestQtFrench tc;
    return QTest::qExec(&tc, argc, argv);
}
#include "test_qt_french.moc"
