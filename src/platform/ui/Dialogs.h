// Message boxes and file dialogs of the program. Each box is modal and holds
// the program's own button texts. Tests answer them like a user would, or
// through the file-dialog hook.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

// Shows a box with the given buttons (texts as given, "&" marks the access
// key). Returns the index of the button pressed; Escape and the close box
// answer escapeIndex (-1: they do nothing).
int MessageDlg(QWidget* parent, const QString& caption, const QString& text, QMessageBox::Icon icon,
               const QStringList& buttons, int defaultIndex, int escapeIndex);
// A plain box with the text and an OK button.
void ShowMessage(QWidget* parent, const QString& text);

struct FileDialogRequest {
    bool save = false;
    QString caption;
    QString initialDir;
    QString fileName;      // proposed name
    QString filterName;    // "Fichiers Cartouches (*.dat)"
    QString defaultSuffix; // without the dot; added when the user types none
};
// Returns the chosen full path, or an empty text when cancelled.
QString ExecFileDialog(QWidget* parent, const FileDialogRequest& r);
// When set, ExecFileDialog asks it instead of showing a dialog.
extern std::function<QString(const FileDialogRequest&)> FileDialogHook;
// An open dialog in which several existing files can be chosen at once.
// Returns the chosen full paths, none when cancelled.
QStringList ExecOpenFilesDialog(QWidget* parent, const FileDialogRequest& r);
// When set, ExecOpenFilesDialog asks it instead of showing a dialog; when
// only FileDialogHook is set, that one is asked (one file, or none).
extern std::function<QStringList(const FileDialogRequest&)> FilesDialogHook;
