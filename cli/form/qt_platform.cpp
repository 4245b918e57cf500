#include "cli/form/qt_platform.h"

#include <QApplication>
#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstring>

namespace cli {
namespace {

constexpr char kOffscreen[] = "offscreen";

// Qt's notes while the platform starts, kept until it is known which one did.
QList<QByteArray>* g_start_notes = nullptr;
QByteArray* g_platform_reason = nullptr;

void KeepStartNote(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const QByteArray text = message.toLocal8Bit();
    // The first word from the platform plugins is the reason one failed.
    if (g_platform_reason && g_platform_reason->isEmpty() && context.category &&
        std::strncmp(context.category, "qt.qpa", 6) == 0)
        *g_platform_reason = text;
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "ampflash: %s\n", text.constData());
        return;
    }
    if (g_start_notes) g_start_notes->append(text);
}

// On the offscreen platform Qt's notes (no XDG_RUNTIME_DIR, no raise() on
// this platform) say nothing to the user and would mix with the box lines on
// stderr; errors still go through.
void QuietQtMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg || type == QtWarningMsg) return;
    std::fprintf(stderr, "ampflash: %s\n", message.toLocal8Bit().constData());
}

// "xcb:arg;offscreen" -> the platform names, without their arguments.
QList<QByteArray> PlatformNames(const QByteArray& list) {
    QList<QByteArray> names;
    for (const QByteArray& entry : list.split(';'))
        if (!entry.isEmpty()) names.append(entry.split(':').front());
    return names;
}

}  // namespace

std::unique_ptr<QApplication> StartQt(int& argc, char** argv) {
    QByteArray asked = qgetenv("QT_QPA_PLATFORM");
    if (PlatformNames(asked).isEmpty()) asked = kOffscreen;
    // Qt tries the platforms of the list in turn: the offscreen one last.
    QByteArray tried = asked;
    if (!PlatformNames(asked).contains(kOffscreen)) tried += QByteArray(";") + kOffscreen;
    qputenv("QT_QPA_PLATFORM", tried);

    QList<QByteArray> notes;
    QByteArray reason;
    g_start_notes = &notes;
    g_platform_reason = &reason;
    qInstallMessageHandler(&KeepStartNote);
    auto app = std::make_unique<QApplication>(argc, argv);
    g_start_notes = nullptr;
    g_platform_reason = nullptr;

    if (QGuiApplication::platformName() == kOffscreen) {
        qInstallMessageHandler(&QuietQtMessages);
        if (PlatformNames(asked).front() != kOffscreen)
            std::fprintf(stderr, "ampflash: Qt platform %s did not start%s%s; running without a window (offscreen)\n",
                         asked.constData(), reason.isEmpty() ? "" : ": ", reason.constData());
    } else {
        // The platform asked for runs: Qt's notes are shown as Qt shows them.
        qInstallMessageHandler(nullptr);
        for (const QByteArray& note : notes) std::fprintf(stderr, "%s\n", note.constData());
    }
    return app;
}

}  // namespace cli
