// Tests of IniFile against files as Windows writes them, on real files.
#include "platform/ini/IniFile.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QtTest>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using Writes = QList<QStringList>;  // each: section, key, value
// The data tables of encodingDetected and others hold this enum in a column, and columns go
// through Qt's meta-type system, which this line makes the enum known to.
Q_DECLARE_METATYPE(IniFile::Encoding)

namespace {

// Bytes of a string literal that may hold NULs, without the final one.
template <size_t N>
QByteArray bytesOf(const char (&literal)[N])
{
    // N counts the closing NUL, and passing the length keeps the inner ones: "K\0=" has N = 4 and
    // gives 3 bytes, where a QByteArray made from the bare pointer would stop after "K".
    return QByteArray(literal, N - 1);
}

QString fixture(const QString& name)
{
    return QStringLiteral(SPOTDECK_FIXTURES_DIR "/ini/") + name;
}

// On failure the result is a text naming the path and not an empty array, so a comparison with a
// file that should have been there fails and shows which one it was.
QByteArray readBytes(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<cannot read ") + path.toUtf8() + '>';
    return f.readAll();
}

bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // Truncate drops whatever a longer earlier file held. A write that takes fewer bytes than
    // given counts as a failure too.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QStringList listing(const QString& dir)
{
    // Hidden and system entries are listed as well, so that a temporary file with a leading dot or
    // a dangling link cannot go unnoticed. Sorting by name lets two listings be compared directly.
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                               QDir::Name);
}

// Asks about the path itself: for a symbolic link this gives the link's own inode and mode, not
// those of its target. A path that cannot be examined leaves the zeroes of the initialiser.
struct stat statOf(const QString& path)
{
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

QByteArray encodeWith(QStringConverter::Encoding encoding, const QString& text)
{
    // Made without the WriteBom flag, the encoder gives the bare text, so the result can be
    // appended to a file that already starts with its own byte order mark.
    QStringEncoder encoder(encoding);
    return encoder.encode(text);
}

// Mode of the test executable started by interruptedCommitLeavesWholeFile:
// rewrites the file over and over until it is killed.
const char kCommitLoop[] = "--ini-commit-loop";
// Large enough that writing a file takes a noticeable time, which gives the parent process a
// chance to catch a save half done. saveUnderWay also uses it as the size below which a file is
// incomplete.
const qsizetype kLoopPayload = 4 * 1024 * 1024;

// Gives the exact bytes the file must hold after commitLoop has saved this round. The two must
// stay in step: same key order, same CRLF line ends, same payload letter.
QByteArray loopText(int round)
{
    // The letter follows the round number, so a file mixed from two neighbouring rounds cannot
    // pass: round 1 is filled with 'b', round 2 with 'c', and round 26 starts again with 'a'.
    return "[Big]\r\nRound=" + QByteArray::number(round) + "\r\nPayload="
        + QByteArray(kLoopPayload, char('a' + round % 26)) + "\r\n";
}

// Does not return; the int result only lets main return the call directly. An IniError is not
// caught here, so a failing save ends the process.
int commitLoop(const QString& path)
{
    for (int round = 1;; ++round) {
        // A new object for each round reads back what the previous round saved, so the loop covers
        // loading as well as replacing the file.
        IniFile f(path);
        f.WriteInteger(QStringLiteral("Big"), QStringLiteral("Round"), round);
        // The whole payload reaches the file although it is far longer than MaxValueLength:
        // loopText expects it at full length, and the limit shows only when a value is read.
        f.WriteString(QStringLiteral("Big"), QStringLiteral("Payload"),
                      QString(kLoopPayload, QChar(u'a' + round % 26)));
        f.Commit();
        std::printf("committed %d\n", round);
        // Standard output is a pipe here and so is buffered in blocks. Without the flush the
        // parent would wait a long time for the line that tells it a save is done.
        std::fflush(stdout);
    }
}

}  // namespace

// QTest::qExec runs the private slots in the order declared. A slot named like a test with _data
// added fills that test's table first, and the test then runs once per row, each time with its own
// temporary files. Since the class has Q_OBJECT inside a .cpp file, the .moc include at the end of
// the file is needed to link.
class TestIni : public QObject {
    Q_OBJECT

private slots:
    void readValues_data();
    void readValues();
    void parseInteger_data();
    void parseInteger();
    void readIntegerAndBool_data();
    void readIntegerAndBool();
    void longValuesAreCut_data();
    void longValuesAreCut();
    void windows1252Table_data();
    void windows1252Table();
    void windows1252BytesSurviveSave();
    void encodingDetected_data();
    void encodingDetected();
    void editsGiveWindowsBytes_data();
    void editsGiveWindowsBytes();
    void characterOutsideWindows1252SwitchesToUtf16();
    void otherEncodingsKeptOnUpdate_data();
    void otherEncodingsKeptOnUpdate();
    void newFileEncoding_data();
    void newFileEncoding();
    void unchangedFileIsNotRewritten_data();
    void unchangedFileIsNotRewritten();
    void lineBreakInValueStaysOnItsLine();
    void unreadableNamesAreRefused_data();
    void unreadableNamesAreRefused();
    void failedCommitLeavesOldFile_data();
    void failedCommitLeavesOldFile();
    void diskFullLeavesOldFile();
    void symlinkTargetIsReplaced();
    void permissionsKept_data();
    void permissionsKept();
    void interruptedCommitLeavesWholeFile();
    void hostileInput_data();
    void hostileInput();
    void oversizedFileIsLeftAlone();
    void deleteKey_data();
    void deleteKey();
};

// ------------------------------------------------------------------ reading

// DeleteKey takes every line of the key out of the first section of that
// name, in any case; a key that is not there changes nothing.
void TestIni::deleteKey_data()
{
    // Both texts are complete files, so a row also fixes what happens to the lines around the key
    // and to the line ends.
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("after");
    // The same key in [B] must stay, which shows that the search ends with the section asked for.
    QTest::newRow("one line") << QByteArray("[A]\r\nX=1\r\nGain=5\r\nY=2\r\n[B]\r\nGain=7\r\n") << "A" << "Gain"
                              << QByteArray("[A]\r\nX=1\r\nY=2\r\n[B]\r\nGain=7\r\n");
    // Both lines go, "gain=5" and " GAIN = 6", though they differ from the asked name in case and
    // in the spaces around it, and though Z=0 stands between them.
    QTest::newRow("twice, other case") << QByteArray("[a]\r\ngain=5\r\nZ=0\r\n GAIN = 6\r\n") << "A" << "Gain"
                                       << QByteArray("[a]\r\nZ=0\r\n");
    // The input has bare LF line ends and the result CRLF: once something has changed, the saved
    // file has Windows line ends throughout, including on X=1, which was not edited.
    QTest::newRow("the last line, no line end") << QByteArray("[A]\nX=1\nGain=5") << "A" << "Gain"
                                                << QByteArray("[A]\r\nX=1\r\n");
    // With nothing removed there is nothing to save, so this file keeps its LF line ends, unlike
    // the one in the row above.
    QTest::newRow("not there") << QByteArray("[A]\nX=1\n[B]\nGain=7\n") << "A" << "Gain"
                               << QByteArray("[A]\nX=1\n[B]\nGain=7\n");
    QTest::newRow("no section") << QByteArray("[A]\nGain=1\n") << "C" << "Gain" << QByteArray("[A]\nGain=1\n");
}

