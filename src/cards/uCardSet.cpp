// The card set on show: its file (open, save, ask-to-save), its cards'
// values in the wall's slots, colours and logos, and the editing operations.
#include "cards/uCardSet.h"

#include "app/uAppCore.h"
#include "cards/uCards.h"

#include "platform/ui/ColorValue.h"
#include "platform/ui/Dialogs.h"
#include "platform/ini/IniFile.h"
#include "app/uRes.h"
#include "cards/uCardsFile.h"
#include "cards/uCardFileWatch.h"

#include <QDateTime>
#include <QFutureWatcher>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QThread>
#include <QTimer>
#include <QHash>
#include <QMutex>
#include <QtConcurrent>
#include <QImageReader>
#include <QScrollBar>

namespace {
// Logos of the card set on show, decoded once per file and shared by the
// cards that show them. An entry serves only while the file keeps its size
// and modification time. A load empties it (the cards that held the old
// pictures are gone) and fills it from a few threads at once.
struct LogoCacheEntry {
    qint64 size;
    QDateTime modified;
    QSize area;
    QImage image;
};
QMutex logoCacheMutex;
QHash<QString, LogoCacheEntry> logoCache;
constexpr int kLogoCacheLimit = 4096;

// The reader for a logo file, by its extension in any case: BMP or JPEG;
// an empty format for any other kind.
QByteArray logoFormat(const QString& sFileName)
{
    const qsizetype dot = sFileName.lastIndexOf(QLatin1Char('.'));
    const QString ext = dot >= 0 ? sFileName.mid(dot).toUpper() : QString();
    if (ext == QLatin1String(".BMP"))
        return "bmp";
    if (ext == QLatin1String(".JPG") || ext == QLatin1String(".JPEG"))
        return "jpeg";
    return QByteArray();
}

// The decoded logo (null when it cannot be read). Safe from any thread.
QImage decodeLogo(const QString& sFileName, const QByteArray& format, const QSize& area)
{
    const QFileInfo fi(sFileName);
    const QString key = fi.absoluteFilePath() + QLatin1Char('|') + QString::fromLatin1(format);
    {
        QMutexLocker lock(&logoCacheMutex);
        auto hit = logoCache.constFind(key);
        if (hit != logoCache.constEnd() && hit->size == fi.size() && hit->modified == fi.lastModified() &&
            hit->area == area)
            return hit->image;
    }
    QImageReader reader(sFileName, format);
    reader.setDecideFormatFromContent(false);
    // A picture much larger than the card's picture area is decoded at a
    // size that still covers the area, so that a huge logo costs no more
    // memory than a small one.
    const QSize full = reader.size();
    if (full.isValid() && area.isValid() && (full.width() > 4 * area.width() || full.height() > 4 * area.height()))
        reader.setScaledSize(full.scaled(area, Qt::KeepAspectRatioByExpanding));
    QImage img;
    if (!reader.read(&img) || img.isNull())
        return QImage();
    QMutexLocker lock(&logoCacheMutex);
    if (logoCache.size() >= kLogoCacheLimit)
        logoCache.clear();
    logoCache.insert(key, LogoCacheEntry{fi.size(), fi.lastModified(), area, img});
    return img;
}
}

TCardSet::TCardSet(CardListView* wall, QWidget* dialogParent)
    : QObject(wall), lstCards(wall), m_dialogParent(dialogParent), m_fileWatch(new TCardFileWatch(this)),
      m_recheck(new QFutureWatcher<Located>(this))
{
    lstCards->SetFileMissingText(Res::FileNotFound);
    connect(m_fileWatch, &TCardFileWatch::NamesChanged, this, &TCardSet::Sounds_Changed);
    connect(m_recheck, &QFutureWatcher<Located>::finished, this, &TCardSet::Sounds_RecheckDone);
}

