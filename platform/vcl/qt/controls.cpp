// The stock controls over Qt widgets.
#include <QCheckBox>
#include <QEvent>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSizeGrip>
#include <QToolTip>
#include <algorithm>

#include "platform/vcl/backend.h"
#include "platform/vcl/qt/internal.h"
#include "platform/vcl/qt/text.h"
#include "platform/vcl/vcl.h"

namespace vcl {

QString PlainWindowTitle(const QString& text) {
    QString t = text;
    return t.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
}

QWidget* WidgetOf(const TControl* c) { return c && c->Native() ? c->Native()->widget.data() : nullptr; }

}  // namespace vcl

// ---- TControl ----

// A control without a hint shows no tooltip: Qt would pass the request on
// and show the parent's hint instead (the group box's over a radio button).
class HintlessFilter : public QObject {
public:
    explicit HintlessFilter(const AnsiString* hint) : hint_(hint) {}
    bool eventFilter(QObject*, QEvent* ev) override {
        if (ev->type() != QEvent::ToolTip || !hint_->empty()) return false;
        QToolTip::hideText();
        ev->accept();
        return true;
    }

private:
    const AnsiString* hint_;
};

struct TControl::Guard {
    std::unique_ptr<vcl::Native> native;
    std::unique_ptr<HintlessFilter> hintless;
};

void TControl::GuardDeleter::operator()(Guard* guard) const { delete guard; }

void TControl::TakeNative(vcl::Native* native) {
    native_.reset(new Guard);
    native_->native.reset(native);
    native_->hintless = std::make_unique<HintlessFilter>(&hint_);
    if (QWidget* w = vcl::WidgetOf(this)) w->installEventFilter(native_->hintless.get());
}

void TControl::DestroyNative() { delete vcl::WidgetOf(this); }

vcl::Native* TControl::Native() const { return native_ ? native_->native.get() : nullptr; }

bool TControl::NativeEnabled() const {
    return vcl::WidgetOf(this) && !vcl::WidgetOf(this)->testAttribute(Qt::WA_ForceDisabled);
}

void TControl::SetNativeEnabled(bool on) {
    if (QWidget* w = vcl::WidgetOf(this)) w->setEnabled(on);
}

// A control on a form not shown yet is still Visible unless it was hidden.
bool TControl::NativeVisible() const {
    QWidget* w = vcl::WidgetOf(this);
    if (!w) return false;
    if (w->isWindow()) return w->isVisible();  // a form: shown or not
    return !(w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide));
}

void TControl::SetNativeVisible(bool on) {
    if (QWidget* w = vcl::WidgetOf(this)) w->setVisible(on);
}

void TControl::SetNativeHint(const AnsiString& hint) {
    if (QWidget* w = vcl::WidgetOf(this)) w->setToolTip(vcl::PlainToolTip(vcl::DecodeAnsi(hint)));
}

void TControl::SetNativeParent(TWinControl* p) {
    QWidget* w = vcl::WidgetOf(this);
    if (!w) return;
    // A widget put into a parent that is already shown must be shown
    // explicitly; a hidden one stays hidden.
    const bool hidden = w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide);
    w->setParent(p ? vcl::WidgetOf(p) : nullptr);
    if (!hidden && p) w->show();
}

void TControl::PlaceNative(int left, int top, int width, int height) {
    if (QWidget* w = vcl::WidgetOf(this)) w->setGeometry(left, top, width, height);
}

// ---- TGroupBox ----

TGroupBox::TGroupBox(TComponent* AOwner) : TWinControl(AOwner, new vcl::Native(new QGroupBox)) {}

void TGroupBox::SetCaptionText(const AnsiString& s) {
    caption_ = s;
    if (auto* w = static_cast<QGroupBox*>(vcl::WidgetOf(this))) w->setTitle(vcl::DecodeAnsi(s));
}

// ---- Buttons ----

namespace {

// The button's clicked signal runs the control's Click().
vcl::Native* ClickingNative(QAbstractButton* b, TButtonControl* control) {
    QObject::connect(b, &QAbstractButton::clicked, b, [control] { control->Click(); });
    return new vcl::Native(b);
}

}  // namespace

vcl::Native* TButton::NewNative(TButton* self) {
    auto* b = new QPushButton;
    b->setAutoDefault(false);
    return ClickingNative(b, self);
}

void TButton::ShowDefault(bool on) {
    if (auto* b = static_cast<QPushButton*>(vcl::WidgetOf(this))) b->setDefault(on);
}

void TButton::SetCaptionText(const AnsiString& s) {
    caption_ = s;
    if (auto* w = static_cast<QPushButton*>(vcl::WidgetOf(this))) w->setText(vcl::DecodeAnsi(s));
}

vcl::Native* TRadioButton::NewNative(TRadioButton* self) { return ClickingNative(new QRadioButton, self); }