void TestIni::deleteKey()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QByteArray, after);
    QTemporaryDir dir;
    const QString f = dir.filePath(QStringLiteral("k.ini"));
    {
        // The inner block closes this file and so flushes its buffer before IniFile opens the same
        // path.
        QFile out(f);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(before);
    }
    IniFile ini(f);
    ini.DeleteKey(section, key);
    // Asked before Commit: the deletion shows in the object at once, and the file follows only
    // with the save.
    QVERIFY(!ini.ValueExists(section, key));
    ini.Commit();
    QFile in(f);
    QVERIFY(in.open(QIODevice::ReadOnly));
    QCOMPARE(in.readAll(), after);
}

void TestIni::readValues_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("sectionExists");
    QTest::addColumn<bool>("valueExists");
    QTest::addColumn<QString>("expected");
    // A default that differs from an empty string tells a key that is not found from a key whose
    // value is empty, as in the "empty quotes" row, where the value exists and reads as "".
    const QString d = QStringLiteral("<default>");

    QTest::newRow("1252 accents") << "cp1252_crlf.ini" << "General" << "Title" << true << true << u"Générique début"_s;
    QTest::newRow("names without case") << "cp1252_crlf.ini" << "GENERAL" << "tItLe" << true << true << u"Générique début"_s;
    // Names are trimmed of spaces and tabs before they are looked up, so a caller's padding does
    // not matter.
    QTest::newRow("spaces around asked names") << "cp1252_crlf.ini" << " General " << "\tTitle " << true << true << u"Générique début"_s;
    QTest::newRow("spaces around name and value") << "cp1252_crlf.ini" << "Card1" << "Name" << true << true << u"Générique début"_s;
    QTest::newRow("first section of a name wins") << "cp1252_crlf.ini" << "CARD1" << "name" << true << true << u"Générique début"_s;
    QTest::newRow("backslash path") << "cp1252_crlf.ini" << "Card1" << "File" << true << true << "C:\\Sons\\jingle.wav";
    QTest::newRow("double quotes keep inner spaces") << "cp1252_crlf.ini" << "Card1" << "Quoted" << true << true << u"  Été 1998  "_s;
    QTest::newRow("single quotes") << "cp1252_crlf.ini" << "Card1" << "Single" << true << true << "x";
    // Quotes are taken off only as a pair of the same kind. Here the value opens with a double and
    // ends with a single quote, so both remain.
    QTest::newRow("quotes of two kinds stay") << "cp1252_crlf.ini" << "Card1" << "Mixed" << true << true << "\"x'";
    QTest::newRow("semicolon inside a value") << "cp1252_crlf.ini" << "Foreign" << "Thing" << true << true << "keep me ; not a comment";
    QTest::newRow("1252 punctuation") << "cp1252_crlf.ini" << "Foreign" << "Price" << true << true << u"€ 5 – “ok” ‰ Ÿ"_s;
    // The section is found but the comment line is not offered as a key, even when asked for by
    // its full text.
    QTest::newRow("comment is no key") << "cp1252_crlf.ini" << "Card1" << "; a note about Card1" << true << false << d;
    QTest::newRow("missing section") << "cp1252_crlf.ini" << "Card2" << "Name" << false << false << d;
    QTest::newRow("missing key") << "cp1252_crlf.ini" << "Card1" << "Volume" << true << false << d;
    QTest::newRow("lower-case header") << "lf_lower.ini" << "General" << "Title" << true << true << "Matin";
    QTest::newRow("LF value with spaces") << "lf_lower.ini" << "Card2" << "Volume" << true << true << "80";
    QTest::newRow("last line without line end") << "lf_lower.ini" << "Unknown" << "foo" << true << true << "bar";
    QTest::newRow("UTF-16LE") << "utf16le_bom.ini" << "card1" << "name" << true << true << u"Jingle ♫ 東京"_s;
    // Lines ahead of the first header belong to no section, and an empty section name does not
    // reach them.
    QTest::newRow("key before any section") << "edge_cases.ini" << "" << "top" << false << false << d;
    QTest::newRow("first key of a name wins") << "edge_cases.ini" << "Edge" << "key" << true << true << "first";
    // A line that starts with '[' but has no ']' opens no section. It is split at the equals sign
    // like other key lines, giving the key "[Unclosed", and the lines below it still belong to
    // Edge, as the next two rows check.
    QTest::newRow("unclosed header is a key line") << "edge_cases.ini" << "Edge" << "[Unclosed" << true << true << "still Edge";
    QTest::newRow("unclosed header is no section") << "edge_cases.ini" << "Unclosed" << "Quoted1" << false << false << d;
    QTest::newRow("keys after unclosed header") << "edge_cases.ini" << "Edge" << "Quoted1" << true << true << "single";
    QTest::newRow("empty quotes") << "edge_cases.ini" << "Edge" << "Quoted2" << true << true << "";
    // One quote character cannot be both the opening and the closing one, so it stays as the
    // value.
    QTest::newRow("lone quote") << "edge_cases.ini" << "Edge" << "Quoted3" << true << true << "\"";
    QTest::newRow("tabs around name and value") << "edge_cases.ini" << "Edge" << "Tabbed" << true << true << "value";
    QTest::newRow("line without equals") << "edge_cases.ini" << "Edge" << "NoEquals" << true << false << d;
    // The length 3 is given because the text holds a NUL; without it the expected value would end
    // after the 'a'.
    QTest::newRow("NUL inside a value") << "edge_cases.ini" << "Edge" << "Nul" << true << true << QString::fromLatin1("a\0b", 3);
    QTest::newRow("spaced header with trailing text") << "edge_cases.ini" << "spaced name" << "KEY" << true << true << "spaced";
    // Lookups stop at the first section with the name. A key that stands only in a later section
    // of that name does not exist for readers, though the section itself does.
    QTest::newRow("second section of a name unseen") << "edge_cases.ini" << "Edge" << "Later" << true << false << d;
}

// Asks the same lookup in three ways, so that SectionExists, ValueExists and ReadString cannot
// disagree about which line they find.
void TestIni::readValues()
{
    QFETCH(QString, file);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(bool, sectionExists);
    QFETCH(bool, valueExists);
    QFETCH(QString, expected);
    const IniFile f(fixture(file));
    QVERIFY(f.Exists());
    QCOMPARE(f.SectionExists(section), sectionExists);
    QCOMPARE(f.ValueExists(section, key), valueExists);
    QCOMPARE(f.ReadString(section, key, QStringLiteral("<default>")), expected);
}

