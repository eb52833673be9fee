/*
 * Builds the modal message boxes and file dialogs, and returns plain results: a button index, a
 * path or a list of paths. The file functions ask their hooks first and show nothing when one
 * answers. Otherwise they use Qt's own dialog with an icon provider that looks only at the kind of
 * entry, and return paths with native separators.
 */
#include "platform/ui/Dialogs.h"

#include <QAbstractButton>
#include <QAbstractFileIconProvider>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QPushButton>

std::function<QString(const FileDialogRequest&)> FileDialogHook;
std::function<QStringList(const FileDialogRequest&)> FilesDialogHook;

namespace {
// Icons and type names from the kind of entry alone. The stock provider asks
// the MIME database, which opens files to look at their first bytes: a pipe,
// a device or a file under /proc would then block the dialog for good.
class PlainIconProvider : public QAbstractFileIconProvider {
public:
    QIcon icon(IconType type) const override { return QAbstractFileIconProvider::icon(type); }
    QIcon icon(const QFileInfo& info) const override
    {
        if (info.isDir())
            return QAbstractFileIconProvider::icon(Folder);
        // Pipes and devices get the file icon as well; only type() tells them apart.
        return QAbstractFileIconProvider::icon(File);
    }
    QString type(const QFileInfo& info) const override
    {
        if (info.isDir())
            return QStringLiteral("Dossier");
        if (info.isFile())
            return QStringLiteral("Fichier");
        return QStringLiteral("Autre");
    }
};
}

// Keeps the buttons in the caller's order in a list of its own, since the box may lay them out
// differently, and finds the answer by looking up the clicked button there. An index outside the
// list sets no default or escape button.
int MessageDlg(QWidget* parent, const QString& caption, const QString& text, QMessageBox::Icon icon,
               const QStringList& buttons, int defaultIndex, int escapeIndex)
{
    QMessageBox box(icon, caption, text, QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);   // card names are shown as written
    QList<QAbstractButton*> list;
    for (int i = 0; i < buttons.size(); ++i) {
        QPushButton* b = box.addButton(buttons.at(i), QMessageBox::ActionRole);
        list << b;
        if (i == defaultIndex)
            box.setDefaultButton(b);
    }
    if (escapeIndex >= 0 && escapeIndex < list.size())
        box.setEscapeButton(list.at(escapeIndex));
    box.exec();
    const int idx = int(list.indexOf(box.clickedButton()));
    // No listed button was clicked, so the box was closed some other way: that counts as the
    // escape answer.
    if (idx < 0)
        return escapeIndex;
    return idx;
}

void ShowMessage(QWidget* parent, const QString& text)
{
    QMessageBox box(QMessageBox::NoIcon, QApplication::applicationName(), text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

QString ExecFileDialog(QWidget* parent, const FileDialogRequest& r)
{
    if (FileDialogHook)
        return FileDialogHook(r);
    QFileDialog dlg(parent, r.caption, r.initialDir);
    // our own widgets, so that nothing but names and kinds is read
    dlg.setOption(QFileDialog::DontUseNativeDialog, true);
    PlainIconProvider icons;
    dlg.setIconProvider(&icons);
    dlg.setAcceptMode(r.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dlg.setFileMode(r.save ? QFileDialog::AnyFile : QFileDialog::AnyFile);
    dlg.setNameFilter(r.filterName);
    if (!r.defaultSuffix.isEmpty())
        dlg.setDefaultSuffix(r.defaultSuffix);
    // An existing file is written into without asking.
    dlg.setOption(QFileDialog::DontConfirmOverwrite, true);
    // An absolute proposed name overrides initialDir: "/a/b/c.dat" opens the dialog in /a/b with
    // c.dat proposed. A bare name leaves the folder as it was.
    if (!r.fileName.isEmpty()) {
        const QFileInfo fi(r.fileName);
        if (fi.isAbsolute())
            dlg.setDirectory(fi.absolutePath());
        dlg.selectFile(fi.fileName());
    }
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty())
        return QString();
    return QDir::toNativeSeparators(dlg.selectedFiles().constFirst());
}

QStringList ExecOpenFilesDialog(QWidget* parent, const FileDialogRequest& r)
{
    if (FilesDialogHook)
        return FilesDialogHook(r);
    // The single-file hook stands in here only when the list hook is unset. Its empty answer means
    // cancelled and must become an empty list, not a list holding one empty path.
    if (FileDialogHook) {
        const QString one = FileDialogHook(r);
        return one.isEmpty() ? QStringList() : QStringList{one};
    }
    QFileDialog dlg(parent, r.caption, r.initialDir);
    dlg.setOption(QFileDialog::DontUseNativeDialog, true);
    PlainIconProvider icons;
    dlg.setIconProvider(&icons);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    dlg.setFileMode(QFileDialog::ExistingFiles);
    dlg.setNameFilter(r.filterName);
    if (dlg.exec() != QDialog::Accepted)
        return {};
    QStringList files;
    for (const QString& f : dlg.selectedFiles())
        files << QDir::toNativeSeparators(f);
    return files;
}
