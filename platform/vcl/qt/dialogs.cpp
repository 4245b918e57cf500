// TOpenDialog over QFileDialog.
#include <QApplication>
#include <QFile>
#include <QFileDialog>

#include "platform/vcl/backend.h"
#include "platform/vcl/qt/internal.h"
#include "platform/vcl/qt/text.h"
#include "platform/vcl/vcl.h"

namespace {

// "Desc|*.BIN;*.HEX|All|*.*" -> {"Desc (*.BIN *.HEX)", "All (*.*)"}. The
// description is shown as it is (the dialog hides the pattern part).
QStringList NameFilters(const AnsiString& filter) {
    QStringList parts = vcl::DecodeAnsi(filter).split(QLatin1Char('|'));
    QStringList out;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = parts[i + 1];
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        out << parts[i] + QStringLiteral(" (") + patterns.simplified() + QLatin1Char(')');
    }
    return out;
}

}  // namespace

bool TOpenDialog::Execute() {
    if (const auto& hook = vcl::OpenDialogHook()) return hook(*this);
    if (!qApp) return false;

    QWidget* parent = nullptr;
    if (Application && Application->MainForm) parent = vcl::WidgetOf(Application->MainForm);
    QFileDialog dialog(parent, vcl::DecodeAnsi(Title));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Like the stock dialog without "file must exist": a typed name that
    // does not exist is returned too, and opening it then fails visibly.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    const QStringList filters = NameFilters(Filter);
    if (!filters.isEmpty()) {
        dialog.setNameFilters(filters);
        if (FilterIndex >= 1 && FilterIndex <= filters.size()) dialog.selectNameFilter(filters[FilterIndex - 1]);
    }
    if (!FileName.empty()) dialog.selectFile(QFile::decodeName(QByteArray::fromStdString(FileName)));

    if (dialog.exec() != QDialog::Accepted) return false;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return false;
    FileName = QFile::encodeName(chosen.first()).toStdString();
    // The dialog names the chosen filter without its pattern part.
    const QString chosen_filter = dialog.selectedNameFilter();
    for (qsizetype i = 0; i < filters.size(); ++i) {
        const QString& f = filters[i];
        if (f == chosen_filter || f.left(f.lastIndexOf(QStringLiteral(" ("))) == chosen_filter) {
            FilterIndex = static_cast<int>(i) + 1;
            break;
        }
    }
    return true;
}