void TestIni::parseInteger_data()
{
    // The rows describe one grammar: outer spaces and tabs, an optional sign, then decimal digits
    // or a hexadecimal number after $, x or 0x in either case. In rows with ok false the value
    // column is not used.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("value");
    QTest::newRow("0xFF") << "0xFF" << true << 255;
    QTest::newRow("$FF00") << "$FF00" << true << 65280;
    QTest::newRow("yes") << "yes" << false << 0;
    QTest::newRow("2") << "2" << true << 2;
    QTest::newRow("abc") << "abc" << false << 0;
    QTest::newRow("0x0") << "0x0" << true << 0;
    QTest::newRow("$0") << "$0" << true << 0;
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("2147483648") << "2147483648" << false << 0;
    QTest::newRow("2147483647") << "2147483647" << true << INT_MAX;
    QTest::newRow("-2147483648") << "-2147483648" << true << INT_MIN;
    QTest::newRow("-2147483649") << "-2147483649" << false << 0;
    QTest::newRow("spaces around") << "  12 " << true << 12;
    QTest::newRow("tabs around") << "\t5\t" << true << 5;
    // The sign stands before the prefix; the "sign after $" row below shows the other order
    // refused.
    QTest::newRow("-$10") << "-$10" << true << -16;
    QTest::newRow("+7") << "+7" << true << 7;
    QTest::newRow("x1f") << "x1f" << true << 31;
    QTest::newRow("X1F") << "X1F" << true << 31;
    QTest::newRow("0X1f") << "0X1f" << true << 31;
    // The range is checked with the sign applied: 0x80000000 is 2147483648, which fits an int only
    // as a negative number. The next row has the same digits without the sign and is refused.
    QTest::newRow("-0x80000000") << "-0x80000000" << true << INT_MIN;
    QTest::newRow("$80000000") << "$80000000" << false << 0;
    // Hexadecimal input does not wrap round to a negative number, so this is an error and not -1.
    QTest::newRow("0xFFFFFFFF") << "0xFFFFFFFF" << false << 0;
    QTest::newRow("many digits") << "99999999999999999999999" << false << 0;
    // The limit is on the value and not on the count of digits: 22 digits are accepted here
    // because they amount to 9.
    QTest::newRow("leading zeros") << "0000000000000000000009" << true << 9;
    QTest::newRow("prefix alone $") << "$" << false << 0;
    QTest::newRow("prefix alone 0x") << "0x" << false << 0;
    QTest::newRow("sign alone") << "-" << false << 0;
    QTest::newRow("two signs") << "--1" << false << 0;
    QTest::newRow("sign after $") << "$-1" << false << 0;
    QTest::newRow("space inside") << "1 2" << false << 0;
    QTest::newRow("trailing letters") << "12abc" << false << 0;
    QTest::newRow("hex digit in decimal") << "1F" << false << 0;
    QTest::newRow("decimal point") << "1.5" << false << 0;
    // Only ASCII digits count. The character is a digit to Unicode, so a parser built on QChar's
    // digit test would let it through.
    QTest::newRow("full-width digit") << u"１"_s << false << 0;
}

void TestIni::parseInteger()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(int, value);
    // A value that no row expects. It must still be there after a refusal, since ParseInteger
    // leaves the output untouched when it returns false.
    int got = -12345;
    QCOMPARE(IniFile::ParseInteger(text, &got), ok);
    QCOMPARE(got, ok ? value : -12345);
}

// A value that does not parse gives the caller's default, for integers and booleans alike. That is
// why the word, empty and missing rows read -9, then true and false after the default passed in. A
// number gives true unless it is zero, so -1 is true.
void TestIni::readIntegerAndBool_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("integer");      // with default -9
    QTest::addColumn<bool>("boolDefTrue");
    QTest::addColumn<bool>("boolDefFalse");
    QTest::newRow("hex") << "Hex" << 255 << true << true;
    QTest::newRow("quoted with spaces") << "Quoted" << 12 << true << true;
    QTest::newRow("zero") << "Zero" << 0 << false << false;
    QTest::newRow("negative") << "Negative" << -1 << true << true;
    QTest::newRow("word") << "Word" << -9 << true << false;
    QTest::newRow("empty") << "Empty" << -9 << true << false;
    QTest::newRow("missing") << "Missing" << -9 << true << false;
}

void TestIni::readIntegerAndBool()
{
    QFETCH(QString, key);
    QFETCH(int, integer);
    QFETCH(bool, boolDefTrue);
    QFETCH(bool, boolDefFalse);
    // The quoted 12 passes through two steps: reading the string removes the quotes and leaves the
    // spaces, and parsing the integer then drops those. The section is asked for as "s" to cover
    // case as well.
    const IniFile f = IniFile::FromBytes(
        "[S]\r\nHex=0xFF\r\nQuoted=\" 12 \"\r\nZero=0\r\nNegative=-1\r\nWord=yes\r\nEmpty=\r\n");
    QCOMPARE(f.ReadInteger(QStringLiteral("s"), key, -9), integer);
    QCOMPARE(f.ReadBool(QStringLiteral("s"), key, true), boolDefTrue);
    QCOMPARE(f.ReadBool(QStringLiteral("s"), key, false), boolDefFalse);
}

void TestIni::longValuesAreCut_data()
{
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("read");
    const QString x2047(IniFile::MaxValueLength, u'x');
    QTest::newRow("2047 whole") << x2047 << x2047;
    QTest::newRow("2048 cut") << x2047 + u'y' << x2047;
    QTest::newRow("10000 cut") << QString(10000, u'z') << QString(IniFile::MaxValueLength, u'z');
    // The line holds 2049 characters with its quotes. Cutting before removing them would leave the
    // opening quote and 2046 letters; the right order gives the 2047 letters whole.
    QTest::newRow("cut after quotes removed") << u'"' + x2047 + u"\""_s << x2047;
    // The emoji takes two UTF-16 units, so the text is 2048 units long and a plain cut at 2047
    // would keep half of it. The cut moves back one unit instead, leaving 2046 letters.
    QTest::newRow("no half character") << QString(IniFile::MaxValueLength - 1, u'x') + u"😀"_s
                                      << QString(IniFile::MaxValueLength - 1, u'x');
}

void TestIni::longValuesAreCut()
{
    QFETCH(QString, written);
    QFETCH(QString, read);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("long.ini"));
    IniFile w(path);
    w.WriteString(QStringLiteral("S"), QStringLiteral("K"), written);
    w.Commit();
    // Reads through a second object, so the value comes from the saved file and not from what the
    // writing object remembers.
    const IniFile r(path);
    QCOMPARE(r.ReadString(QStringLiteral("S"), QStringLiteral("K"), QString()), read);
}

// ------------------------------------------------------------------ encodings

