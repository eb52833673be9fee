// The About box: program name, version information of the build and thanks.
#pragma once

#include <QDialog>
#include <QString>

class QFrame;
class QLabel;
class QPushButton;
class ScrollText;

// The version information of the build, read by entry name. An entry the
// build does not carry reads as empty text.
struct TExeInfo {
    QString FileVersion;
    QString ProductVersion;
    QString FileDescription;
    QString ProductName;
    QString LegalCopyright;
    QString Comments;

    static TExeInfo Read();
    QString Value(const QString& entry) const;
};

class TfmAbout : public QDialog {
    Q_OBJECT
public:
    explicit TfmAbout(QWidget* parent = nullptr);

    QLabel* ProgramIcon = nullptr;
    QLabel* RTFLabel1 = nullptr;
    QLabel* Label2 = nullptr;
    QFrame* Bevel2 = nullptr;
    QLabel* Image1 = nullptr;
    QLabel* Image2 = nullptr;
    QLabel* Image3 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label5 = nullptr;
    QLabel* lblVersion = nullptr;
    QLabel* lblCopyright = nullptr;
    QLabel* lblComments = nullptr;
    QFrame* Bevel1 = nullptr;
    QLabel* lblThanks = nullptr;
    ScrollText* JvScrollText1 = nullptr;
    QPushButton* btnOK = nullptr;

protected:
    void paintEvent(QPaintEvent* e) override;
    void showEvent(QShowEvent* e) override;
};