TCardSet::~TCardSet()
{
    // A pass works on copies only, so one that is held by a folder that does
    // not answer (a dead network share) is let go after a while rather than
    // hold the closing of the program.
    m_recheck->disconnect(this);
    QDeadlineTimer deadline(2000);
    while (m_recheck->isRunning() && !deadline.hasExpired())
        QThread::msleep(5);
}

// ---- Loudness of the sounds ----

void TCardSet::SetLoudness(LoudnessWorker* worker)
{
    if (m_loudness)
        m_loudness->disconnect(this);
    m_loudness = worker;
    if (!m_loudnessTell) {
        // the measures that came in one go reach the cards in one go
        m_loudnessTell = new QTimer(this);
        m_loudnessTell->setSingleShot(true);
        m_loudnessTell->setInterval(0);
        connect(m_loudnessTell, &QTimer::timeout, this, &TCardSet::Loudness_Tell);
    }
    if (!worker)
        return;
    connect(worker, &LoudnessWorker::Measured, this, [this](const QString& file) {
        m_loudnessArrived.insert(file);
        m_loudnessTell->start();
    });
    // what is known already
    QStringList files;
    for (const QString& f : std::as_const(m_soundFiles))
        if (!f.isEmpty())
            files << f;
    Loudness_Measure(files, false);
}

LoudnessWorker::Result TCardSet::Card_Loudness(const CardViewCard* card) const
{
    if (!m_loudness || !card)
        return {};
    return m_loudness->Known(Card_SoundFileKnown(card));
}

void TCardSet::Loudness_Measure(const QStringList& files, bool urgent)
{
    if (m_loudness && !files.isEmpty())
        m_loudness->Measure(files, urgent);
}

void TCardSet::Loudness_Tell()
{
    const QSet<QString> arrived = std::exchange(m_loudnessArrived, {});
    QList<CardViewCard*> cards;
    for (int i = 0; i < lstCards->Count(); ++i) {
        CardViewCard* c = lstCards->Item(i);
        if (arrived.contains(LoudnessWorker::Key(Card_SoundFileKnown(c))))
            cards << c;
    }
    if (!cards.isEmpty())
        emit CardsLoudnessKnown(cards);
}

// ---- Where the sounds are ----

QString TCardSet::Card_SoundFile(const CardViewCard* card, std::optional<QString>* locateIn)
{
    if (locateIn)
        locateIn->reset();
    if (!card)
        return QString();
    const QString name = card->AsString(ctiAudioFileName);
    const auto it = m_soundFiles.constFind(name);
    if (it != m_soundFiles.constEnd())
        return it->isEmpty() ? name : *it;
    // not looked for yet: a share that hangs must not hold the window, so
    // whoever plays it looks for it, and the set looks too (for the next
    // firing and the missing-file band)
    if (!name.isEmpty()) {
        if (locateIn)
            *locateIn = m_setFolder;
        Sounds_Changed({name});
    }
    return name;
}

QString TCardSet::Card_SoundFileKnown(const CardViewCard* card) const
{
    if (!card)
        return QString();
    const QString name = card->AsString(ctiAudioFileName);
    const auto it = m_soundFiles.constFind(name);
    return it != m_soundFiles.constEnd() && !it->isEmpty() ? *it : name;
}

// True when the name depends on a folder that was not watched before.
bool TCardSet::Sound_Located(const QString& name, const CardFileLocation& loc)
{
    m_soundFiles.insert(name, loc.file);
    return m_fileWatch->SetFolders(name, loc.folders);
}

void TCardSet::soundsChanged()
{
    m_cardsOfName.clear();
    m_cardsOfNameValid = false;
    emit SoundsChanged();
    // the index made now, with the rest of the change's cost, rather than
    // at the first change of a folder
    (void)Sounds_CardsNamed({});
}