void TestIni::windows1252Table_data()
{
    // The bytes 0x80 to 0x9F are where Windows-1252 departs from Latin-1, so most rows lie there.
    // From 0xA0 up, byte and code point are equal.
    QTest::addColumn<int>("byte");
    QTest::addColumn<int>("codePoint");
    QTest::newRow("euro") << 0x80 << 0x20AC;
    // Windows-1252 assigns no character to 81, 8D, 8F, 90 and 9D. They are read as the control
    // code of the same number, so that each keeps a distinct character and can be written back as
    // the byte it was.
    QTest::newRow("undefined 81") << 0x81 << 0x81;
    QTest::newRow("low quote") << 0x82 << 0x201A;
    QTest::newRow("florin") << 0x83 << 0x0192;
    QTest::newRow("circumflex") << 0x88 << 0x02C6;
    QTest::newRow("per mille") << 0x89 << 0x2030;
    QTest::newRow("S caron") << 0x8A << 0x0160;
    QTest::newRow("OE") << 0x8C << 0x0152;
    QTest::newRow("undefined 8D") << 0x8D << 0x8D;
    QTest::newRow("Z caron") << 0x8E << 0x017D;
    QTest::newRow("undefined 8F") << 0x8F << 0x8F;
    QTest::newRow("undefined 90") << 0x90 << 0x90;
    QTest::newRow("left quote") << 0x91 << 0x2018;
    QTest::newRow("bullet") << 0x95 << 0x2022;
    QTest::newRow("en dash") << 0x96 << 0x2013;
    QTest::newRow("em dash") << 0x97 << 0x2014;
    QTest::newRow("small tilde") << 0x98 << 0x02DC;
    QTest::newRow("trade mark") << 0x99 << 0x2122;
    QTest::newRow("undefined 9D") << 0x9D << 0x9D;
    QTest::newRow("z caron") << 0x9E << 0x017E;
    QTest::newRow("Y diaeresis") << 0x9F << 0x0178;
    QTest::newRow("no-break space") << 0xA0 << 0xA0;
    QTest::newRow("e acute") << 0xE9 << 0xE9;
    QTest::newRow("y diaeresis") << 0xFF << 0xFF;
}

void TestIni::windows1252Table()
{
    QFETCH(int, byte);
    QFETCH(int, codePoint);
    const IniFile f(fixture(QStringLiteral("cp1252_allbytes.ini")));
    QCOMPARE(int(f.FileEncoding()), int(IniFile::Encoding::Windows1252));
    const QString high = f.ReadString(QStringLiteral("Bytes"), QStringLiteral("High"), QString());
    // The value must hold one character for each byte from 0x80 to 0xFF. Checking the length first
    // also keeps the index below in range.
    QCOMPARE(high.size(), 0x80);
    // The bytes stand in ascending order, so a byte's place is its distance from 0x80: 0x9F is at
    // index 31 and must read as U+0178.
    QCOMPARE(int(high.at(byte - 0x80).unicode()), codePoint);
}

// Changes one line of a file with all the high bytes and expects the rest back byte for byte, the
// unassigned ones included. This is what the one-to-one table above is for.
void TestIni::windows1252BytesSurviveSave()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bytes.ini"));
    const QByteArray original = readBytes(fixture(QStringLiteral("cp1252_allbytes.ini")));
    QVERIFY(writeBytes(path, original));
    IniFile f(path);
    f.WriteString(QStringLiteral("Bytes"), QStringLiteral("Added"), u"€Ÿ"_s);
    f.Commit();
    // The new line goes to the end because Bytes is the last section, and the two characters are
    // written as the single bytes 80 and 9F.
    QCOMPARE(readBytes(path), original + "Added=\x80\x9F\r\n");
    QCOMPARE(int(f.FileEncoding()), int(IniFile::Encoding::Windows1252));
}

void TestIni::encodingDetected_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<IniFile::Encoding>("encoding");
    QTest::addColumn<QString>("name");
    // Plain ASCII is valid as UTF-8 and as Windows-1252 alike; without a byte order mark it counts
    // as the latter, so accents added later are written as single bytes.
    QTest::newRow("ASCII") << "ascii_only.ini" << IniFile::Encoding::Windows1252 << "Plain";
    // A Windows-1252 accent is a lone high byte, such as E9 before a plain letter, which is not
    // valid UTF-8. That failure is what tells the two apart when there is no byte order mark.
    QTest::newRow("invalid UTF-8 is 1252") << "cp1252_crlf.ini" << IniFile::Encoding::Windows1252 << u"Générique début"_s;
    QTest::newRow("UTF-8") << "utf8_nobom.ini" << IniFile::Encoding::Utf8 << u"Générique ♫"_s;
    QTest::newRow("UTF-8 BOM") << "utf8_bom.ini" << IniFile::Encoding::Utf8Bom << u"Générique ♫"_s;
    QTest::newRow("UTF-16LE") << "utf16le_bom.ini" << IniFile::Encoding::Utf16LE << u"Jingle ♫ 東京"_s;
    QTest::newRow("UTF-16BE") << "utf16be_bom.ini" << IniFile::Encoding::Utf16BE << u"Générique ♫"_s;
}

void TestIni::encodingDetected()
{
    QFETCH(QString, file);
    QFETCH(IniFile::Encoding, encoding);
    QFETCH(QString, name);
    const IniFile f(fixture(file));
    QCOMPARE(int(f.FileEncoding()), int(encoding));
    QCOMPARE(f.ReadString(QStringLiteral("Card1"), QStringLiteral("Name"), QString()), name);
}

// ------------------------------------------------------------------ writing

void TestIni::editsGiveWindowsBytes_data()
{
    // A value that starts with <int> or <bool> is a mark for the test below to use WriteInteger or
    // WriteBool with the rest of it; other values go to WriteString as they are.
    QTest::addColumn<QString>("file");
    QTest::addColumn<Writes>("writes");
    QTest::addColumn<QString>("expected");
    // The names differ in case from one write to the next, so the file must not gain a second
    // Card1 section.
    QTest::newRow("1252: replace, append to section, new section")
        << "cp1252_crlf.ini"
        << Writes{{"card1", "name", u"Nouveau générique"_s},
                  {"Card1", "Loop", "1"},
                  {"Nouvelle", u"Clé"_s, u"C:\\Sons\\été.wav"_s}}
        << "cp1252_crlf.edited.expected";
    QTest::newRow("UTF-16LE: replace, append before the end")
        << "utf16le_bom.ini"
        << Writes{{"Card1", "File", u"D:\\Nouveaux\\générique.wav"_s}, {"OTHER", "New", "x"}}
        << "utf16le_bom.edited.expected";
    // Covers where a new key goes when its section ends in blank lines: after the last key, with
    // the blank lines kept below it.
    QTest::newRow("LF: integer replaced, bool appended before blank lines")
        << "lf_lower.ini"
        << Writes{{"Card2", "Volume", "<int>90"}, {"card2", "Mute", "<bool>1"}}
        << "lf_lower.edited.expected";
}

