// The log of what aired, for the performing-rights societies: one CSV file
// a day, "journal/YYYY-MM-DD.csv" in the folder of the card set loaded at
// start, UTF-8, a header line, one record per play that went on air (or
// failed to): when it started (local and UTC), the card's name, the sound
// file, what fired it, how long it really played and how it ended.
//
// Three parts:
// - the record and its CSV text (RFC 4180: a field holding a comma, a quote
//   or a line break is quoted, its quotes doubled; records end with CRLF);
// - AirLogWriter: a thread of its own writes the records, fed by a queue;
//   the window only queues, so a slow or hung disk never holds it. Each
//   record is appended with one write() on a file opened O_APPEND (a
//   killed program leaves whole records), the header with the day's first
//   record. A folder that cannot be written (read-only, full) is said once,
//   and the records meanwhile are dropped: playing never waits for the log;
// - AirLog: follows the engine's reports of the plays (PlayEvent, in their
//   order) on the window's thread and makes a record of each play when it
//   is over. The editor's test listening is never logged.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/audio/SoundStarter.h"

struct VoiceCore;

namespace airlog {

// What fired a play. Osc (a remote) and Backup (the fallback that plays
// when nothing else does) have no source yet.
enum class Trigger : std::uint8_t { Click, Key, Midi, Osc, Backup };
// How a play ended: Finished (its sound ended), Stopped (Stop, or the
// program closing), Cut (another play cut in), Faded (faded out), Failed
// (its file could not be played).
enum class End : std::uint8_t { Finished, Stopped, Cut, Faded, Failed };

QString TriggerText(Trigger t);   // "clic", "touche", "MIDI", "OSC", "secours"
QString EndText(End e);           // "fin", "arrêt", "coupure", "fondu", "échec"
// The trigger of a play of that source; none for the editor's test.
std::optional<Trigger> TriggerOf(PlaySource source);

struct Record {
    QDateTime start;          // when it went on air (or failed)
    QString card;             // the card's name (empty: a file alone)
    QString file;             // the sound file
    Trigger trigger = Trigger::Click;
    std::int64_t playedMs = 0;   // how long it really played
    End end = End::Finished;
};

// One field as RFC 4180 has it (UTF-8).
QByteArray CsvField(const QString& text);
// The header line, with its CRLF.
QByteArray HeaderLine();
// A record's line, with its CRLF.
QByteArray RecordLine(const Record& r);
// "YYYY-MM-DD.csv" for the local day of that moment.
QString DayFileName(const QDateTime& when);

// Appends one line to that file with one write(); a file created now (or
// left empty) gets the header first, in the same write. A file whose end is
// not the end of a record (a program killed in the middle of a write) is
// cut back to its last whole record first, when checkTail. On failure
// returns false with errno's value in *error; nothing of the line stays.
bool AppendLine(const QString& path, const QByteArray& line, bool checkTail, int* error);
// Where the last whole record of that CSV text ends (0: none).
std::size_t WholeRecordsEnd(const QByteArray& text);

// What the operator is told when the log cannot be written.
QString ProblemText(const QString& folder, int error);

} // namespace airlog

class AirLogWriter : public QObject {
    Q_OBJECT
public:
    // Writes into that folder (made when missing).
    explicit AirLogWriter(const QString& folder, QObject* parent = nullptr);
    // What was queued is written for at most a couple of seconds; a disk
    // that hangs longer is let go with its thread.
    ~AirLogWriter() override;

    QString Folder() const { return m_folder; }
    // Any thread, never waits for the disk.
    void Queue(airlog::Record r);
    // For the tests: until every record queued was written or dropped;
    // false on timeout.
    bool WaitIdle(int ms) const;
    std::uint64_t Written() const;   // records written since the start
    std::uint64_t Dropped() const;   // records lost to a folder that could not be written

signals:
    // The folder could not be written (said once, until it can be again).
    void Failed(const QString& text);
    // Records are written again.
    void Recovered();

private:
    struct State;
    std::shared_ptr<State> m_state;
    QString m_folder;
    static void run(std::shared_ptr<State> s);
};

class AirLog {
public:
    // The card's name as the operator sees it, asked when its play starts.
    using NameOf = std::function<QString(std::uint64_t card)>;
    AirLog(AirLogWriter* writer, NameOf nameOf);

    // Every report of the engine, in its order.
    void Seen(const PlayEvent& e);
    // The program closes: what is on air ends with it (Stopped).
    void CloseAll();
    // The output carries silence (a backup following its main): what plays
    // meanwhile is not logged, unless the output opens before it ends.
    void SetMuted(bool muted);

private:
    struct Live {
        std::uint32_t play = 0;
        airlog::Record record;
        std::shared_ptr<const VoiceCore> core;
        std::int64_t earlierMs = 0;   // played from a voice that gave way to another
        bool aired = true;            // false while it plays on a muted output
    };
    static std::int64_t playedMs(const Live& l);
    void finish(Live& l, airlog::End end);
    void finishAll(airlog::End end);
    AirLogWriter* m_writer;
    NameOf m_nameOf;
    std::vector<Live> m_live;
    bool m_muted = false;
};
