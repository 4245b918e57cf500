// TForm over a top-level Qt widget.
#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QShortcut>
#include <QStringList>
#include <algorithm>
#include <cmath>

#include "platform/vcl/backend.h"
#include "platform/vcl/qt/internal.h"
#include "platform/vcl/qt/text.h"
#include "platform/vcl/vcl.h"

namespace {

class FormWidget : public QWidget {
public:
    explicit FormWidget(TForm* f) : form(f) {}
    TForm* form;

protected:
    void closeEvent(QCloseEvent* e) override {
        QWidget::closeEvent(e);
        // Closing the main form ends the application's message loop.
        if (e->isAccepted() && Application && Application->MainForm == form) TApplication::MainFormClosed();
    }
};

// Windows font names and the local fonts that draw them, best first: the
// IPA fonts have the same metrics; the others (the package depends on one
// of them) at least draw the Japanese text.
constexpr std::size_t kCandidates = 4;
constexpr const char* kProportional[kCandidates] = {"IPAPGothic", "IPAexGothic", "VL PGothic", "Noto Sans CJK JP"};
constexpr const char* kFixed[kCandidates] = {"IPAGothic", "VL Gothic", "Noto Sans Mono CJK JP", "IPAexGothic"};
const std::pair<const char*, const char* const*> kFontSubstitutes[] = {
    {"MS PGothic", kProportional},
    {"\xEF\xBC\xAD\xEF\xBC\xB3 \xEF\xBC\xB0\xE3\x82\xB4\xE3\x82\xB7\xE3\x83\x83\xE3\x82\xAF", kProportional},
    {"MS Gothic", kFixed},
    {"\xEF\xBC\xAD\xEF\xBC\xB3 \xE3\x82\xB4\xE3\x82\xB7\xE3\x83\x83\xE3\x82\xAF", kFixed},
};

}  // namespace

namespace vcl {

double ScreenDpi() {
    const QScreen* s = QGuiApplication::primaryScreen();
    return s ? s->logicalDotsPerInchY() : 96.0;
}

void InstallFontSubstitutes() {
    for (const auto& [windows_name, local] : kFontSubstitutes) {
        QStringList families;
        for (std::size_t i = 0; i < kCandidates; ++i) families << QString::fromLatin1(local[i]);
        QFont::insertSubstitutions(QString::fromUtf8(windows_name), families);
    }
}

TForm* FormOf(const QWidget* w) {
    if (!w) return nullptr;
    const QWidget* win = w->window();
    for (TForm* f : AllForms())
        if (WidgetOf(f) == win) return f;
    return nullptr;
}

}  // namespace vcl

struct TForm::Impl {
    std::vector<QShortcut*> enter, escape;
};

void TForm::ImplDeleter::operator()(Impl* impl) const { delete impl; }

vcl::Native* TForm::NewWindow(TForm* form) { return new vcl::Native(new FormWidget(form)); }

void TForm::AttachWindow() {
    impl_.reset(new Impl);
    QWidget* w = vcl::WidgetOf(this);
    // Enter and Esc act anywhere in the window, as in a dialog; the
    // buttons' own "&" mnemonics stay as they are.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* sc = new QShortcut(QKeySequence(key), w);
        QObject::connect(sc, &QShortcut::activated, w, [sc] {
            if (auto* b = qobject_cast<QAbstractButton*>(vcl::ShortcutTarget(sc))) b->click();
        });
        impl_->enter.push_back(sc);
    }
    auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), w);
    QObject::connect(esc, &QShortcut::activated, w, [esc] {
        if (auto* b = qobject_cast<QAbstractButton*>(vcl::ShortcutTarget(esc))) b->click();
    });
    impl_->escape.push_back(esc);
}

// The widget goes with the control.
void TForm::ReleaseWindow() {}

HWND TForm::Handle() const { return const_cast<TForm*>(this); }