void TestIni::editsGiveWindowsBytes()
{
    QFETCH(QString, file);
    QFETCH(Writes, writes);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath(file);
    // Works on a copy, since Commit would otherwise change the fixture for the tests that follow.
    QVERIFY(QFile::copy(fixture(file), path));
    IniFile f(path);
    for (const QStringList& w : writes) {
        if (w[2].startsWith(QLatin1String("<int>")))
            f.WriteInteger(w[0], w[1], w[2].mid(5).toInt());
        else if (w[2].startsWith(QLatin1String("<bool>")))
            f.WriteBool(w[0], w[1], w[2].mid(6) == QLatin1String("1"));
        else
            f.WriteString(w[0], w[1], w[2]);
    }
    f.Commit();
    QCOMPARE(readBytes(path), readBytes(fixture(expected)));
    // The edited file must be alone in the folder: a successful save leaves no temporary file
    // behind.
    QCOMPARE(listing(dir.path()), QStringList{file});
    const IniFile again(path);
    for (const QStringList& w : writes) {
        // Cuts off the mark to get the text expected in the file. "<int>90" has '>' at 4 and gives
        // "90"; a plain value has none, so the index is -1 and the text is taken from 0, whole.
        // Plain values in the table must therefore not contain '>'.
        const qsizetype tag = w[2].indexOf(u'>');
        QCOMPARE(again.ReadString(w[0], w[1], QString()), w[2].mid(tag + 1));
    }
}

// The note symbol has no byte in Windows-1252. The whole file then changes to UTF-16LE, as one
// file cannot hold two encodings, and the object reports the new encoding after the save.
void TestIni::characterOutsideWindows1252SwitchesToUtf16()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("set.ini"));
    QVERIFY(QFile::copy(fixture(QStringLiteral("cp1252_crlf.ini")), path));
    IniFile f(path);
    f.WriteString(QStringLiteral("General"), QStringLiteral("Title"), u"Jingle ♫"_s);
    f.Commit();
    QCOMPARE(int(f.FileEncoding()), int(IniFile::Encoding::Utf16LE));
    QCOMPARE(readBytes(path), readBytes(fixture(QStringLiteral("cp1252_crlf.switched.expected"))));
    const IniFile again(path);
    QCOMPARE(int(again.FileEncoding()), int(IniFile::Encoding::Utf16LE));
    // A value that was not edited. It reads the same only if the old bytes were decoded as
    // Windows-1252 before being encoded anew; the euro sign, for one, goes from byte 80 to U+20AC.
    QCOMPARE(again.ReadString(QStringLiteral("Foreign"), QStringLiteral("Price"), QString()), u"€ 5 – “ok” ‰ Ÿ"_s);
}

// These encodings can hold any character, so unlike Windows-1252 they have no cause to change when
// one is added.
void TestIni::otherEncodingsKeptOnUpdate_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<IniFile::Encoding>("encoding");
    QTest::addColumn<int>("converter");  // QStringConverter::Encoding of the text after any BOM
    QTest::newRow("UTF-8") << "utf8_nobom.ini" << IniFile::Encoding::Utf8 << int(QStringConverter::Utf8);
    QTest::newRow("UTF-8 BOM") << "utf8_bom.ini" << IniFile::Encoding::Utf8Bom << int(QStringConverter::Utf8);
    QTest::newRow("UTF-16LE") << "utf16le_bom.ini" << IniFile::Encoding::Utf16LE << int(QStringConverter::Utf16LE);
    QTest::newRow("UTF-16BE") << "utf16be_bom.ini" << IniFile::Encoding::Utf16BE << int(QStringConverter::Utf16BE);
}

void TestIni::otherEncodingsKeptOnUpdate()
{
    QFETCH(QString, file);
    QFETCH(IniFile::Encoding, encoding);
    QFETCH(int, converter);
    QTemporaryDir dir;
    const QString path = dir.filePath(file);
    QVERIFY(QFile::copy(fixture(file), path));
    // Includes a character outside the 16-bit range, which takes four bytes in UTF-8 and a pair of
    // units in UTF-16, so the encoder has to treat the pair as one.
    const QString value = u"ÿ ♫ € 😀"_s;
    IniFile f(path);
    f.WriteString(QStringLiteral("Added"), QStringLiteral("Key"), value);
    f.Commit();
    QCOMPARE(int(f.FileEncoding()), int(encoding));
    // The old content must come back unchanged, byte order mark or lack of one included, with the
    // new section directly after it and no blank line between.
    QCOMPARE(readBytes(path),
             readBytes(fixture(file))
                 + encodeWith(QStringConverter::Encoding(converter), u"[Added]\r\nKey="_s + value + u"\r\n"_s));
    const IniFile again(path);
    QCOMPARE(int(again.FileEncoding()), int(encoding));
    QCOMPARE(again.ReadString(QStringLiteral("added"), QStringLiteral("key"), QString()), value);
}

void TestIni::newFileEncoding_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<IniFile::Encoding>("encoding");
    QTest::addColumn<QByteArray>("bytes");
    // The literal is split after \xE9 because a hexadecimal escape takes in all hex digits that
    // follow, and the 'b' of "but" is one.
    QTest::newRow("accents fit 1252") << u"Générique début"_s << IniFile::Encoding::Windows1252
                                      << QByteArray("[Card1]\r\nName=G\xE9n\xE9rique d\xE9" "but\r\n");
    QTest::newRow("1252 punctuation") << u"€‰Ÿ"_s << IniFile::Encoding::Windows1252
                                      << QByteArray("[Card1]\r\nName=\x80\x89\x9F\r\n");
    // U+266B is stored low byte first as 6B 26, which shows in the literal as "k&". The break
    // before "1" keeps \0 from joining with the digit into an octal escape.
    QTest::newRow("note symbol") << u"♫"_s << IniFile::Encoding::Utf16LE
                                 << bytesOf("\xFF\xFE[\0C\0a\0r\0d\0" "1\0]\0\r\0\n\0N\0a\0m\0e\0=\0k&\r\0\n\0");
    // Both characters exist in Windows-1252, as the bytes C3 A9, but those are also valid UTF-8
    // for a single e acute. A file saved so would be read back with another text, hence UTF-16LE
    // although the text would fit.
    QTest::newRow("1252 bytes that read as UTF-8") << u"Ã©"_s << IniFile::Encoding::Utf16LE
                                                   << bytesOf("\xFF\xFE[\0C\0a\0r\0d\0" "1\0]\0\r\0\n\0N\0a\0m\0e\0=\0\xC3\0\xA9\0\r\0\n\0");
    QTest::newRow("Japanese") << u"東"_s << IniFile::Encoding::Utf16LE
                              << bytesOf("\xFF\xFE[\0C\0a\0r\0d\0" "1\0]\0\r\0\n\0N\0a\0m\0e\0=\0\x71\x67\r\0\n\0");
}

