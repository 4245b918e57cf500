// Components and the stock controls.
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
#include <charconv>
#include <cmath>

#include "platform/vcl/internal.h"
#include "platform/vcl/text.h"
#include "platform/vcl/vcl.h"

namespace vcl {

// Accepts only the exact spellings "True" and "False". Any other text, such as "true", "1" or an
// empty value, throws an Exception that names the property.
bool ParseBool(const std::string& property, const std::string& value) {
    if (value == "True") return true;
    if (value == "False") return false;
    throw Exception("Invalid property value " + value + " for " + property);
}

int ParseInt(const std::string& property, const std::string& value) {
    int v = 0;
    const char* end = value.data() + value.size();
    const auto r = std::from_chars(value.data(), end, v);
    if (value.empty() || r.ec != std::errc() || r.ptr != end)
        throw Exception("Invalid property value " + value + " for " + property);
    return v;
}

// Qt reads "[*]" in a window title as the placeholder for the modified marker. Each one is doubled
// so the text shows as written instead of being taken as that placeholder.
QString PlainWindowTitle(const QString& text) {
    QString t = text;
    return t.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
}

}  // namespace vcl

// ---- TComponent ----

TComponent::TComponent(TComponent* AOwner) : owner_(AOwner) {
    // Registering with the owner lets the owner's DestroyComponents delete this component later.
    if (owner_) owner_->components_.push_back(this);
}