// The cards whose sound has one of these names, from the index of names;
// an index that no longer matches the wall is made again.
QList<CardViewCard*> TCardSet::Sounds_CardsNamed(const QSet<QString>& names)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!m_cardsOfNameValid) {
            m_cardsOfName.clear();
            for (int i = 0; i < lstCards->Count(); ++i) {
                const QString name = lstCards->Item(i)->AsString(ctiAudioFileName);
                if (!name.isEmpty())
                    m_cardsOfName[name].append(i);
            }
            m_cardsOfNameValid = true;
        }
        QList<CardViewCard*> cards;
        bool stale = false;
        for (const QString& name : names) {
            const auto it = m_cardsOfName.constFind(name);
            if (it == m_cardsOfName.constEnd())
                continue;
            for (const int i : *it) {
                CardViewCard* c = i < lstCards->Count() ? lstCards->Item(i) : nullptr;
                stale = stale || !c || c->AsString(ctiAudioFileName) != name;
                if (!stale)
                    cards.append(c);
            }
        }
        if (!stale)
            return cards;
        m_cardsOfNameValid = false;
    }
    return {};
}

// Every card whose sound has one of these names shows whether it is found.
void TCardSet::Sounds_Mark(const QSet<QString>& names)
{
    const QList<CardViewCard*> cards = Sounds_CardsNamed(names);
    for (CardViewCard* c : cards)
        c->SetFileMissing(m_soundFiles.value(c->AsString(ctiAudioFileName)).isEmpty());
    if (!cards.isEmpty())
        emit SoundFilesChanged(cards);
}

// The sounds of every card looked for anew, away from the window's thread
// (a slow or dead network folder must not hold the wall): after a load, or
// when the set's file moved to another folder. Until a name has its answer,
// firing finds it by itself (Card_SoundFile).
void TCardSet::Sounds_LocateAll(bool keepAnswers)
{
    ++m_setGeneration;
    m_recheckNames.clear();
    m_fileWatch->Clear();
    if (keepAnswers) {
        for (auto it = m_soundFiles.constBegin(); it != m_soundFiles.constEnd(); ++it)
            if (!it.value().isEmpty())
                m_soundKept.insert(it.key(), it.value());
    } else {
        // another set: what waited to be measured for the old one is dropped
        if (m_loudness)
            m_loudness->MeasureSet({});
        m_soundKept.clear();
        m_soundFiles.clear();
        for (int i = 0; i < lstCards->Count(); ++i)
            lstCards->Item(i)->SetFileMissing(false);
    }
    QStringList names;
    names.reserve(lstCards->Count());
    for (int i = 0; i < lstCards->Count(); ++i) {
        const QString name = lstCards->Item(i)->AsString(ctiAudioFileName);
        if (!name.isEmpty())
            names << name;
    }
    names.removeDuplicates();
    Sounds_Changed(names);
}

// A watched folder changed: only the names that depend on it are looked
// for again, away from the window's thread, one pass at a time.
void TCardSet::Sounds_Changed(const QStringList& names)
{
    for (const QString& n : names)
        m_recheckNames.insert(n);
    Sounds_RecheckNext();
}

void TCardSet::Sounds_RecheckNext()
{
    // busy until its results are taken, not only while it runs: a new
    // future would drop the report of one that has just ended
    if (m_recheckBusy || m_recheckNames.isEmpty())
        return;
    m_recheckBusy = true;
    const QStringList names(m_recheckNames.begin(), m_recheckNames.end());
    m_recheckNames.clear();
    m_recheckGeneration = m_setGeneration;
    const QString folder = m_setFolder;
    const QHash<QString, QString> kept = m_soundKept;
    m_recheck->setFuture(QtConcurrent::run([names, folder, kept] {
        CardFolderListings listings;
        Located out;
        out.reserve(names.size());
        for (const QString& n : names) {
            CardFileLocation loc = LocateCardFile(n, folder, &listings);
            // found from the folder the set was in before it was saved
            // elsewhere: still played while it is there
            const QString before = kept.value(n);
            if (loc.file.isEmpty() && !before.isEmpty() && QFileInfo(before).isFile()) {
                loc.file = before;
                loc.folders << QFileInfo(before).absolutePath();
            }
            out.append({n, loc});
        }
        return out;
    }));
}