void TestIni::newFileEncoding()
{
    QFETCH(QString, value);
    QFETCH(IniFile::Encoding, encoding);
    QFETCH(QByteArray, bytes);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("new.ini"));
    IniFile f(path);
    // Opening a path with no file is not an error: the object starts empty, answers lookups with
    // false, and creates the file on Commit.
    QVERIFY(!f.Exists());
    QVERIFY(!f.SectionExists(QStringLiteral("Card1")));
    f.WriteString(QStringLiteral("Card1"), QStringLiteral("Name"), value);
    f.Commit();
    QVERIFY(f.Exists());
    QCOMPARE(int(f.FileEncoding()), int(encoding));
    QCOMPARE(readBytes(path), bytes);
}

void TestIni::unchangedFileIsNotRewritten_data()
{
    QTest::addColumn<bool>("writeSameValue");
    QTest::newRow("no write") << false;
    QTest::newRow("same line written again") << true;
}

void TestIni::unchangedFileIsNotRewritten()
{
    QFETCH(bool, writeSameValue);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("lf.ini"));
    QVERIFY(QFile::copy(fixture(QStringLiteral("lf_lower.ini")), path));
    // A save puts a new file in place of the old one, which changes the inode. An unchanged number
    // therefore shows that no save took place, even one that would give equal bytes.
    const ino_t inode = statOf(path).st_ino;
    IniFile f(path);
    if (writeSameValue)
        f.WriteString(QStringLiteral("UNKNOWN"), QStringLiteral("Foo"), QStringLiteral("bar"));
    f.Commit();
    QCOMPARE(statOf(path).st_ino, inode);
    // The file has LF line ends, which a save would turn into CRLF, so equal bytes confirm that
    // writing a value already there counts as no change, even under names in another case.
    QCOMPARE(readBytes(path), readBytes(fixture(QStringLiteral("lf_lower.ini"))));
}

void TestIni::lineBreakInValueStaysOnItsLine()
{
    IniFile f = IniFile::FromBytes("[S]\r\nA=1\r\n");
    // Each CR and each LF becomes one space, so CRLF gives two: "a\r\n[Injected]\nB=2\rc" is
    // stored as "a  [Injected] B=2 c". Left as they were, the breaks would add a section and a
    // key.
    f.WriteString(QStringLiteral("S"), QStringLiteral("A"), QStringLiteral("a\r\n[Injected]\nB=2\rc"));
    const IniFile again = IniFile::FromBytes(f.Render());
    QCOMPARE(again.ReadString(QStringLiteral("S"), QStringLiteral("A"), QString()),
             QStringLiteral("a  [Injected] B=2 c"));
    QCOMPARE(again.SectionNames(), QStringList{QStringLiteral("S")});
    QCOMPARE(f.Render(), QByteArray("[S]\r\nA=a  [Injected] B=2 c\r\n"));
}

void TestIni::unreadableNamesAreRefused_data()
{
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    // A name of nothing but spaces or tabs is empty once trimmed, and names are trimmed on lookup.
    // The other rows hold characters that would end the name early or turn the line into something
    // else when read back.
    QTest::newRow("empty section") << " " << "K";
    QTest::newRow("bracket in section") << "A]B" << "K";
    QTest::newRow("line break in section") << "A\nB" << "K";
    QTest::newRow("empty key") << "S" << "\t";
    QTest::newRow("equals in key") << "S" << "A=B";
    QTest::newRow("comment key") << "S" << ";K";
    // Reading does accept such a key while the line has no ']', but a value containing one would
    // turn the line into a section header, so writing refuses it.
    QTest::newRow("header-like key") << "S" << "[K";
    QTest::newRow("line break in key") << "S" << "A\rB";
}

void TestIni::unreadableNamesAreRefused()
{
    QFETCH(QString, section);
    QFETCH(QString, key);
    IniFile f = IniFile::FromBytes("[S]\r\nK=1\r\n");
    const QByteArray before = f.Render();
    // The refusal comes from WriteString itself and not from a later Commit, and the comparison
    // below shows that it leaves nothing half changed in memory.
    QVERIFY_THROWS_EXCEPTION(IniError, f.WriteString(section, key, QStringLiteral("v")));
    QCOMPARE(f.Render(), before);
}

// ------------------------------------------------------------------ saving

void TestIni::failedCommitLeavesOldFile_data()
{
    // The text in this column picks the branch in the test that builds the situation on disk.
    QTest::addColumn<QString>("setup");
    QTest::newRow("folder missing") << "missing-folder";
    QTest::newRow("folder is a file") << "folder-is-file";
    QTest::newRow("read-only file") << "read-only";
    QTest::newRow("read-only file through a link") << "read-only-link";
    QTest::newRow("path is a folder") << "path-is-folder";
}

void TestIni::failedCommitLeavesOldFile()
{
    QFETCH(QString, setup);
    QTemporaryDir dir;
    const QString original = fixture(QStringLiteral("cp1252_crlf.ini"));
    QString path = dir.filePath(QStringLiteral("set.ini"));
    // Stays apart from path, because the file to protect may have another name than the one given
    // to IniFile, as with the link. Left empty, it means there is no file to compare.
    QString watched = path;  // the file that must stay as it was
    if (setup == QLatin1String("missing-folder")) {
        path = dir.filePath(QStringLiteral("nothere/set.ini"));
        watched.clear();
    } else if (setup == QLatin1String("folder-is-file")) {
        watched = dir.filePath(QStringLiteral("afile"));
        QVERIFY(QFile::copy(original, watched));
        // Uses a regular file as if it were a folder, so no temporary file can be created beside
        // the target.
        path = watched + QStringLiteral("/set.ini");
    } else if (setup == QLatin1String("read-only") || setup == QLatin1String("read-only-link")) {
        QVERIFY(QFile::copy(original, path));
        // Renaming a new file over this one needs write permission on the folder only, so the
        // replacement would succeed. The test requires that a read-only file is respected all the
        // same.
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        if (setup == QLatin1String("read-only-link")) {
            // The link text is relative and is resolved from the link's own folder. The watched
            // file remains set.ini, so the read-only check has to look at the target.
            QVERIFY(QFile::link(QStringLiteral("set.ini"), dir.filePath(QStringLiteral("link.ini"))));
            path = dir.filePath(QStringLiteral("link.ini"));
        }
    } else if (setup == QLatin1String("path-is-folder")) {
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("set.ini")));
        watched.clear();
    }
    // Taken after the setup, so that the later comparison finds only what Commit added or removed.
    const QStringList before = listing(dir.path());
    const QByteArray bytes = watched.isEmpty() ? QByteArray() : readBytes(watched);
    const struct stat st = statOf(watched.isEmpty() ? dir.path() : watched);

    // Neither opening nor writing may throw in these situations; the error belongs to Commit.
    IniFile f(path);
    f.WriteString(QStringLiteral("Card1"), QStringLiteral("Name"), QStringLiteral("changed"));
    QVERIFY_THROWS_EXCEPTION(IniError, f.Commit());

    QCOMPARE(listing(dir.path()), before);
    if (!watched.isEmpty()) {
        QCOMPARE(readBytes(watched), bytes);
        // The same inode rules out that the file was replaced by an equal copy, which the byte
        // comparison alone would not notice.
        QCOMPARE(statOf(watched).st_ino, st.st_ino);
        QCOMPARE(statOf(watched).st_mode, st.st_mode);
    }
    // A save does not create missing folders on the way to its file.
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("nothere"))));
}