// Owned components die first. Then this component erases itself from its owner's list, so the
// owner never keeps a dangling pointer. That also lets the owner's DestroyComponents loop shrink.
TComponent::~TComponent() {
    DestroyComponents();
    if (owner_) {
        auto& list = owner_->components_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
}

// Deleting from the back relies on each destructor erasing itself from this list. Without that
// step, the loop would delete the same pointer again.
void TComponent::DestroyComponents() {
    while (!components_.empty()) delete components_.back();  // each leaves the list
}

// Detaches the owned components without deleting them. They become ownerless, so destroying this
// component no longer deletes them, and whoever holds them now owns their lifetime.
void TComponent::ReleaseComponents() {
    for (TComponent* c : components_) c->owner_ = nullptr;
    components_.clear();
}

// Searches only direct components, not their own components, and returns the first exact name
// match. It returns nullptr when none matches.
TComponent* TComponent::FindComponent(const AnsiString& name) const {
    for (TComponent* c : components_)
        if (c->Name == name) return c;
    return nullptr;
}

// Ends every override chain of SetDescribedProperty. Any name that no subclass handled reaches
// here and throws.
void TComponent::SetDescribedProperty(const AnsiString& name, const AnsiString& value) {
    (void)value;
    throw Exception("Property " + name + " does not exist");
}

// ---- TControl ----

// A control without a hint shows no tooltip: Qt would pass the request on
// and show the parent's hint instead (the group box's over a radio button).
class HintlessFilter : public QObject {
public:
    // Keeps a pointer to the control's hint_ rather than a copy, so later Hint changes take effect
    // without reinstalling the filter.
    explicit HintlessFilter(const AnsiString* hint) : hint_(hint) {}
    // Only a ToolTip event on a control with an empty hint is consumed. Returning true with the
    // event accepted stops Qt from passing it to the parent. All other events pass through
    // unchanged.
    bool eventFilter(QObject*, QEvent* ev) override {
        if (ev->type() != QEvent::ToolTip || !hint_->empty()) return false;
        // Also removes a tooltip that is already showing, so the parent's hint does not linger
        // over this control.
        QToolTip::hideText();
        ev->accept();
        return true;
    }

private:
    const AnsiString* hint_;
};

// The QPointer becomes null if Qt deletes the widget elsewhere, for example together with its Qt
// parent. Widget() then returns nullptr rather than a dangling pointer, which is why the setters
// check Widget() first.
struct TControl::Guard {
    QPointer<QWidget> widget;
    std::unique_ptr<HintlessFilter> hintless;
};

namespace {

// Walks the Parent() chain starting from the control itself and returns the nearest TForm. It
// returns nullptr while the control is not placed on any form.
TForm* FormOfControl(const TControl* c) {
    for (const TControl* p = c; p; p = p->Parent())
        if (auto* f = dynamic_cast<const TForm*>(p)) return const_cast<TForm*>(f);
    return nullptr;
}

// Win32's MulDiv rounding: to the nearest, halves away from zero.
int ScaleValue(int v, double scale) { return static_cast<int>(std::lround(v * scale)); }

}  // namespace

// Each property is a getter/setter pair bound to this. Left, Top, Width and Height all go through
// SetBounds, so changing any one of them re-applies the geometry. TabOrder is only stored. Enabled
// reads WA_ForceDisabled, which reflects the control's own setting rather than being disabled
// through a parent.
TControl::TControl(TComponent* AOwner, QWidget* widget)
    : TComponent(AOwner),
      Caption([this] { return caption_; }, [this](const AnsiString& s) { SetCaptionText(s); }),
      Enabled([this] { return Widget() && !Widget()->testAttribute(Qt::WA_ForceDisabled); },
              [this](const bool& v) {
                  if (Widget()) Widget()->setEnabled(v);
              }),
      // Visible is the control's own flag: a control on a form not shown yet
      // is still Visible unless it was hidden.
      Visible([this] {
                  QWidget* w = Widget();
                  if (!w) return false;
                  if (w->isWindow()) return w->isVisible();  // a form: shown or not
                  // isHidden() is also true for a widget that was never shown.
                  // WA_WState_ExplicitShowHide separates "hidden by setVisible(false)" from "not
                  // shown yet".
                  return !(w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide));
              },
              [this](const bool& v) {
                  if (Widget()) Widget()->setVisible(v);
              }),
      Hint([this] { return hint_; },
           [this](const AnsiString& s) {
               hint_ = s;
               // hint_ is updated before the tooltip, so the filter already sees the new value. An
               // empty hint makes the filter suppress tooltips.
               if (Widget()) Widget()->setToolTip(vcl::PlainToolTip(vcl::DecodeAnsi(s)));
           }),
      Left([this] { return left_; }, [this](const int& v) { SetBounds(v, top_, width_, height_); }),
      Top([this] { return top_; }, [this](const int& v) { SetBounds(left_, v, width_, height_); }),
      Width([this] { return width_; }, [this](const int& v) { SetBounds(left_, top_, v, height_); }),
      Height([this] { return height_; }, [this](const int& v) { SetBounds(left_, top_, width_, v); }),
      TabOrder([this] { return tab_order_; }, [this](const int& v) { tab_order_ = v; }),
      Align([this] { return align_; },
            [this](const TAlign& v) {
                align_ = v;
                // Alignment changes the placement immediately, so the geometry is recomputed here.
                ApplyGeometry();
            }),
      widget_(std::make_unique<Guard>()) {
    // A null widget is allowed. The filter is still created but is installed only on an existing
    // widget.
    widget_->widget = widget;
    widget_->hintless = std::make_unique<HintlessFilter>(&hint_);
    if (widget) widget->installEventFilter(widget_->hintless.get());
}