void TCardSet::Sounds_RecheckDone()
{
    m_recheckBusy = false;
    if (m_recheckGeneration == m_setGeneration) {
        const Located found = m_recheck->result();
        QSet<QString> names;
        for (const auto& [name, loc] : found) {
            const auto before = m_soundFiles.constFind(name);
            if (before == m_soundFiles.constEnd() || *before != loc.file)
                names.insert(name);
            // a folder watched only now (made meanwhile, say): what it got
            // before the watch began is seen by one more look
            if (Sound_Located(name, loc))
                m_recheckNames.insert(name);
        }
        if (!names.isEmpty())
            Sounds_Mark(names);
        // measured (again when they changed) once found
        QStringList files;
        for (const auto& [name, loc] : found)
            if (!loc.file.isEmpty())
                files << loc.file;
        Loudness_Measure(files, false);
    }
    Sounds_RecheckNext();
}

void TCardSet::Card_Appearance(CardViewCard* Card, CardState State, CardAppearance* Appearance)
{
    Q_UNUSED(State);
    try {
        if (!Card || Card->SlotCount() <= ctiCardColor)
            return;
        if (Card->AsString(ctiCardColor).isEmpty())
            return;
        const QColor c = ColorFromValue(Card->AsInteger(ctiCardColor));
        Appearance->bodyFrom = c;
        Appearance->bodyTo = c;
    } catch (...) {
        // a card's colour that cannot be read leaves the wall's own colour
    }
}

void TCardSet::Card_LoadLogo(CardViewCard* Card, const QString& sFileName)
{
    if (!Card || sFileName.isEmpty())
        return;
    Logo_Load(Card, sFileName, ResolveCardFile(sFileName, m_setFolder));
}

// The card keeps the stored name; the picture comes from where it was found.
void TCardSet::Logo_Load(CardViewCard* Card, const QString& sStored, const QString& sFile)
{
    try {
        if (!Card || sFile.isEmpty() || !QFileInfo(sFile).isFile())
            return;
        const QByteArray format = logoFormat(sFile);
        if (format.isEmpty())
            return;
        const QImage img = decodeLogo(sFile, format, lstCards->PictureAreaSize());
        if (img.isNull())
            return;
        Card->SetPicture(ctiLogoPicture, img);
        Card->SetAsString(ctiLogoFileName, sStored);
    } catch (...) {
        // a logo that cannot be loaded leaves the card without one
    }
}

void TCardSet::Cards_SetLogoStretch()
{
    try {
        for (int k = 0; k < lstCards->TemplateCount(); ++k)
            lstCards->TemplateItem(k).imageSize = Cards.LogoStretch ? ImageFit::Stretch : ImageFit::Natural;
    } catch (...) {
        // the fitting stays as it was
    }
    lstCards->TemplateChanged();
}

// The only place where a card's values meet the wall's slots.
void TCardSet::Card_Fill(CardViewCard* card, const TCard& t, const QImage* picture)
{
    card->SetCaption(t.CardName);
    card->SetAsString(ctiCardName, t.CardName);
    card->SetAsInteger(ctiCardColor, t.CardColor);
    card->SetAsString(ctiRem1, t.Rem1);
    card->SetAsString(ctiRem2, t.Rem2);
    card->SetAsString(ctiAudioFileName, t.AudioFileName);
    card->SetAsString(ctiLogoFileName, t.LogoFileName);
    card->SetPicture(ctiLogoPicture, picture ? *picture : QImage());
    card->SetAsBoolean(ctiTrigEventKeyboard, t.TrigEventKeyboard);
    card->SetAsString(ctiTrigEventKeyboardShortcut, t.TrigEventKeyboardShortcut);
    card->SetAsBoolean(ctiTrigEventClick, t.TrigEventClick);
    card->SetAsBoolean(ctiTrigEventDblClickNeeded, t.TrigEventDblClickNeeded);
    card->SetAsBoolean(ctiTrigEventMidiIn, t.TrigEventMidiIn);
    card->SetAsInteger(ctiTrigEventMidiChannel, t.TrigEventMidiInChannel);
    card->SetAsInteger(ctiTrigEventMidiNote, t.TrigEventMidiInNote);
    card->SetAsString(ctiTrigEventTypeStr, t.TrigEventTypeStr);
    card->SetAsString(ctiAudioGain, t.AudioGainInFile || t.AudioGain != 0 ? QString::number(t.AudioGain) : QString());
}

