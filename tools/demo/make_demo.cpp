// spotdeck_demo FOLDER: writes a small demo card set into FOLDER when it has
// no "Cards.dat" yet: a few short sounds made here, logos, colours,
// shortcuts and MIDI notes. An existing "Cards.dat" is never touched.
#include "platform/ini/IniFile.h"
#include "cards/uCards.h"
#include "cards/uCardsFile.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cmath>
#include <cstdio>
#include <sndfile.h>
#include <vector>

namespace {
// Synthesizes chimes as WAV files, paints small BMP logos and stores the cards that point to them
// through the INI-backed card functions. main walks a fixed table: for each row it fills a TCard,
// has writeChime and, where there is a logo text, writeLogo create the media under the "demo"
// subfolder, then hands the card to CardsFile_WriteCard. Commit comes last, after the sounds, and
// a sound file that cannot be opened ends the run before it. The sample rate here sets both the
// note lengths in frames and the rate in the WAV header, so the two must stay the same.
constexpr int kRate = 48000;

// Notes with a soft attack and an exponential decay.
bool writeChime(const QString& path, const std::vector<double>& freqs, double noteSeconds)
{
    const long perNote = long(noteSeconds * kRate);
    // Half a second is added after the last note for its tail. Four notes of 0.25 s give 4 * 12000
    // + 24000 = 72000 frames, or 1.5 s.
    std::vector<float> buf(size_t(perNote * long(freqs.size()) + kRate / 2), 0.0f);
    for (size_t n = 0; n < freqs.size(); ++n) {
        // Each note sounds half a second past its own slot, so its tail is mixed into the
        // following notes; hence the += below.
        for (long i = 0; i < perNote + kRate / 2; ++i) {
            const size_t at = size_t(long(n) * perNote + i);
            if (at >= buf.size())
                break;
            const double t = double(i) / kRate;
            // The ramp reaches 1 after 5 ms (240 frames), which avoids a click at the start; the
            // decay has fallen to about 0.14 after half a second.
            const double env = std::min(1.0, t * 200.0) * std::exp(-t * 4.0);
            const double f = freqs[n];
            // Fundamental plus a weaker octave. One note stays within 0.3 * 1.3 = 0.39, which
            // leaves headroom below 1.0 where tails overlap.
            buf[at] += float(0.3 * env * (std::sin(2 * M_PI * f * t) + 0.3 * std::sin(4 * M_PI * f * t)));
        }
    }
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!f)
        return false;
    sf_writef_float(f, buf.data(), sf_count_t(buf.size()));
    sf_close(f);
    return true;
}

// Needs the QGuiApplication made in main, because it draws text with a QFont.
bool writeLogo(const QString& path, const QColor& color, const QString& text)
{
    QImage img(96, 48, QImage::Format_RGB32);
    img.fill(color);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::white);
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(20);
    font.setBold(true);
    p.setFont(font);
    p.drawText(img.rect(), Qt::AlignCenter, text);
    // Painting must be finished before the image is saved.
    p.end();
    return img.save(path, "BMP");
}
}

int main(int argc, char** argv)
{
    // Must be set before the QGuiApplication is constructed, which picks its platform plugin then;
    // no display is needed this way.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: spotdeck_demo FOLDER\n");
        return 2;
    }
    const QDir target(QString::fromLocal8Bit(argv[1]));
    const QString cardsFile = target.filePath(QStringLiteral("Cards.dat"));
    if (QFileInfo::exists(cardsFile)) {
        std::printf("spotdeck_demo: %s exists, left as it is\n", qPrintable(cardsFile));
        return 0;
    }
    // Also creates the target folder itself and missing parents; succeeds when the folder is
    // already there.
    if (!target.mkpath(QStringLiteral("demo"))) {
        std::fprintf(stderr, "spotdeck_demo: cannot create %s/demo\n", qPrintable(target.path()));
        return 1;
    }
    // Absolute, so the media paths put in the cards do not depend on the current directory.
    const QString demo = target.absoluteFilePath(QStringLiteral("demo"));

    struct Demo {
        const char* name;
        const char* rem1;
        std::vector<double> notes;
        double noteSeconds;
        // Red is the low byte: 0x80FFFF is red FF, green FF, blue 80, a pale yellow.
        int color;          // 0x00BBGGRR
        const char* shortcut;
        int note;
        bool dbl;
        QColor logo;
        // Null means no logo: the card keeps its default LogoFileName.
        const char* logoText;
    };
    const std::vector<Demo> demos = {
        {"Générique", "Ouverture d'antenne", {523.25, 659.25, 783.99, 1046.5}, 0.18, 0x80FFFF, "F1", 60, false,
         QColor(200, 60, 30), "ON AIR"},
        {"Flash info", "Avant les titres", {880, 880, 1318.5}, 0.15, 0xFFC080, "F2", 62, false,
         QColor(30, 60, 160), "INFO"},
        {"Météo", "Bulletin météo", {659.25, 783.99, 987.77}, 0.22, 0xC0FFC0, "F3", 64, false,
         QColor(20, 140, 60), "METEO"},
        {"Virgule", "Transition courte", {1046.5, 1568}, 0.10, 0xFFFFFF, "F4", 65, false, QColor(), nullptr},
        {"Fin d'émission", "Double-clic requis", {783.99, 659.25, 523.25, 392}, 0.25, 0xC0C0FF, "CTRL+F1", 67,
         true, QColor(90, 30, 110), "FIN"},
    };

    IniFile ini(cardsFile);
    CardsFile_WriteCount(ini, int(demos.size()));
    int number = 0;
    for (const Demo& d : demos) {
        // Cards and their media files are numbered from 1.
        ++number;
        TCard c;
        c.CardName = QString::fromUtf8(d.name);
        c.CardColor = d.color;
        c.Rem1 = QString::fromUtf8(d.rem1);
        c.Rem2 = QStringLiteral("Carte de démonstration");
        c.AudioFileName = demo + QStringLiteral("/demo%1.wav").arg(number);
        if (!writeChime(c.AudioFileName, d.notes, d.noteSeconds)) {
            std::fprintf(stderr, "spotdeck_demo: cannot write %s\n", qPrintable(c.AudioFileName));
            return 1;
        }
        if (d.logoText) {
            c.LogoFileName = demo + QStringLiteral("/logo%1.bmp").arg(number);
            writeLogo(c.LogoFileName, d.logo, QString::fromUtf8(d.logoText));
        }
        c.TrigEventKeyboard = true;
        c.TrigEventKeyboardShortcut = QString::fromLatin1(d.shortcut);
        c.TrigEventClick = true;
        c.TrigEventDblClickNeeded = d.dbl;
        c.TrigEventMidiIn = true;
        c.TrigEventMidiInChannel = 1;
        c.TrigEventMidiInNote = d.note;
        CardsFile_WriteCard(ini, number, c);
    }
    try {
        ini.Commit();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "spotdeck_demo: %s\n", e.what());
        return 1;
    }
    std::printf("spotdeck_demo: demo card set written to %s\n", qPrintable(cardsFile));
    return 0;
}
