// libFuzzer entry for the INI layer: the input is the content of an INI file.
//
// Besides crashes, leaks and hangs, it checks what must hold for any file:
// - the text written back reads back as the same text;
// - a value written reads back, from memory and from the written text;
// - values not written keep what they read before.
#include "platform/ini/IniFile.h"
#include "cards/uCardsFile.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

// Names the broken rule, then stops.
#define check(ok) ((ok) ? void() : fail(#ok, __LINE__))

[[noreturn]] void fail(const char* what, int line)
{
    std::fprintf(stderr, "fuzz_ini.cpp:%d: check failed: %s\n", line, what);
    std::abort();
}

bool usableKey(const QString& key)
{
    return !key.startsWith(u'[');  // a line like "[abc=1": readable, not writable
}

void fuzzInteger(const QByteArray& bytes)
{
    int value = 0;
    if (IniFile::ParseInteger(QString::fromLatin1(bytes.left(40)), &value)) {
        int again = value + 1;
        check(IniFile::ParseInteger(QString::number(value), &again) && again == value);
        check(IniFile::ParseInteger(QStringLiteral("0x") + QString::number(uint(value), 16), &again)
              ? value >= 0 && again == value : value < 0);
    }
}

// The card-set reader on the same bytes: the Count is bounded, every card
// reads with its defaults, and a card written back reads back the same.
void fuzzCardSet(const IniFile& file)
{
    const int count = CardsFile_ReadCount(file);
    check(count >= 0 && count <= MaxCardsPerSet);
    IniFile out = IniFile::FromBytes(QByteArray());
    const int n = count < 16 ? count : 16;
    for (int i = 1; i <= n; ++i) {
        const TCard c = CardsFile_ReadCard(file, i);
        check(c.CardName.size() <= IniFile::MaxValueLength);
        check(!c.TrigEventTypeStr.isEmpty());
        try {
            CardsFile_WriteCard(out, i, c);
        } catch (const IniError&) {
            continue;   // a name that cannot be stored is refused, never written
        }
        const TCard back = CardsFile_ReadCard(IniFile::FromBytes(out.Render()), i);
        check(back.CardColor == c.CardColor);
        check(back.TrigEventMidiInNote == c.TrigEventMidiInNote);
        check(back.TrigEventKeyboard == c.TrigEventKeyboard);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    fuzzInteger(bytes);

    IniFile file = IniFile::FromBytes(bytes, QStringLiteral("fuzz.ini"));
    fuzzCardSet(file);
    const QStringList sections = file.SectionNames();

    // Everything that is listed can be found and read.
    std::vector<std::pair<QString, QString>> keys;
    std::vector<QString> before;
    for (const QString& section : sections.mid(0, 32)) {
        check(file.SectionExists(section));
        for (const QString& key : file.KeyNames(section).mid(0, 32)) {
            check(file.ValueExists(section, key));
            const QString value = file.ReadString(section, key, QString());
            check(value.size() <= IniFile::MaxValueLength);
            (void)file.ReadInteger(section, key, 0);
            (void)file.ReadBool(section, key, false);
            keys.emplace_back(section, key);
            before.push_back(value);
        }
    }

    // Rendering is stable: the rendered text parses to the same lines.
    const QByteArray rendered = file.Render();
    {
        const IniFile again = IniFile::FromBytes(rendered);
        check(again.SectionNames() == sections);
        check(again.Render() == rendered);
    }

    // Writes: one value taken from the input as it is, one that must read
    // back exactly; into an existing key, an existing section and a new one.
    const QString raw = QString::fromUtf8(bytes.right(64));
    const QString plain = QString::fromLatin1(bytes.left(16).toHex());
    std::vector<std::pair<QString, QString>> written;
    if (!sections.isEmpty() && !sections[0].isEmpty()) {
        const QStringList sectionKeys = file.KeyNames(sections[0]);
        if (!sectionKeys.isEmpty() && usableKey(sectionKeys[0])) {
            file.WriteString(sections[0], sectionKeys[0], raw);
            written.emplace_back(sections[0], sectionKeys[0]);
        }
        file.WriteString(sections[0], QStringLiteral("FuzzPlain"), plain);
        check(file.ReadString(sections[0], QStringLiteral("FuzzPlain"), QString()) == plain);
        written.emplace_back(sections[0], QStringLiteral("FuzzPlain"));
    }
    file.WriteString(QStringLiteral("Fuzz Section"), QStringLiteral("Raw"), raw);
    file.WriteInteger(QStringLiteral("Fuzz Section"), QStringLiteral("Number"), int(size) - 1000);
    written.emplace_back(QStringLiteral("Fuzz Section"), QStringLiteral("Raw"));

    const IniFile saved = IniFile::FromBytes(file.Render());
    for (const auto& [section, key] : written)
        check(saved.ReadString(section, key, QStringLiteral("<none>"))
              == file.ReadString(section, key, QStringLiteral("<none>")));
    check(saved.ReadInteger(QStringLiteral("fuzz section"), QStringLiteral("number"), -1) == int(size) - 1000);
    if (!sections.isEmpty() && !sections[0].isEmpty())
        check(saved.ReadString(sections[0], QStringLiteral("FuzzPlain"), QString()) == plain);
    for (size_t i = 0; i < keys.size(); ++i) {
        bool overwritten = false;
        for (const auto& [section, key] : written)
            overwritten |= section.toCaseFolded() == keys[i].first.toCaseFolded()
                           && key.toCaseFolded() == keys[i].second.toCaseFolded();
        if (!overwritten)
            check(saved.ReadString(keys[i].first, keys[i].second, QStringLiteral("<none>")) == before[i]);
    }
    return 0;
}