CardTrigger TCardSet::Trigger(const CardViewCard* c)
{
    CardTrigger t;
    t.Keyboard = c->AsBoolean(ctiTrigEventKeyboard);
    t.Shortcut = c->AsString(ctiTrigEventKeyboardShortcut);
    t.Click = c->AsBoolean(ctiTrigEventClick);
    t.DblClickNeeded = c->AsBoolean(ctiTrigEventDblClickNeeded);
    t.MidiIn = c->AsBoolean(ctiTrigEventMidiIn);
    t.MidiChannel = c->AsInteger(ctiTrigEventMidiChannel);
    t.MidiNote = c->AsInteger(ctiTrigEventMidiNote);
    return t;
}

void TCardSet::Cards_Triggers(QStringList* names, QList<CardTrigger>* triggers) const
{
    names->clear();
    triggers->clear();
    names->reserve(lstCards->Count());
    triggers->reserve(lstCards->Count());
    for (int i = 0; i < lstCards->Count(); ++i) {
        const CardViewCard* c = lstCards->Item(i);
        *names << c->AsString(ctiCardName);
        *triggers << Trigger(c);
    }
}

TCard TCardSet::Card_Values(const CardViewCard* c)
{
    TCard t;
    t.CardName = c->AsString(ctiCardName);
    t.CardColor = c->AsInteger(ctiCardColor);
    t.Rem1 = c->AsString(ctiRem1);
    t.Rem2 = c->AsString(ctiRem2);
    t.AudioFileName = c->AsString(ctiAudioFileName);
    t.LogoFileName = c->AsString(ctiLogoFileName);
    t.TrigEventKeyboard = c->AsBoolean(ctiTrigEventKeyboard);
    t.TrigEventKeyboardShortcut = c->AsString(ctiTrigEventKeyboardShortcut);
    t.TrigEventClick = c->AsBoolean(ctiTrigEventClick);
    t.TrigEventDblClickNeeded = c->AsBoolean(ctiTrigEventDblClickNeeded);
    t.TrigEventMidiIn = c->AsBoolean(ctiTrigEventMidiIn);
    t.TrigEventMidiInChannel = c->AsInteger(ctiTrigEventMidiChannel);
    t.TrigEventMidiInNote = c->AsInteger(ctiTrigEventMidiNote);
    t.TrigEventTypeStr = c->AsString(ctiTrigEventTypeStr);
    if (c->SlotCount() > ctiAudioGain) {
        t.AudioGainInFile = !c->AsString(ctiAudioGain).isEmpty();
        t.AudioGain = c->AsInteger(ctiAudioGain);
    }
    return t;
}