bool TRadioButton::NativeChecked() const {
    return vcl::WidgetOf(this) && static_cast<QRadioButton*>(vcl::WidgetOf(this))->isChecked();
}

void TRadioButton::SetNativeChecked(bool on) {
    auto* b = static_cast<QRadioButton*>(vcl::WidgetOf(this));
    if (!b) return;
    if (on) {
        b->setChecked(true);  // the group unchecks the others
    } else {
        // An exclusive group refuses to lose its checked button; the stock
        // control allows it.
        b->setAutoExclusive(false);
        b->setChecked(false);
        b->setAutoExclusive(true);
    }
}

void TRadioButton::SetCaptionText(const AnsiString& s) {
    caption_ = s;
    if (auto* w = static_cast<QRadioButton*>(vcl::WidgetOf(this))) w->setText(vcl::DecodeAnsi(s));
}

vcl::Native* TCheckBox::NewNative(TCheckBox* self) { return ClickingNative(new QCheckBox, self); }

bool TCheckBox::NativeChecked() const {
    return vcl::WidgetOf(this) && static_cast<QCheckBox*>(vcl::WidgetOf(this))->isChecked();
}

void TCheckBox::SetNativeChecked(bool on) {
    if (auto* b = static_cast<QCheckBox*>(vcl::WidgetOf(this))) b->setChecked(on);
}

void TCheckBox::SetCaptionText(const AnsiString& s) {
    caption_ = s;
    if (auto* w = static_cast<QCheckBox*>(vcl::WidgetOf(this))) w->setText(vcl::DecodeAnsi(s));
}

// ---- TPanel ----

vcl::Native* TPanel::NewNative(TPanel*) {
    auto* w = new QLabel;
    w->setTextFormat(Qt::PlainText);  // a file's title is never markup
    w->setAlignment(Qt::AlignCenter);
    return new vcl::Native(w);
}

void TPanel::ShowBevel(TBevelCut bevel) {
    auto* w = static_cast<QLabel*>(vcl::WidgetOf(this));
    if (!w) return;
    switch (bevel) {
        case bvNone: w->setFrameStyle(QFrame::NoFrame); break;
        case bvLowered: w->setFrameStyle(QFrame::Panel | QFrame::Sunken); break;
        case bvRaised: w->setFrameStyle(QFrame::Panel | QFrame::Raised); break;
    }
}

void TPanel::SetCaptionText(const AnsiString& s) {
    caption_ = s;
    if (auto* w = static_cast<QLabel*>(vcl::WidgetOf(this))) w->setText(vcl::DecodeAnsi(s));
}

// ---- TStatusBar ----

namespace {

// A sunken text field across the bar, and the optional size grip.
class StatusBarWidget : public QFrame {
public:
    StatusBarWidget() {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 2, 0, 0);
        layout->setSpacing(0);
        text = new QLabel;
        text->setTextFormat(Qt::PlainText);
        text->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        text->setIndent(2);
        text->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        layout->addWidget(text, 1);
        grip = new QSizeGrip(this);
        layout->addWidget(grip, 0, Qt::AlignBottom | Qt::AlignRight);
    }
    QLabel* text;
    QSizeGrip* grip;
};

}  // namespace

vcl::Native* TStatusBar::NewNative(TStatusBar*) { return new vcl::Native(new StatusBarWidget); }

void TStatusBar::ShowSimpleText(const AnsiString& text) {
    if (auto* w = static_cast<StatusBarWidget*>(vcl::WidgetOf(this))) w->text->setText(vcl::DecodeAnsi(text));
}

void TStatusBar::ShowSizeGrip(bool on) {
    if (auto* w = static_cast<StatusBarWidget*>(vcl::WidgetOf(this))) w->grip->setVisible(on);
}

// ---- TProgressBar ----

vcl::Native* TProgressBar::NewNative(TProgressBar*) {
    auto* w = new QProgressBar;
    w->setTextVisible(false);
    return new vcl::Native(w);
}

void TProgressBar::Apply() {
    // The control keeps its position within the range.
    const int hi = std::max(min_, max_);
    position_ = std::clamp(position_, min_, hi);
    if (auto* w = static_cast<QProgressBar*>(vcl::WidgetOf(this))) {
        // QProgressBar paints itself at once when its value moves far enough;
        // the stock control only marks itself for the next paint, and the
        // window is painted at the explicit repaints. Held updates come back
        // as one queued update.
        w->setUpdatesEnabled(false);
        if (hi == min_) {
            // An empty range (Max equal to Min, or below it) is an empty bar
            // on the stock control; Qt would draw its busy indicator for 0..0.
            w->setRange(0, 1);
            w->setValue(0);
        } else {
            w->setRange(min_, hi);
            w->setValue(position_);
        }
        w->setUpdatesEnabled(true);
    }
}