void TForm::ApplyWindow() {
    QWidget* w = vcl::WidgetOf(this);
    if (!w) return;
    const double s = Scale();
    const int cw = static_cast<int>(std::lround(settings_.client_width * s));
    const int ch = static_cast<int>(std::lround(settings_.client_height * s));
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (settings_.system_menu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (settings_.minimize) flags |= Qt::WindowMinimizeButtonHint;
    if (settings_.maximize && settings_.border == bsSizeable) flags |= Qt::WindowMaximizeButtonHint;
    if (w->windowFlags() != flags) {
        // Qt hides a window whose flags change; a shown form stays shown.
        const bool shown = w->isVisible();
        w->setWindowFlags(flags);
        if (shown) w->show();
    }
    if (settings_.border == bsSizeable) {
        w->setMinimumSize(0, 0);
        w->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        w->resize(cw, ch);
    } else {
        w->setFixedSize(cw, ch);
    }
    if (!settings_.font_name.empty()) {
        QFont f(vcl::DecodeAnsi(settings_.font_name));
        // A negative height is the character height without the internal
        // leading: the em size Qt calls pixel size.
        const int px = static_cast<int>(std::lround(std::abs(settings_.font_height) * s));
        if (px > 0) f.setPixelSize(px);
        f.setWeight(QFont::Normal);
        f.setItalic(false);
        w->setFont(f);
    }
    for (TComponent* c : Components())
        if (auto* ctl = dynamic_cast<TControl*>(c)) ctl->ApplyGeometry();
}

void TForm::Show() {
    QWidget* w = vcl::WidgetOf(this);
    if (!w) return;
    if (settings_.position == poScreenCenter && !w->isVisible()) {
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
        }
    }
    w->show();
    w->raise();
    w->activateWindow();
}

void TForm::Close() {
    if (QWidget* w = vcl::WidgetOf(this)) w->close();
}

namespace vcl {

QWidget* ShortcutTarget(const QObject* shortcut) {
    const auto* sc = qobject_cast<const QShortcut*>(shortcut);
    if (!sc) return nullptr;
    TForm* form = FormOf(qobject_cast<const QWidget*>(sc->parent()));
    if (!form) return nullptr;
    if (sc->key() == QKeySequence(Qt::Key_Escape)) {
        TButton* b = form->CancelButton();
        return b ? WidgetOf(b) : nullptr;
    }
    if (sc->key() == QKeySequence(Qt::Key_Return) || sc->key() == QKeySequence(Qt::Key_Enter)) {
        // A push button that has the focus takes Enter for itself.
        QWidget* focus = WidgetOf(form)->focusWidget();
        if (auto* pb = qobject_cast<QPushButton*>(focus); pb && pb->isEnabled() && pb->isVisible()) return pb;
        TButton* b = form->DefaultButton();
        return b ? WidgetOf(b) : nullptr;
    }
    return nullptr;
}

}  // namespace vcl

void TForm::FinishDescription(const char* const* icon_xpm, const std::vector<TControl*>& chain) {
    QWidget* form = vcl::WidgetOf(this);
    if (icon_xpm) form->setWindowIcon(QIcon(QPixmap(icon_xpm)));
    for (TComponent* c : Components())
        if (QWidget* w = vcl::WidgetOf(dynamic_cast<TControl*>(c))) w->setObjectName(QString::fromUtf8(c->Name));
    // Only controls that take the focus are chained (Qt ignores the others).
    std::vector<QWidget*> focusable;
    for (TControl* c : chain)
        if (QWidget* w = vcl::WidgetOf(c); w && (w->focusPolicy() & Qt::TabFocus)) focusable.push_back(w);
    for (size_t i = 1; i < focusable.size(); ++i) QWidget::setTabOrder(focusable[i - 1], focusable[i]);
    // The first control that takes the focus by Tab gets it; of a group of
    // radio buttons only the checked one does.
    for (QWidget* w : focusable) {
        if (!w->isEnabled()) continue;
        if (auto* r = qobject_cast<QRadioButton*>(w); r && !r->isChecked()) continue;
        w->setFocus(Qt::OtherFocusReason);
        break;
    }
}

void TForm::SetCaptionText(const AnsiString& s) {
    caption_ = s;
    if (QWidget* w = vcl::WidgetOf(this)) w->setWindowTitle(vcl::PlainWindowTitle(vcl::DecodeAnsi(s)));
}