void TCardSet::Cards_LoadFromFile(const QString& sFileName)
{
    if (sFileName.isEmpty() || !QFileInfo(sFileName).isFile())
        return;
    const IniFile ini(sFileName);   // the file is read once
    lstCards->BeginUpdate();
    try {
        emit CurrentCardGone();
        lstCards->Clear();
        m_cardsOfNameValid = false;
        const int count = CardsFile_ReadCount(ini);
        std::vector<TCard> cards;
        cards.reserve(size_t(count));
        QStringList logos;
        for (int i = 1; i <= count; ++i) {
            cards.push_back(CardsFile_ReadCard(ini, i));
            const QString& logo = cards.back().LogoFileName;
            if (!logo.isEmpty() && !logoFormat(logo).isEmpty())
                logos << logo;
        }
        {
            QMutexLocker lock(&logoCacheMutex);
            logoCache.clear();
        }
        m_setFolder = CardSetFolder(sFileName);
        logos.removeDuplicates();
        const QSize area = lstCards->PictureAreaSize();
        CardFolderListings listings;
        const QString folder = m_setFolder;
        const QStringList logoFiles = QtConcurrent::blockingMapped<QStringList>(
            logos, [area, folder, &listings](const QString& stored) {
                const QString f = LocateCardFile(stored, folder, &listings).file;
                if (!f.isEmpty())
                    decodeLogo(f, logoFormat(f), area);
                return f;
            });
        QHash<QString, QString> logoFileOf;
        for (qsizetype k = 0; k < logos.size(); ++k)
            logoFileOf.insert(logos[k], logoFiles[k]);
        for (int i = 1; i <= count; ++i) {
            const TCard& t = cards[size_t(i - 1)];
            // each card is selected while it is filled, so that the wall
            // derives its look again from its slots
            lstCards->DeSelectAll();
            CardViewCard* card = lstCards->Add();
            lstCards->SelectCard(card->Index());
            try {
                Card_Fill(card, t, nullptr);
                Logo_Load(card, t.LogoFileName, logoFileOf.value(t.LogoFileName));
            } catch (...) {
                // the card keeps what was filled
            }
        }
        Sounds_LocateAll(false);
        Cards_SetLogoStretch();
        lstCards->DeSelectAll();
    } catch (...) {
        lstCards->EndUpdate();
        soundsChanged();   // whatever is on the wall now
        throw;
    }
    lstCards->EndUpdate();
    // the wall shows its beginning after a load, whichever card was filled last
    lstCards->horizontalScrollBar()->setValue(0);
    Cards.FileName = sFileName;
    Cards.Modified = false;
    soundsChanged();
    emit Changed();
}

void TCardSet::Cards_SaveToFile(const QString& sFileName)
{
    lstCards->DeSelectAll();
    emit CurrentCardGone();
    // One step: on failure the old file stays whole, the file name and the
    // modified flag keep their values, and the operator is told why.
    try {
        IniFile ini(sFileName);
        const int n = lstCards->Count();
        CardsFile_WriteCount(ini, n);
        for (int p = 0; p < n; ++p)
            CardsFile_WriteCard(ini, p + 1, Card_Values(lstCards->GetSortedCard(p)));
        ini.Commit();
    } catch (const IniError& e) {
        MessageDlg(m_dialogParent, Res::AppTitle, CardsFile_SaveErrorText(sFileName, e), QMessageBox::Critical,
                   {Res::BtnOK}, 0, 0);
        throw ESaveFailed();
    }
    // the names are kept as stored; from another folder they are found anew
    const QString folder = CardSetFolder(sFileName);
    if (folder != m_setFolder) {
        m_setFolder = folder;
        Sounds_LocateAll(true);
    }
    Cards.FileName = sFileName;
    Cards.Modified = false;
    emit Changed();
}

void TCardSet::Cards_AskForSave()
{
    if (!Cards.Modified)
        return;
    // After a save that failed (and was shown), the prompt comes back, so
    // that the operator can try again, go on without saving, or cancel.
    for (;;) {
        const QString name = Cards.FileName.isEmpty() ? QString() : QFileInfo(Cards.FileName).fileName();
        const int answer = MessageDlg(m_dialogParent, Res::MsgConfirm, Res::MsgAskForSave.arg(name), QMessageBox::Question,
                                      {Res::BtnYes, Res::BtnNo, Res::BtnCancel}, 0, 2);
        if (answer == 1)
            return;
        if (answer != 0)
            throw EAbort();
        try {
            Save();
            return;
        } catch (const ESaveFailed&) {
        }
    }
}

