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

// ---- TButtonControl ----

namespace {

// The widget's clicked signal runs the control's Click().
void ConnectClicked(TButtonControl* control) {
    auto* b = static_cast<QAbstractButton*>(vcl::WidgetOf(control));
    QObject::connect(b, &QAbstractButton::clicked, b, [control] { control->Click(); });
}

}  // namespace

// ---- TButton ----

TButton::TButton(TComponent* AOwner)
    : TButtonControl(AOwner, new vcl::Native(new QPushButton)),
      Default([this] { return default_; },
              [this](const bool& v) {
                  default_ = v;
                  if (auto* b = static_cast<QPushButton*>(vcl::WidgetOf(this))) b->setDefault(v);
              }),
      Cancel([this] { return cancel_; }, [this](const bool& v) { cancel_ = v; }) {
    auto* b = static_cast<QPushButton*>(vcl::WidgetOf(this));
    b->setAutoDefault(false);
    ConnectClicked(this);
}

void TButton::SetCaptionText(const AnsiString& s) {
    caption_ = s;
    if (auto* w = static_cast<QPushButton*>(vcl::WidgetOf(this))) w->setText(vcl::DecodeAnsi(s));
}


// ---- TRadioButton ----

TRadioButton::TRadioButton(TComponent* AOwner)
    : TButtonControl(AOwner, new vcl::Native(new QRadioButton)),
      Checked([this] { return vcl::WidgetOf(this) && static_cast<QRadioButton*>(vcl::WidgetOf(this))->isChecked(); },
              [this](const bool& v) {
                  auto* b = static_cast<QRadioButton*>(vcl::WidgetOf(this));
                  if (!b) return;
                  if (v) {
                      b->setChecked(true);  // the group unchecks the others
                  } else {
                      // An exclusive group refuses to lose its checked button;
                      // the stock control allows it.
                      b->setAutoExclusive(false);
                      b->setChecked(false);
                      b->setAutoExclusive(true);
                  }
              }) {
    ConnectClicked(this);
}

void TRadioButton::SetCaptionText(const AnsiString& s) {
    caption_ = s;
    if (auto* w = static_cast<QRadioButton*>(vcl::WidgetOf(this))) w->setText(vcl::DecodeAnsi(s));
}


// ---- TCheckBox ----

TCheckBox::TCheckBox(TComponent* AOwner)
    : TButtonControl(AOwner, new vcl::Native(new QCheckBox)),
      Checked([this] { return vcl::WidgetOf(this) && static_cast<QCheckBox*>(vcl::WidgetOf(this))->isChecked(); },
              [this](const bool& v) {
                  if (auto* b = static_cast<QCheckBox*>(vcl::WidgetOf(this))) b->setChecked(v);
              }) {
    ConnectClicked(this);
}

void TCheckBox::SetCaptionText(const AnsiString& s) {
    caption_ = s;
    if (auto* w = static_cast<QCheckBox*>(vcl::WidgetOf(this))) w->setText(vcl::DecodeAnsi(s));
}


// ---- TPanel ----

namespace {

void ApplyBevel(QLabel* w, TBevelCut b) {
    switch (b) {
        case bvNone: w->setFrameStyle(QFrame::NoFrame); break;
        case bvLowered: w->setFrameStyle(QFrame::Panel | QFrame::Sunken); break;
        case bvRaised: w->setFrameStyle(QFrame::Panel | QFrame::Raised); break;
    }
}

}  // namespace

TPanel::TPanel(TComponent* AOwner)
    : TWinControl(AOwner, new vcl::Native(new QLabel)),
      BevelOuter([this] { return bevel_outer_; },
                 [this](const TBevelCut& b) {
                     bevel_outer_ = b;
                     if (auto* w = static_cast<QLabel*>(vcl::WidgetOf(this))) ApplyBevel(w, b);
                 }) {
    auto* w = static_cast<QLabel*>(vcl::WidgetOf(this));
    w->setTextFormat(Qt::PlainText);  // a file's title is never markup
    w->setAlignment(Qt::AlignCenter);
    ApplyBevel(w, bevel_outer_);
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

TStatusBar::TStatusBar(TComponent* AOwner)
    : TWinControl(AOwner, new vcl::Native(new StatusBarWidget)),
      SimplePanel([this] { return simple_panel_; }, [this](const bool& v) { simple_panel_ = v; }),
      SimpleText([this] { return simple_text_; },
                 [this](const AnsiString& s) {
                     simple_text_ = s;
                     if (auto* w = static_cast<StatusBarWidget*>(vcl::WidgetOf(this))) w->text->setText(vcl::DecodeAnsi(s));
                 }),
      SizeGrip([this] { return size_grip_; },
               [this](const bool& v) {
                   size_grip_ = v;
                   if (auto* w = static_cast<StatusBarWidget*>(vcl::WidgetOf(this))) w->grip->setVisible(v);
               }) {}


// ---- TProgressBar ----

TProgressBar::TProgressBar(TComponent* AOwner)
    : TWinControl(AOwner, new vcl::Native(new QProgressBar)),
      Min([this] { return min_; },
          [this](const int& v) {
              min_ = v;
              Apply();
          }),
      Max([this] { return max_; },
          [this](const int& v) {
              max_ = v;
              Apply();
          }),
      Position([this] { return position_; },
               [this](const int& v) {
                   position_ = v;
                   Apply();
               }),
      Step([this] { return step_; }, [this](const int& v) { step_ = v; }) {
    auto* w = static_cast<QProgressBar*>(vcl::WidgetOf(this));
    w->setTextVisible(false);
    Apply();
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

