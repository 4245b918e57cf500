// Bytes to screen text.
//
// The program's texts are bytes in the Japanese Windows code page (CP932).
// On screen they are decoded with it, invalid bytes shown as U+FFFD, and a
// text ends at its first NUL like a C string.
#pragma once

#include <QString>
#include <string>

namespace vcl {

QString DecodeAnsi(const std::string& bytes);
// The widget-facing form of a hint or other text that Qt would read as
// markup when it looks like HTML: escaped so that it shows literally.
QString PlainToolTip(const QString& text);

}  // namespace vcl
