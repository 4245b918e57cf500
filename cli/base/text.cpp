#include "cli/base/text.h"

#include <QList>
#include <QStringEncoder>

#include <cstdio>

#include "platform/vcl/qt/text.h"

namespace cli {

std::string Utf8FromAnsi(const std::string& bytes) { return vcl::DecodeAnsi(bytes).toStdString(); }

std::optional<std::string> AnsiFromUtf8(const std::string& utf8, std::string* why) {
    const QString text = QString::fromUtf8(utf8);
    // Invalid UTF-8 comes back as U+FFFD, which CP932 has no code for either.
    if (text.toUtf8().toStdString() != utf8) {
        if (why) *why = "bytes that are not UTF-8";
        return std::nullopt;
    }
    QStringEncoder encoder("Shift_JIS", QStringConverter::Flag::Stateless);
    if (!encoder.isValid()) return std::nullopt;
    std::string out;
    int position = 0;  // in characters, from 1
    for (qsizetype i = 0; i < text.size();) {
        ++position;
        const char32_t c = text.at(i).unicode();
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const qsizetype n = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QString character = text.mid(i, n);
        const QByteArray bytes = encoder(character);
        // The encoder may put a substitute byte for a character it lacks:
        // only one that reads back the same is taken.
        if (encoder.hasError() || bytes.isEmpty() ||
            vcl::DecodeAnsi(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()))) != character) {
            if (why) {
                char code[16];
                std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(character.toUcs4().value(0)));
                *why = "'" + character.toStdString() + "' (" + code + "), character " + std::to_string(position);
            }
            return std::nullopt;
        }
        out.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        i += n;
    }
    if (vcl::DecodeAnsi(out) != text) return std::nullopt;
    return out;
}

}  // namespace cli