void TestIni::diskFullLeavesOldFile()
{
    // A file size limit makes write() fail as a full disk does, even for root.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("set.ini"));
    QVERIFY(QFile::copy(fixture(QStringLiteral("cp1252_crlf.ini")), path));
    const QByteArray bytes = readBytes(path);
    IniFile f(path);
    // About a million characters, well over the 64 KiB limit set below, so that the write is sure
    // to run into it.
    f.WriteString(QStringLiteral("Card1"), QStringLiteral("Big"), QString(1 << 20, u'b'));

    struct rlimit saved {};
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
    // Crossing the limit also sends SIGXFSZ, which ends the process by default. With the signal
    // ignored, write() returns an error that IniFile can report.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered. A process without privileges can raise it again up to the
    // hard limit, but could not undo a lowered hard limit.
    small.rlim_cur = 64 * 1024;
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
    // The result is kept in a flag and checked later, because a failing QVERIFY returns from the
    // function at once and would leave the limit in force for the tests that follow.
    bool threw = false;
    try {
        f.Commit();
    } catch (const IniError&) {
        threw = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    QVERIFY(threw);
    QCOMPARE(readBytes(path), bytes);
    QCOMPARE(listing(dir.path()), QStringList{QStringLiteral("set.ini")});
    // The same file saves once there is room again.
    f.Commit();
    // The change survived the failed Commit inside the object, so a second call saves it. The
    // length read is the limit for values, not the million characters written.
    QCOMPARE(IniFile(path).ReadString(QStringLiteral("Card1"), QStringLiteral("Big"), QString()).size(),
             IniFile::MaxValueLength);
}

// Saving by rename onto the given path would put a regular file where the link was. The save must
// follow the chain and replace the file at its end, with the links left as they are.
void TestIni::symlinkTargetIsReplaced()
{
    QTemporaryDir dir;
    QDir d(dir.path());
    QVERIFY(d.mkdir(QStringLiteral("real")) && d.mkdir(QStringLiteral("links")));
    const QString real = dir.filePath(QStringLiteral("real/set.ini"));
    const QString link = dir.filePath(QStringLiteral("links/set.ini"));
    const QString chained = dir.filePath(QStringLiteral("chained.ini"));
    QVERIFY(QFile::copy(fixture(QStringLiteral("ascii_only.ini")), real));
    // relative link, reached through a second, absolute one
    QVERIFY(::symlink("../real/set.ini", QFile::encodeName(link).constData()) == 0);
    QVERIFY(QFile::link(link, chained));

    IniFile f(chained);
    QVERIFY(f.Exists());
    QCOMPARE(f.ReadString(QStringLiteral("Card1"), QStringLiteral("Name"), QString()), QStringLiteral("Plain"));
    f.WriteString(QStringLiteral("Card1"), QStringLiteral("Name"), QStringLiteral("Linked"));
    f.Commit();

    // Both steps of the chain must still be links, and the new text must be in the real file. The
    // listings below check that no temporary file stayed in either folder.
    QVERIFY(QFileInfo(link).isSymLink());
    QVERIFY(QFileInfo(chained).isSymLink());
    QCOMPARE(readBytes(real), QByteArray("[Card1]\r\nName=Linked\r\nFile=C:\\Sons\\jingle.wav\r\n"));
    QCOMPARE(listing(dir.filePath(QStringLiteral("real"))), QStringList{QStringLiteral("set.ini")});
    QCOMPARE(listing(dir.filePath(QStringLiteral("links"))), QStringList{QStringLiteral("set.ini")});
}

void TestIni::permissionsKept_data()
{
    // Modes both stricter and wider than a new file usually gets. With a common umask of 022, for
    // example, 0666 would come out as 0644 unless the mode is set explicitly.
    QTest::addColumn<int>("mode");
    QTest::newRow("0600") << 0600;
    QTest::newRow("0640") << 0640;
    QTest::newRow("0604") << 0604;
    QTest::newRow("0666") << 0666;
    QTest::newRow("0755") << 0755;
    QTest::newRow("0200 write only") << 0200;
}

void TestIni::permissionsKept()
{
    QFETCH(int, mode);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("set.ini"));
    QVERIFY(QFile::copy(fixture(QStringLiteral("ascii_only.ini")), path));
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
    const ino_t inode = statOf(path).st_ino;
    IniFile f(path);
    f.WriteString(QStringLiteral("Card1"), QStringLiteral("Name"), QStringLiteral("Kept"));
    f.Commit();
    QVERIFY(statOf(path).st_ino != inode);  // replaced, not written in place
    // The mask drops the file type bits of st_mode and keeps the permission bits, so the result
    // compares with the plain octal number of the row.
    QCOMPARE(int(statOf(path).st_mode & 07777), mode);
    QCOMPARE(IniFile(path).ReadString(QStringLiteral("Card1"), QStringLiteral("Name"), QString()),
             QStringLiteral("Kept"));
}

// True while some file in the folder is shorter than the text being saved:
// the temporary file (or, with an unsafe save, the file itself) is being written.
static bool saveUnderWay(const QString& dir)
{
    // A finished file is larger than the payload, since the header and the key names come on top,
    // so only a file still growing is below the mark. Hidden files are included because the
    // temporary one may be among them.
    const QFileInfoList files = QDir(dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo& info : files)
        if (info.size() < kLoopPayload)
            return true;
    return false;
}

// Starts this same executable in its save loop, kills it, and requires the file to hold exactly
// one complete round. Which round does not matter: before the replacement it is the old one, after
// it the new one.
void TestIni::interruptedCommitLeavesWholeFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.ini"));
    // Round 0 puts a complete file in place, so the child's first save already replaces something.
    QVERIFY(writeBytes(path, loopText(0)));
    for (int attempt = 0; attempt < 6; ++attempt) {
        // A killed save leaves its temporary file behind; clear it away so
        // that only the next save is watched.
        for (const QString& name : listing(dir.path()))
            if (name != QLatin1String("big.ini"))
                QVERIFY(QFile::remove(dir.filePath(name)));
        QProcess child;
        // These two arguments make argc 3 in the child, which main recognises as the loop mode.
        child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kCommitLoop), path});
        QVERIFY(child.waitForStarted());
        QVERIFY(child.waitForReadyRead(60000));  // one save done
        if (attempt % 2 == 0) {
            // kill it in the middle of writing the next one
            QDeadlineTimer deadline(30000);
            // Polls without a pause because the moment to catch is short. If the deadline passes,
            // the child is killed anyway and the checks below still apply.
            while (!saveUnderWay(dir.path()) && !deadline.hasExpired()) {
            }
        } else {
            // or at any point of it
            QTest::qSleep(int(QRandomGenerator::global()->bounded(40)));
        }
        // On Unix this is SIGKILL, which the child cannot catch, so none of its cleanup runs.
        child.kill();
        QVERIFY(child.waitForFinished(60000));
        // Shows that the child was still running when it was killed; a loop that had ended by
        // itself would report a normal exit.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        // An exception that escaped the loop would also count as a crash, but the runtime would
        // print a message about it, so the error stream has to be empty.
        QCOMPARE(child.readAllStandardError(), QByteArray());

        const QByteArray bytes = readBytes(path);
        const IniFile f(path);
        // The file names its own round, from which the expected bytes are built again. A file cut
        // short or empty gives the default -1, and the message then shows how it begins.
        const int round = f.ReadInteger(QStringLiteral("Big"), QStringLiteral("Round"), -1);
        QVERIFY2(round >= 0, bytes.left(40).constData());
        QVERIFY(bytes == loopText(round));
    }
}