TControl::~TControl() {
    // Children first: their widgets die with this one's.
    DestroyComponents();
    // Leaves the parent's children list, so the parent never reaches a destroyed control.
    if (parent_) {
        auto& list = parent_->children;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    // Children still listed here are not owned by this control, since owned ones were destroyed
    // above. They are orphaned so their later SetParent or destructor does not touch this list.
    if (TWinControl* self = dynamic_cast<TWinControl*>(this)) {
        for (TControl* c : self->children) c->parent_ = nullptr;
    }
    // If Qt already deleted the widget, data() is null and delete does nothing. Deleting it also
    // deletes the Qt child widgets, whose QPointers then turn null.
    delete widget_->widget.data();
}

QWidget* TControl::Widget() const { return widget_->widget.data(); }

void TControl::SetParent(TWinControl* p) {
    // Same parent: no list change, no reparenting and no geometry pass.
    if (parent_ == p) return;
    if (parent_) {
        auto& list = parent_->children;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    parent_ = p;
    if (p) p->children.push_back(this);
    if (Widget()) {
        // A widget put into a parent that is already shown must be shown
        // explicitly; a hidden one stays hidden.
        const bool hidden = Widget()->isHidden() && Widget()->testAttribute(Qt::WA_WState_ExplicitShowHide);
        Widget()->setParent(p ? p->Widget() : nullptr);
        // Without a parent the widget becomes a top-level window and is deliberately left unshown.
        if (!hidden && p) Widget()->show();
    }
    // Scale and alignment both depend on the parent, so the geometry is recomputed after the
    // parent changes.
    ApplyGeometry();
}

// Stores design coordinates, unscaled. Left, Top, Width and Height always read back these values,
// not the widget's pixel geometry.
void TControl::SetBounds(int left, int top, int width, int height) {
    left_ = left;
    top_ = top;
    width_ = width;
    height_ = height;
    ApplyGeometry();
}

double TControl::Scale() const {
    const TForm* form = FormOfControl(this);
    const int ppi = form ? static_cast<int>(const_cast<TForm*>(form)->PixelsPerInch) : 0;
    // Screen DPI divided by the form's PixelsPerInch. For example, a form designed at 96 on a 192
    // DPI screen gives 2. With no form, or a PixelsPerInch of zero or less, the scale is 1.0.
    return ppi > 0 ? vcl::ScreenDpi() / ppi : 1.0;
}

void TControl::ApplyGeometry() {
    // Forms are not positioned here, and a control without a widget has nothing to place.
    if (!Widget() || dynamic_cast<TForm*>(this)) return;
    int left = left_, top = top_, width = width_, height = height_;
    // Alignment applies only with a parent. Each aligned control is placed against the parent's
    // whole design client area, without regard to other aligned siblings.
    if (parent_ && align_ != alNone) {
        // Design size of the parent's client area.
        int pw = parent_->Width, ph = parent_->Height;
        if (auto* form = dynamic_cast<TForm*>(parent_)) {
            pw = form->ClientWidth;
            ph = form->ClientHeight;
        }
        switch (align_) {
            case alTop: left = 0; top = 0; width = pw; break;
            // For example, ph = 300 and height = 20 give top = 280, spanning the full width.
            case alBottom: left = 0; top = ph - height; width = pw; break;
            case alLeft: left = 0; top = 0; height = ph; break;
            case alRight: left = pw - width; top = 0; height = ph; break;
            case alClient: left = 0; top = 0; width = pw; height = ph; break;
            case alNone: break;
        }
    }
    // Both edges are scaled, so that neighbouring controls stay flush.
    const double s = Scale();
    // Take s = 1.5, left = 1, width = 1. Then l = lround(1.5) = 2, the right edge is lround(3) = 3
    // and the width is 1, so a neighbour at left 2 starts at pixel 3. Rounding the width directly
    // would give 2, and the two controls would overlap.
    const int l = ScaleValue(left, s), t = ScaleValue(top, s);
    Widget()->setGeometry(l, t, ScaleValue(left + width, s) - l, ScaleValue(top + height, s) - t);
}

// Only stores the text. Subclasses override this to push the text into their widget; the Caption
// setter calls it.
void TControl::SetCaptionText(const AnsiString& s) { caption_ = s; }

// Dispatches a described property by name. Numbers and booleans are parsed strictly and throw on
// bad text; Caption and Hint are taken as raw ANSI text. Unknown names fall through to TComponent,
// which throws.
void TControl::SetDescribedProperty(const AnsiString& name, const AnsiString& value) {
    if (name == "Caption") Caption = value;
    else if (name == "Hint") Hint = value;
    else if (name == "Enabled") Enabled = vcl::ParseBool(name, value);
    else if (name == "Visible") Visible = vcl::ParseBool(name, value);
    else if (name == "Left") Left = vcl::ParseInt(name, value);
    else if (name == "Top") Top = vcl::ParseInt(name, value);
    else if (name == "Width") Width = vcl::ParseInt(name, value);
    else if (name == "Height") Height = vcl::ParseInt(name, value);
    else if (name == "TabOrder") TabOrder = vcl::ParseInt(name, value);
    else if (name == "Align") {
        // The value must match an enum name exactly. Any other text throws after the loop.
        static const std::pair<const char*, TAlign> kAligns[] = {
            {"alNone", alNone}, {"alTop", alTop},     {"alBottom", alBottom},
            {"alLeft", alLeft}, {"alRight", alRight}, {"alClient", alClient}};
        for (const auto& [text, a] : kAligns)
            if (value == text) {
                Align = a;
                return;
            }
        throw Exception("Invalid property value " + value + " for " + name);
    } else
        TComponent::SetDescribedProperty(name, value);
}

// ---- TGroupBox ----

TGroupBox::TGroupBox(TComponent* AOwner) : TWinControl(AOwner, new QGroupBox) {}

void TGroupBox::SetCaptionText(const AnsiString& s) {
    caption_ = s;
    // The caption becomes the group box title, decoded from ANSI.
    if (auto* w = static_cast<QGroupBox*>(Widget())) w->setTitle(vcl::DecodeAnsi(s));
}

// ---- TButtonControl ----

void TButtonControl::Click() {
    // A control without an OnClick handler ignores clicks. Otherwise the handler runs through
    // TApplication::RunHandler, with this control as the sender.
    if (!OnClick) return;
    TApplication::RunHandler([this] { OnClick(this); });
}

void TButtonControl::ConnectClicked() {
    auto* b = static_cast<QAbstractButton*>(Widget());
    // The button is the connection's context object, so the connection ends with the widget. Each
    // button subclass calls this from its constructor, after the widget exists.
    QObject::connect(b, &QAbstractButton::clicked, b, [this] { Click(); });
}

void TButtonControl::SetDescribedProperty(const AnsiString& name, const AnsiString& value) {
    // OnClick is bound by the form, which knows the handlers.
    TWinControl::SetDescribedProperty(name, value);
}

// ---- TButton ----

TButton::TButton(TComponent* AOwner)
    : TButtonControl(AOwner, new QPushButton),
      Default([this] { return default_; },
              [this](const bool& v) {
                  default_ = v;
                  // Besides storing the flag, this marks the Qt button as the default. Cancel,
                  // below, is only stored.
                  if (auto* b = static_cast<QPushButton*>(Widget())) b->setDefault(v);
              }),
      Cancel([this] { return cancel_; }, [this](const bool& v) { cancel_ = v; }) {
    auto* b = static_cast<QPushButton*>(Widget());
    // Without this, a focused push button could become the default on its own. Only the Default
    // property should decide that.
    b->setAutoDefault(false);
    ConnectClicked();
}

void TButton::SetCaptionText(const AnsiString& s) {
    caption_ = s;
    if (auto* w = static_cast<QPushButton*>(Widget())) w->setText(vcl::DecodeAnsi(s));
}

void TButton::SetDescribedProperty(const AnsiString& name, const AnsiString& value) {
    if (name == "Default") Default = vcl::ParseBool(name, value);
    else if (name == "Cancel") Cancel = vcl::ParseBool(name, value);
    else TButtonControl::SetDescribedProperty(name, value);
}

// ---- TRadioButton ----

TRadioButton::TRadioButton(TComponent* AOwner)
    : TButtonControl(AOwner, new QRadioButton),
      Checked([this] { return Widget() && static_cast<QRadioButton*>(Widget())->isChecked(); },
              [this](const bool& v) {
                  auto* b = static_cast<QRadioButton*>(Widget());
                  if (!b) return;
                  if (v) {
                      b->setChecked(true);  // the group unchecks the others
                  } else {
                      // An exclusive group refuses to lose its checked button;
                      // the stock control allows it.
                      b->setAutoExclusive(false);
                      b->setChecked(false);
                      // Exclusivity is restored at once, so later checks still uncheck the sibling
                      // buttons.
                      b->setAutoExclusive(true);
                  }
              }) {
    ConnectClicked();
}

void TRadioButton::SetCaptionText(const AnsiString& s) {
    caption_ = s;
    if (auto* w = static_cast<QRadioButton*>(Widget())) w->setText(vcl::DecodeAnsi(s));
}

void TRadioButton::SetDescribedProperty(const AnsiString& name, const AnsiString& value) {
    if (name == "Checked") Checked = vcl::ParseBool(name, value);
    else TButtonControl::SetDescribedProperty(name, value);
}

// ---- TCheckBox ----

TCheckBox::TCheckBox(TComponent* AOwner)
    : TButtonControl(AOwner, new QCheckBox),
      Checked([this] { return Widget() && static_cast<QCheckBox*>(Widget())->isChecked(); },
              [this](const bool& v) {
                  // Unlike radio buttons, check boxes are independent, so the state is set
                  // directly.
                  if (auto* b = static_cast<QCheckBox*>(Widget())) b->setChecked(v);
              }) {
    ConnectClicked();
}

void TCheckBox::SetCaptionText(const AnsiString& s) {
    caption_ = s;
    if (auto* w = static_cast<QCheckBox*>(Widget())) w->setText(vcl::DecodeAnsi(s));
}

void TCheckBox::SetDescribedProperty(const AnsiString& name, const AnsiString& value) {
    if (name == "Checked") Checked = vcl::ParseBool(name, value);
    else TButtonControl::SetDescribedProperty(name, value);
}

// ---- TPanel ----

namespace {

// Maps the three bevel kinds to QFrame styles. The other TPanel bevel settings are not represented
// here.
void ApplyBevel(QLabel* w, TBevelCut b) {
    switch (b) {
        case bvNone: w->setFrameStyle(QFrame::NoFrame); break;
        case bvLowered: w->setFrameStyle(QFrame::Panel | QFrame::Sunken); break;
        case bvRaised: w->setFrameStyle(QFrame::Panel | QFrame::Raised); break;
    }
}

}  // namespace

TPanel::TPanel(TComponent* AOwner)
    : TWinControl(AOwner, new QLabel),
      BevelOuter([this] { return bevel_outer_; },
                 [this](const TBevelCut& b) {
                     bevel_outer_ = b;
                     if (auto* w = static_cast<QLabel*>(Widget())) ApplyBevel(w, b);
                 }) {
    auto* w = static_cast<QLabel*>(Widget());
    w->setTextFormat(Qt::PlainText);  // a file's title is never markup
    // Matches the rule in SetDescribedProperty that only taCenter is accepted.
    w->setAlignment(Qt::AlignCenter);
    // Applies the starting bevel_outer_ so the frame agrees with BevelOuter from the start.
    ApplyBevel(w, bevel_outer_);
}

void TPanel::SetCaptionText(const AnsiString& s) {
    caption_ = s;
    if (auto* w = static_cast<QLabel*>(Widget())) w->setText(vcl::DecodeAnsi(s));
}

void TPanel::SetDescribedProperty(const AnsiString& name, const AnsiString& value) {
    // Any bevel name other than the three mapped ones throws.
    if (name == "BevelOuter") {
        if (value == "bvNone") BevelOuter = bvNone;
        else if (value == "bvLowered") BevelOuter = bvLowered;
        else if (value == "bvRaised") BevelOuter = bvRaised;
        else throw Exception("Invalid property value " + value + " for " + name);
    } else if (name == "Alignment") {
        // Only centred captions are used; say so if a form asks for more.
        if (value != "taCenter") throw Exception("Invalid property value " + value + " for " + name);
    } else
        TWinControl::SetDescribedProperty(name, value);
}

// ---- TStatusBar ----

namespace {

// A sunken text field across the bar, and the optional size grip.
class StatusBarWidget : public QFrame {
public:
    // The text field stretches across the bar (factor 1). The grip keeps its own size at the
    // bottom-right, and a top margin of 2 separates the bar from the controls above.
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
    : TWinControl(AOwner, new StatusBarWidget),
      SimplePanel([this] { return simple_panel_; }, [this](const bool& v) { simple_panel_ = v; }),
      SimpleText([this] { return simple_text_; },
                 [this](const AnsiString& s) {
                     simple_text_ = s;
                     if (auto* w = static_cast<StatusBarWidget*>(Widget())) w->text->setText(vcl::DecodeAnsi(s));
                 }),
      SizeGrip([this] { return size_grip_; },
               [this](const bool& v) {
                   size_grip_ = v;
                   // Hiding the grip leaves the text field to take the whole width.
                   if (auto* w = static_cast<StatusBarWidget*>(Widget())) w->grip->setVisible(v);
               }) {}

void TStatusBar::SetDescribedProperty(const AnsiString& name, const AnsiString& value) {
    if (name == "SimplePanel") SimplePanel = vcl::ParseBool(name, value);
    else if (name == "SimpleText") SimpleText = value;
    else if (name == "SizeGrip") SizeGrip = vcl::ParseBool(name, value);
    else TWinControl::SetDescribedProperty(name, value);
}

// ---- TProgressBar ----

TProgressBar::TProgressBar(TComponent* AOwner)
    : TWinControl(AOwner, new QProgressBar),
      Min([this] { return min_; },
          [this](const int& v) {
              min_ = v;
              // Each of Min, Max and Position stores its value and then calls Apply, which may
              // correct position_. For example, with Min 0 and Max 100, setting Position to 150
              // reads back as 100.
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
    auto* w = static_cast<QProgressBar*>(Widget());
    // The bar shows no percentage text.
    w->setTextVisible(false);
    Apply();
}

// Sums in long long so position plus step cannot overflow int. With Min 0 and Max 100: position 95
// plus step 10 gives 105, which restarts at 0; position 3 plus step -10 gives -7, which jumps to
// 100.
void TProgressBar::StepIt() {
    // The stock control: a step that carries the position past Max starts the
    // bar again from Min (and one below Min from Max).
    long long pos = static_cast<long long>(position_) + step_;
    // An empty or inverted range pins the position to Min.
    if (max_ <= min_) {
        pos = min_;
    } else if (pos > max_) {
        pos = min_;
    } else if (pos < min_) {
        pos = max_;
    }
    position_ = static_cast<int>(pos);
    Apply();
}

// Called after every range or position change and once at construction, so the widget always
// mirrors min_, max_ and position_.
void TProgressBar::Apply() {
    // The control keeps its position within the range.
    const int hi = std::max(min_, max_);
    // Using hi = max(min_, max_) keeps clamp's lower bound at or below its upper bound even when
    // Max < Min. The clamped value is stored back, so Position reads the corrected number.
    position_ = std::clamp(position_, min_, hi);
    if (auto* w = static_cast<QProgressBar*>(Widget())) {
        // QProgressBar paints itself at once when its value moves far enough;
        // the stock control only marks itself for the next paint, and the
        // window is painted at the explicit repaints. Held updates come back
        // as one queued update.
        w->setUpdatesEnabled(false);
        // hi equals min_ exactly when max_ <= min_.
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

// Each numeric property goes through the matching property setter, so Min, Max and Position re-run
// Apply; anything else is passed to TWinControl.
void TProgressBar::SetDescribedProperty(const AnsiString& name, const AnsiString& value) {
    if (name == "Min") Min = vcl::ParseInt(name, value);
    else if (name == "Max") Max = vcl::ParseInt(name, value);
    else if (name == "Position") Position = vcl::ParseInt(name, value);
    else if (name == "Step") Step = vcl::ParseInt(name, value);
    else TWinControl::SetDescribedProperty(name, value);
}