void TCardSet::Open()
{
    Cards_AskForSave();
    FileDialogRequest r;
    r.save = false;
    r.initialDir = OpenDialogInitialDir;
    r.fileName = Cards.FileName;
    r.filterName = Res::FilterCards;
    const QString name = ExecFileDialog(m_dialogParent, r);
    if (!name.isEmpty())
        Cards_LoadFromFile(name);
}

void TCardSet::Save()
{
    if (!Cards.FileName.isEmpty() && QFileInfo(Cards.FileName).isFile())
        Cards_SaveToFile(Cards.FileName);
    else
        SaveAs();
}

void TCardSet::SaveAs()
{
    FileDialogRequest r;
    r.save = true;
    r.initialDir = SaveDialogInitialDir;
    r.fileName = Res::DefaultCardsFile;
    r.filterName = Res::FilterCards;
    r.defaultSuffix = QStringLiteral("dat");
    const QString name = ExecFileDialog(m_dialogParent, r);
    if (!name.isEmpty())
        Cards_SaveToFile(name);
}

void TCardSet::Rearranged()
{
    Cards.Modified = true;
}

// ---- Card editing operations ----

CardViewCard* TCardSet::Card_New()
{
    lstCards->DeSelectAll();
    emit CurrentCardGone();
    CardViewCard* card = lstCards->Add();
    TCard t;   // a new card: white, fired by click, keyboard and MIDI, no note yet
    t.CardColor = 16777215;
    t.TrigEventKeyboard = true;
    t.TrigEventClick = true;
    t.TrigEventMidiIn = true;
    try {
        Card_Fill(card, t, nullptr);
    } catch (...) {
        // the card keeps what was filled
    }
    Cards.Modified = true;
    soundsChanged();
    return card;
}

void TCardSet::Card_SetParams(CardViewCard* card, const TCard& t)
{
    if (!card)
        return;
    try {
        Card_Fill(card, t, t.LogoPicture);
        m_cardsOfNameValid = false;   // its sound's name may have changed
        Card_LoadLogo(card, t.LogoFileName);
        const QString sound = card->AsString(ctiAudioFileName);
        if (sound.isEmpty()) {
            card->SetFileMissing(false);
        } else {
            if (Sound_Located(sound, LocateCardFile(sound, m_setFolder)))
                Sounds_Changed({sound});   // a folder watched only now: one more look
            Sounds_Mark({sound});
            Loudness_Measure({m_soundFiles.value(sound)}, true);
        }
        lstCards->viewport()->update();
    } catch (...) {
        // the card keeps what was filled
    }
    Cards.Modified = true;
    soundsChanged();
}

QList<CardViewCard*> TCardSet::Cards_AddFromFiles(const QStringList& files)
{
    QList<CardViewCard*> made;
    QStringList sounds;
    for (const QString& f : files)
        if (IsCardSoundFile(f))
            sounds << f;
    if (sounds.isEmpty())
        return made;
    lstCards->DeSelectAll();
    emit CurrentCardGone();
    {
        // one layout and repaint for all of them
        lstCards->BeginUpdate();
        struct Batch {
            CardListView* wall;
            ~Batch() { wall->EndUpdate(); }
        } const batch{lstCards};
        for (const QString& f : sounds) {
            CardViewCard* card = lstCards->Add();
            made << card;
            TCard t = CardNewValues();
            t.CardName = QFileInfo(f).completeBaseName();
            t.AudioFileName = f;
            try {
                Card_Fill(card, t, nullptr);
            } catch (...) {
                // the card keeps what was filled
            }
        }
    }
    Cards.Modified = true;
    soundsChanged();
    // until its answer comes, a firing looks for the sound by itself
    sounds.removeDuplicates();
    Sounds_Changed(sounds);
    return made;
}

void TCardSet::Card_Delete(CardViewCard* Card)
{
    if (!Card)
        return;
    lstCards->Delete(Card->Index());
    lstCards->DeSelectAll();
    Cards.Modified = true;
    soundsChanged();
}
