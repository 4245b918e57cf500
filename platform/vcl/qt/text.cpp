#include "platform/vcl/qt/text.h"

#include <QStringDecoder>
#include <QTextDocument>

namespace vcl {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// CP932 byte classes.
bool IsLeadByte(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool IsTrailByte(unsigned char b) { return b >= 0x40 && b <= 0xFC && b != 0x7F; }
bool IsHalfWidthKana(unsigned char b) { return b >= 0xA1 && b <= 0xDF; }

// One character (one or two bytes) through the code page's table; U+FFFD
// when the table has no character there.
QString DecodeOne(QStringDecoder& decoder, const char* bytes, qsizetype n) {
    QString c = decoder(QByteArrayView(bytes, n));
    // The converter writes U+001A (SUB) or U+FFFD for a code it lacks.
    if (c.size() != 1 || c[0] == QChar(0x1A) || c[0] == QChar(kReplacement)) return QString(QChar(kReplacement));
    return c;
}

}  // namespace

QString DecodeAnsi(const std::string& bytes) {
    const auto nul = bytes.find('\0');
    const std::size_t n = nul == std::string::npos ? bytes.size() : nul;
    QStringDecoder decoder("Shift_JIS", QStringConverter::Flag::Stateless);
    QString out;
    out.reserve(static_cast<qsizetype>(n));
    for (std::size_t i = 0; i < n;) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out += QChar(b);
            ++i;
        } else if (IsHalfWidthKana(b) && decoder.isValid()) {
            out += DecodeOne(decoder, &bytes[i], 1);
            ++i;
        } else if (IsLeadByte(b) && i + 1 < n && IsTrailByte(static_cast<unsigned char>(bytes[i + 1])) &&
                   decoder.isValid()) {
            out += DecodeOne(decoder, &bytes[i], 2);
            i += 2;
        } else {
            // An unassigned byte, or a lead byte without its trail byte: one
            // replacement, and the next byte is read afresh.
            out += QChar(kReplacement);
            ++i;
        }
    }
    return out;
}

QString PlainToolTip(const QString& text) {
    if (!Qt::mightBeRichText(text)) return text;
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

}  // namespace vcl