// ------------------------------------------------------------------ hostile input

void TestIni::hostileInput_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    QRandomGenerator random(20240611);
    QByteArray noise(50 * 1024 * 1024, Qt::Uninitialized);
    // Fills whole 32-bit words. The size is a multiple of four, so no uninitialised byte is left
    // at the end.
    random.fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
    const qsizetype ten = 10 * 1024 * 1024;
    QTest::newRow("50 MB of random bytes") << noise;
    // The rows of ten megabytes and those with a million repeats hold one pattern over and over,
    // so a parser whose time grows with the square of the input would stall on them.
    QTest::newRow("10 MB value") << "[S]\r\nK=" + QByteArray(ten, 'v') + "\r\n";
    QTest::newRow("10 MB unclosed header") << "[" + QByteArray(ten, 'a');
    QTest::newRow("10 MB of opening brackets") << QByteArray(ten, '[');
    QTest::newRow("10 MB of equals signs") << "[S]\n" + QByteArray(ten, '=');
    QTest::newRow("10 MB of NUL") << QByteArray(ten, '\0');
    QTest::newRow("a million CRs") << "[S]" + QByteArray(1 << 20, '\r') + "K=1";
    QTest::newRow("a million tiny sections") << QByteArray("[a]\n").repeated(1 << 20);
    // After the "1" comes one more byte, half of a UTF-16 unit, which cannot be decoded as a
    // character.
    QTest::newRow("UTF-16 odd byte count") << bytesOf("\xFF\xFE[\0S\0]\0\r\0\n\0K\0=\0" "1\0\x41");
    // The four units are D800 DC00 DC00 D800: the first two form a valid pair, the third is a low
    // half without its high one, and the last is a high half at the end of the text.
    QTest::newRow("UTF-16 lone surrogates") << bytesOf("\xFF\xFE[\0S\0]\0\n\0K\0=\0\x00\xD8\x00\xDC\x00\xDC\x00\xD8");
    QTest::newRow("UTF-8 BOM then invalid bytes") << QByteArray("\xEF\xBB\xBF[S]\nK=\xC3\x28\xF0\x28\x8C\xBC\n");
    // C3 A9 is a complete character, while E2 82 begins one of three bytes whose last is absent.
    QTest::newRow("truncated UTF-8 at the end") << QByteArray("[S]\nK=\xC3\xA9\xE2\x82");
    QTest::newRow("NUL bytes in names") << bytesOf("[S\0T]\nK\0=v\0\n");
}

// The values themselves are not checked, as there is no right reading of such input. What counts
// is that reading ends, values stay within their limit, and the file can still be edited, saved
// and read again.
void TestIni::hostileInput()
{
    QFETCH(QByteArray, bytes);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("hostile.ini"));
    QVERIFY(writeBytes(path, bytes));
    QStringList sections;
    {
        IniFile f(path);
        QVERIFY(f.Exists());
        sections = f.SectionNames();
        // The bounds keep the time in check for inputs with a great many sections or keys.
        for (const QString& s : sections.mid(0, 50))
            for (const QString& k : f.KeyNames(s).mid(0, 50))
                QVERIFY(f.ReadString(s, k, QString()).size() <= IniFile::MaxValueLength);
        f.WriteString(QStringLiteral("Spotdeck"), QStringLiteral("Added"), u"né ♫"_s);
        // WriteInteger is tried only on a section name that writing accepts; an empty one or one
        // with a ']' is refused, as unreadableNamesAreRefused shows.
        if (!sections.isEmpty() && !sections[0].isEmpty() && !sections[0].contains(u']'))
            f.WriteInteger(sections[0], QStringLiteral("Count"), -7);
        f.Commit();
    }
    const IniFile again(path);
    QCOMPARE(again.ReadString(QStringLiteral("spotdeck"), QStringLiteral("added"), QString()), u"né ♫"_s);
    const QStringList after = again.SectionNames();
    // The sections found before must come back with the same names in the same order, even after a
    // change of encoding. Only the front part is compared because the added section follows them.
    QCOMPARE(after.mid(0, sections.size()), sections);
    if (!sections.isEmpty() && !sections[0].isEmpty() && !sections[0].contains(u']'))
        QCOMPARE(again.ReadInteger(sections[0], QStringLiteral("count"), 0), -7);
}

void TestIni::oversizedFileIsLeftAlone()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("huge.ini"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The ten bytes are a readable section and key, so the check that S is not found below
        // shows that the content was left unread and not that there was none.
        QVERIFY(f.write("[S]\r\nK=1\r\n") == 10);
        QVERIFY(f.resize(IniFile::MaxFileSize + 1));  // sparse: costs no disk space
    }
    const struct stat st = statOf(path);
    IniFile f(path);
    QVERIFY(f.Exists());
    QVERIFY(!f.SectionExists(QStringLiteral("S")));
    f.WriteString(QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("2"));
    // The object knows only the new key, so saving it would put a tiny file in place of the large
    // one. Commit refuses, and the unchanged inode and size show that the file was not touched.
    QVERIFY_THROWS_EXCEPTION(IniError, f.Commit());
    QCOMPARE(statOf(path).st_ino, st.st_ino);
    QCOMPARE(statOf(path).st_size, st.st_size);
    QCOMPARE(listing(dir.path()), QStringList{QStringLiteral("huge.ini")});
}

int main(int argc, char** argv)
{
    // Tested before any Qt object exists, so the child started by interruptedCommitLeavesWholeFile
    // goes straight into its loop and never runs the tests.
    if (argc == 3 && std::strcmp(argv[1], kCommitLoop) == 0)
        return commitLoop(QString::fromLocal8Bit(argv[2]));
    // Needed before the tests run, as applicationFilePath, with which the child process is
    // started, depends on it.
    QCoreApplication app(argc, argv);
    TestIni test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_ini.moc"
