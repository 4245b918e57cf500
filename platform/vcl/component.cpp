// What every backend shares: components, the reading of form descriptions,
// the design geometry and the progress bar's stepping.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "platform/vcl/backend.h"
#include "platform/vcl/form_description.h"
#include "platform/vcl/vcl.h"

namespace vcl {

// Only the exact words "True" and "False" are accepted, case included; "true" or "1" throws,
// naming the property so that a bad form description points at its culprit.
bool ParseBool(const std::string& property, const std::string& value) {
    if (value == "True") return true;
    if (value == "False") return false;
    throw Exception("Invalid property value " + value + " for " + property);
}

// std::from_chars takes an optional leading '-' but no '+', no spaces and no trailing text. So
// "12px" stops early and r.ptr != end, and "99999999999" fails with out of range; both throw. An
// empty value is rejected by name.
int ParseInt(const std::string& property, const std::string& value) {
    int v = 0;
    const char* end = value.data() + value.size();
    const auto r = std::from_chars(value.data(), end, v);
    if (value.empty() || r.ec != std::errc() || r.ptr != end)
        throw Exception("Invalid property value " + value + " for " + property);
    return v;
}

namespace {

// A function-local static is built on first use, so the hook exists whatever order the static
// objects of other files are built in. TOpenDialog::SetExecuteHook writes it; OpenDialogHook hands
// the backends a read-only view.
TOpenDialog::ExecuteHook& MutableHook() {
    static TOpenDialog::ExecuteHook hook;
    return hook;
}

}  // namespace

const TOpenDialog::ExecuteHook& OpenDialogHook() { return MutableHook(); }

}  // namespace vcl

namespace {

// An enum property's value by its name; Exception for any other text.
template <class E, std::size_t N>
E ParseEnum(const AnsiString& property, const AnsiString& value, const std::pair<const char*, E> (&names)[N]) {
    // A linear search over the table, exact and case-sensitive; the first matching name wins.
    for (const auto& [text, e] : names)
        if (value == text) return e;
    throw Exception("Invalid property value " + value + " for " + property);
}

// Walks from the control itself up through its parents, so a form finds itself. The const_cast
// lets callers holding a const control reach the form's settable properties.
TForm* FormOfControl(const TControl* c) {
    for (const TControl* p = c; p; p = p->Parent())
        if (auto* f = dynamic_cast<const TForm*>(p)) return const_cast<TForm*>(f);
    return nullptr;
}

// Win32's MulDiv rounding: to the nearest, halves away from zero.
int ScaleValue(int v, double scale) { return static_cast<int>(std::lround(v * scale)); }

using Factory = TComponent* (*)(TComponent* owner);

// One factory per described class, so CreateFromDescription can build a control from its class
// name.
template <class T>
TComponent* Make(TComponent* owner) {
    return new T(owner);
}

// The only class names a form description may use; any other name makes CreateFromDescription
// throw "Class ... not found".
const std::pair<const char*, Factory> kClasses[] = {
    {"TGroupBox", &Make<TGroupBox>},     {"TRadioButton", &Make<TRadioButton>},
    {"TCheckBox", &Make<TCheckBox>},     {"TButton", &Make<TButton>},
    {"TPanel", &Make<TPanel>},           {"TStatusBar", &Make<TStatusBar>},
    {"TProgressBar", &Make<TProgressBar>}, {"TOpenDialog", &Make<TOpenDialog>},
};

}  // namespace

// ---- TComponent ----

TComponent::TComponent(TComponent* AOwner) : owner_(AOwner) {
    // Registration with the owner is what later lets the owner delete this component and
    // FindComponent find it.
    if (owner_) owner_->components_.push_back(this);
}

// Owned components go before this one leaves its owner's list. DestroyComponents deletes from the
// back, so they go in reverse creation order.
TComponent::~TComponent() {
    DestroyComponents();
    if (owner_) {
        auto& list = owner_->components_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
}

// Each deleted component's destructor erases itself from components_, which shrinks the list and
// ends the loop. Deleting a copy of the list instead would leave dangling pointers behind.
void TComponent::DestroyComponents() {
    while (!components_.empty()) delete components_.back();  // each leaves the list
}

// Detaches without deleting: each child forgets its owner, so its own destructor later does not
// touch this list.
void TComponent::ReleaseComponents() {
    for (TComponent* c : components_) c->owner_ = nullptr;
    components_.clear();
}

// Searches only the components this one owns directly, not theirs, and returns the first whose
// Name matches.
TComponent* TComponent::FindComponent(const AnsiString& name) const {
    for (TComponent* c : components_)
        if (c->Name == name) return c;
    return nullptr;
}

// The end of every SetDescribedProperty chain: a name that no class in the chain knows lands here
// and throws.
void TComponent::SetDescribedProperty(const AnsiString& name, const AnsiString& value) {
    (void)value;
    throw Exception("Property " + name + " does not exist");
}

// ---- TControl ----

TControl::TControl(TComponent* AOwner, vcl::Native* native)
    : TComponent(AOwner),
      Caption([this] { return caption_; }, [this](const AnsiString& s) { SetCaptionText(s); }),
      Enabled([this] { return NativeEnabled(); }, [this](const bool& v) { SetNativeEnabled(v); }),
      // Visible is the control's own flag (a form: shown or not).
      Visible([this] { return NativeVisible(); }, [this](const bool& v) { SetNativeVisible(v); }),
      Hint([this] { return hint_; },
           [this](const AnsiString& s) {
               // The text is kept here as well as in the native control, so the getter never has
               // to ask the backend.
               hint_ = s;
               SetNativeHint(s);
           }),
      Left([this] { return left_; }, [this](const int& v) { SetBounds(v, top_, width_, height_); }),
      Top([this] { return top_; }, [this](const int& v) { SetBounds(left_, v, width_, height_); }),
      Width([this] { return width_; }, [this](const int& v) { SetBounds(left_, top_, v, height_); }),
      Height([this] { return height_; }, [this](const int& v) { SetBounds(left_, top_, width_, v); }),
      TabOrder([this] { return tab_order_; }, [this](const int& v) { tab_order_ = v; }),
      Align([this] { return align_; },
            [this](const TAlign& v) {
                align_ = v;
                ApplyGeometry();
            }) {
    // The native control is taken only once every property is built, since the backend may read
    // them.
    TakeNative(native);
}

// Children that this control owns are deleted while its native control still exists. This control
// then leaves its parent's list, and any child still parented here forgets its parent, so that
// child's own destructor will not write to a list that is gone.
TControl::~TControl() {
    // Children first: their native controls die with this one's.
    DestroyComponents();
    if (parent_) {
        auto& list = parent_->children;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    if (TWinControl* self = dynamic_cast<TWinControl*>(this)) {
        for (TControl* c : self->children) c->parent_ = nullptr;
    }
    DestroyNative();
}

// Reparenting to the same parent does nothing. Otherwise the control moves from the old parent's
// children to the new one's, and its geometry is reapplied, because alignment and scale depend on
// the parent and its form.
void TControl::SetParent(TWinControl* p) {
    if (parent_ == p) return;
    if (parent_) {
        auto& list = parent_->children;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    parent_ = p;
    if (p) p->children.push_back(this);
    SetNativeParent(p);
    ApplyGeometry();
}

// ---- TControl: design geometry ----

void TControl::SetBounds(int left, int top, int width, int height) {
    // Every edge change, whether from Left, Top, Width or Height or from a form description,
    // funnels here, so the native placement always follows the design values.
    left_ = left;
    top_ = top;
    width_ = width;
    height_ = height;
    ApplyGeometry();
}

// Design values are scaled from the form's PixelsPerInch to the screen's DPI. A form designed at
// 96 shown on a 144-DPI screen scales by 1.5. A control with no form, or a form whose
// PixelsPerInch is zero or less, stays at 1.0.
double TControl::Scale() const {
    const TForm* form = FormOfControl(this);
    const int ppi = form ? static_cast<int>(const_cast<TForm*>(form)->PixelsPerInch) : 0;
    return ppi > 0 ? vcl::ScreenDpi() / ppi : 1.0;
}

void TControl::ApplyGeometry() {
    // Forms place their own windows through ClientWidth and ClientHeight, and a control without a
    // native control has nothing to place.
    if (!Native() || dynamic_cast<TForm*>(this)) return;
    int left = left_, top = top_, width = width_, height = height_;
    // An aligned control takes its edges from the parent's design client size. For example,
    // alBottom with ph 300 and height 20 gives top 280; alRight with pw 400 and width 100 gives
    // left 300.
    if (parent_ && align_ != alNone) {
        // Design size of the parent's client area.
        int pw = parent_->Width, ph = parent_->Height;
        // A form's Width and Height include its frame, so its ClientWidth and ClientHeight are
        // used instead.
        if (auto* form = dynamic_cast<TForm*>(parent_)) {
            pw = form->ClientWidth;
            ph = form->ClientHeight;
        }
        switch (align_) {
            case alTop: left = 0; top = 0; width = pw; break;
            case alBottom: left = 0; top = ph - height; width = pw; break;
            case alLeft: left = 0; top = 0; height = ph; break;
            case alRight: left = pw - width; top = 0; height = ph; break;
            case alClient: left = 0; top = 0; width = pw; height = ph; break;
            case alNone: break;
        }
    }
    // Both edges are scaled, so that neighbouring controls stay flush.
    const double s = Scale();
    // With s 1.5, a control at left 3 and width 3 gets l = lround(4.5) = 5 and right edge
    // lround(9) = 9, so width 4. A neighbour starting at 6 also begins at 9, with no gap or
    // overlap.
    const int l = ScaleValue(left, s), t = ScaleValue(top, s);
    PlaceNative(l, t, ScaleValue(left + width, s) - l, ScaleValue(top + height, s) - t);
}

// The base control only keeps the text; subclasses that show a caption add to this.
void TControl::SetCaptionText(const AnsiString& s) { caption_ = s; }

void TControl::SetDescribedProperty(const AnsiString& name, const AnsiString& value) {
    // Each name is parsed by type and set through its property, so the same setters run as in
    // code. Names no one here knows go up the chain, and finally to TComponent, which throws.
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
        // Only these six names are accepted; any other Align value throws through ParseEnum.
        static const std::pair<const char*, TAlign> kAligns[] = {
            {"alNone", alNone}, {"alTop", alTop},     {"alBottom", alBottom},
            {"alLeft", alLeft}, {"alRight", alRight}, {"alClient", alClient}};
        Align = ParseEnum(name, value, kAligns);
    } else
        TComponent::SetDescribedProperty(name, value);
}

// ---- Buttons ----

void TButtonControl::Click() {
    // A button without a handler ignores the click. Otherwise the click goes through RunHandler,
    // which runs one handler at a time and turns its exception into an error box.
    if (!OnClick) return;
    TApplication::RunHandler([this] { OnClick(this); });
}

void TButtonControl::SetDescribedProperty(const AnsiString& name, const AnsiString& value) {
    // OnClick is bound by the form, which knows the handlers.
    TWinControl::SetDescribedProperty(name, value);
}

// Default shows on the native button at once. Cancel is only stored, and TForm::CancelButton reads
// it.
TButton::TButton(TComponent* AOwner)
    : TButtonControl(AOwner, NewNative(this)),
      Default([this] { return default_; },
              [this](const bool& v) {
                  default_ = v;
                  ShowDefault(v);
              }),
      Cancel([this] { return cancel_; }, [this](const bool& v) { cancel_ = v; }) {}

void TButton::SetDescribedProperty(const AnsiString& name, const AnsiString& value) {
    if (name == "Default") Default = vcl::ParseBool(name, value);
    else if (name == "Cancel") Cancel = vcl::ParseBool(name, value);
    else TButtonControl::SetDescribedProperty(name, value);
}

// Checked is read from and written to the native control, so the state lives there and a user's
// click is seen without copying.
TRadioButton::TRadioButton(TComponent* AOwner)
    : TButtonControl(AOwner, NewNative(this)),
      Checked([this] { return NativeChecked(); }, [this](const bool& v) { SetNativeChecked(v); }) {}

void TRadioButton::SetDescribedProperty(const AnsiString& name, const AnsiString& value) {
    if (name == "Checked") Checked = vcl::ParseBool(name, value);
    else TButtonControl::SetDescribedProperty(name, value);
}

TCheckBox::TCheckBox(TComponent* AOwner)
    : TButtonControl(AOwner, NewNative(this)),
      Checked([this] { return NativeChecked(); }, [this](const bool& v) { SetNativeChecked(v); }) {}

void TCheckBox::SetDescribedProperty(const AnsiString& name, const AnsiString& value) {
    if (name == "Checked") Checked = vcl::ParseBool(name, value);
    else TButtonControl::SetDescribedProperty(name, value);
}

// ---- TPanel, TStatusBar ----

TPanel::TPanel(TComponent* AOwner)
    : TWinControl(AOwner, NewNative(this)),
      BevelOuter([this] { return bevel_outer_; },
                 [this](const TBevelCut& b) {
                     // Stored as well as shown, so the getter needs no backend call.
                     bevel_outer_ = b;
                     ShowBevel(b);
                 }) {
    // Shown once here so that the native panel matches bevel_outer_'s initial value before any
    // setter runs.
    ShowBevel(bevel_outer_);
}

void TPanel::SetDescribedProperty(const AnsiString& name, const AnsiString& value) {
    if (name == "BevelOuter") {
        // Only these three bevels are accepted; anything else throws.
        static const std::pair<const char*, TBevelCut> kBevels[] = {
            {"bvNone", bvNone}, {"bvLowered", bvLowered}, {"bvRaised", bvRaised}};
        BevelOuter = ParseEnum(name, value, kBevels);
    } else if (name == "Alignment") {
        // Only centred captions are used; say so if a form asks for more.
        if (value != "taCenter") throw Exception("Invalid property value " + value + " for " + name);
    } else
        TWinControl::SetDescribedProperty(name, value);
}

// SimplePanel is only stored; SimpleText and SizeGrip are both stored and pushed to the native
// bar.
TStatusBar::TStatusBar(TComponent* AOwner)
    : TWinControl(AOwner, NewNative(this)),
      SimplePanel([this] { return simple_panel_; }, [this](const bool& v) { simple_panel_ = v; }),
      SimpleText([this] { return simple_text_; },
                 [this](const AnsiString& s) {
                     simple_text_ = s;
                     ShowSimpleText(s);
                 }),
      SizeGrip([this] { return size_grip_; },
               [this](const bool& v) {
                   size_grip_ = v;
                   ShowSizeGrip(v);
               }) {}

void TStatusBar::SetDescribedProperty(const AnsiString& name, const AnsiString& value) {
    if (name == "SimplePanel") SimplePanel = vcl::ParseBool(name, value);
    else if (name == "SimpleText") SimpleText = value;
    else if (name == "SizeGrip") SizeGrip = vcl::ParseBool(name, value);
    else TWinControl::SetDescribedProperty(name, value);
}

// ---- TProgressBar ----

TProgressBar::TProgressBar(TComponent* AOwner)
    : TWinControl(AOwner, NewNative(this)),
      Min([this] { return min_; },
          [this](const int& v) {
              // Each of Min, Max and Position reapplies the bar. Step is only stored, since it
              // changes nothing on screen until StepIt.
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
    Apply();
}

// For example, with Min 0, Max 100, Position 95 and Step 10, pos is 105, which is above Max, so it
// becomes 0. An empty or reversed range (Max <= Min) pins the position to Min.
void TProgressBar::StepIt() {
    // The stock control: a step that carries the position past Max starts the
    // bar again from Min (and one below Min from Max).
    long long pos = static_cast<long long>(position_) + step_;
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

void TProgressBar::SetDescribedProperty(const AnsiString& name, const AnsiString& value) {
    if (name == "Min") Min = vcl::ParseInt(name, value);
    else if (name == "Max") Max = vcl::ParseInt(name, value);
    else if (name == "Position") Position = vcl::ParseInt(name, value);
    else if (name == "Step") Step = vcl::ParseInt(name, value);
    else TWinControl::SetDescribedProperty(name, value);
}

// ---- TOpenDialog ----

TOpenDialog::TOpenDialog(TComponent* AOwner) : TComponent(AOwner) {}

// Replaces the one process-wide hook that OpenDialogHook hands to the backends; an empty hook is a
// valid value.
void TOpenDialog::SetExecuteHook(ExecuteHook hook) { vcl::MutableHook() = std::move(hook); }

// Only the names below are taken; any other name goes on to TComponent, which throws.
void TOpenDialog::SetDescribedProperty(const AnsiString& name, const AnsiString& value) {
    if (name == "Title") Title = value;
    else if (name == "Filter") Filter = value;
    else if (name == "FileName") FileName = value;
    else if (name == "FilterIndex") FilterIndex = vcl::ParseInt(name, value);
    else TComponent::SetDescribedProperty(name, value);
}

// ---- TForm ----

namespace {

// The registry of live forms in creation order. It is function-local, so it exists before any
// static form's constructor uses it.
std::vector<TForm*>& Forms() {
    static std::vector<TForm*> forms;
    return forms;
}

}  // namespace

// The backends' read-only view of the same registry.
const std::vector<TForm*>& vcl::AllForms() { return Forms(); }

// Each client-size and scale setter stores into settings_ and pushes the whole window state
// through ApplyWindow.
TForm::TForm(TComponent* AOwner)
    : TWinControl(AOwner, NewWindow(this)),
      ClientWidth([this] { return settings_.client_width; },
                  [this](const int& v) {
                      settings_.client_width = v;
                      ApplyWindow();
                  }),
      ClientHeight([this] { return settings_.client_height; },
                   [this](const int& v) {
                       settings_.client_height = v;
                       ApplyWindow();
                   }),
      PixelsPerInch([this] { return settings_.pixels_per_inch; },
                    [this](const int& v) {
                        settings_.pixels_per_inch = v;
                        ApplyWindow();
                    }) {
    // The form is registered before AttachWindow, so FromHandle can find it from the window's
    // first message on.
    Forms().push_back(this);
    AttachWindow();
    ApplyWindow();
}

// Owned controls go while the window still exists. The form then leaves the registry, and
// Application drops it as MainForm so nothing later uses a freed form.
TForm::~TForm() {
    DestroyComponents();
    auto& forms = Forms();
    forms.erase(std::remove(forms.begin(), forms.end(), this), forms.end());
    if (Application && Application->MainForm == this) Application->MainForm = nullptr;
    ReleaseWindow();
}

// A linear search over the live forms; a null handle never matches.
TForm* TForm::FromHandle(HWND h) {
    if (!h) return nullptr;
    for (TForm* f : Forms())
        if (f->Handle() == h) return f;
    return nullptr;
}

// Only components the form owns directly are searched; the first enabled button marked Default
// wins.
TButton* TForm::DefaultButton() const {
    for (TComponent* c : Components())
        if (auto* b = dynamic_cast<TButton*>(c); b && b->Default && b->Enabled) return b;
    return nullptr;
}

TButton* TForm::CancelButton() const {
    for (TComponent* c : Components())
        if (auto* b = dynamic_cast<TButton*>(c); b && b->Cancel && b->Enabled) return b;
    return nullptr;
}

// Form properties are set first, so client size and PixelsPerInch are known before any control is
// placed. Rows are then built in order. A parent is looked up when its child's row comes, so it
// must come earlier. A throw leaves the controls made so far owned by the form.
void TForm::CreateFromDescription(const TFormDescription& d,
                                  const std::map<AnsiString, TNotifyEvent>& handlers) {
    for (const auto& p : d.Properties) SetDescribedProperty(p.Name, p.Value);

    for (const auto& row : d.Components) {
        Factory make = nullptr;
        for (const auto& [name, f] : kClasses)
            if (AnsiString(row.ClassName) == name) make = f;
        if (!make) throw Exception(AnsiString("Class ") + row.ClassName + " not found");
        // Names must be unique among the form's components, or Find could return the wrong one.
        if (FindComponent(row.Name)) throw Exception(AnsiString("A component named ") + row.Name + " already exists");
        TComponent* c = make(this);
        c->Name = row.Name;
        if (auto* ctl = dynamic_cast<TControl*>(c)) {
            TWinControl* parent = this;
            if (row.Parent && *row.Parent) {
                parent = Find<TWinControl>(row.Parent);
                if (!parent) throw Exception(AnsiString("Parent ") + row.Parent + " of " + row.Name + " not found");
            }
            // The parent is set before the bounds, so the first placement already uses the
            // parent's alignment size and the form's scale.
            ctl->SetParent(parent);
            ctl->SetBounds(row.Left, row.Top, row.Width, row.Height);
            // A null Caption or Hint means the row leaves the control's own value.
            if (row.Caption) ctl->Caption = AnsiString(row.Caption);
            if (row.Hint) ctl->Hint = AnsiString(row.Hint);
            ctl->TabOrder = row.TabOrder;
        }
        for (const auto& p : row.Properties) {
            const AnsiString name = p.Name, value = p.Value;
            // OnClick is bound here because only the form is given the handler map; a component
            // that is not a button, or a name missing from the map, throws.
            if (name == "OnClick") {
                auto* b = dynamic_cast<TButtonControl*>(c);
                if (!b) throw Exception("Property OnClick does not exist");
                const auto h = handlers.find(value);
                if (h == handlers.end()) throw Exception("Handler " + value + " of " + row.Name + " not found");
                b->OnClick = h->second;
            } else {
                c->SetDescribedProperty(name, value);
            }
        }
    }

    // The tab order: each parent's controls by TabOrder, depth first.
    std::vector<TControl*> chain;
    // Only controls with TabOrder >= 0 join the chain. stable_sort keeps the order of children
    // with equal TabOrder. Each container comes just before its own children: a panel (0) holding
    // A (1) and B (0), then a button (1), gives panel, B, A, button.
    auto visit = [&chain](auto&& self, const TWinControl* parent) -> void {
        std::vector<TControl*> kids;
        for (TControl* c : parent->children)
            if (c->TabOrder >= 0) kids.push_back(c);
        std::stable_sort(kids.begin(), kids.end(),
                         [](TControl* a, TControl* b) { return a->TabOrder < b->TabOrder; });
        for (TControl* c : kids) {
            chain.push_back(c);
            if (auto* w = dynamic_cast<TWinControl*>(c)) self(self, w);
        }
    };
    visit(visit, this);
    FinishDescription(d.IconXpm, chain);
}

// Form-level names are handled here; the rest, including Caption, Hint and geometry, go to
// TWinControl and on up.
void TForm::SetDescribedProperty(const AnsiString& name, const AnsiString& value) {
    if (name == "ClientWidth") ClientWidth = vcl::ParseInt(name, value);
    else if (name == "ClientHeight") ClientHeight = vcl::ParseInt(name, value);
    else if (name == "PixelsPerInch") PixelsPerInch = vcl::ParseInt(name, value);
    else if (name == "Caption") Caption = value;
    else if (name == "BorderStyle") {
        static const std::pair<const char*, TFormBorderStyle> kStyles[] = {
            {"bsNone", bsNone}, {"bsSingle", bsSingle}, {"bsSizeable", bsSizeable}, {"bsDialog", bsDialog}};
        settings_.border = ParseEnum(name, value, kStyles);
        ApplyWindow();
    } else if (name == "BorderIcons") {
        // A comma-separated set: biSystemMenu, biMinimize, biMaximize.
        bool system_menu = false, minimize = false, maximize = false;
        // start <= size lets the loop reach a last item after the final comma. Empty items from
        // ",," or an empty value are skipped, and a space before a name makes it unknown.
        // "biSystemMenu,biMinimize" sets the first two and clears biMaximize.
        size_t start = 0;
        while (start <= value.size()) {
            size_t end = value.find(',', start);
            if (end == AnsiString::npos) end = value.size();
            const AnsiString item = value.substr(start, end - start);
            if (item == "biSystemMenu") system_menu = true;
            else if (item == "biMinimize") minimize = true;
            else if (item == "biMaximize") maximize = true;
            else if (!item.empty()) throw Exception("Invalid property value " + value + " for " + name);
            start = end + 1;
        }
        settings_.system_menu = system_menu;
        settings_.minimize = minimize;
        settings_.maximize = maximize;
        ApplyWindow();
    } else if (name == "Position") {
        static const std::pair<const char*, TPosition> kPositions[] = {{"poScreenCenter", poScreenCenter},
                                                                      {"poDesigned", poDesigned}};
        // Position is only stored in settings_; nothing is reapplied for it.
        settings_.position = ParseEnum(name, value, kPositions);
    } else if (name == "Font.Name") {
        settings_.font_name = value;
        ApplyWindow();
    } else if (name == "Font.Height") {
        settings_.font_height = vcl::ParseInt(name, value);
        ApplyWindow();
    } else if (name == "Font.Charset") {
        // Every text is CP932 already; the font only has to draw it.
        if (value != "SHIFTJIS_CHARSET" && value != "DEFAULT_CHARSET")
            throw Exception("Invalid property value " + value + " for " + name);
    } else {
        TWinControl::SetDescribedProperty(name, value);
    }
}

// ---- TApplication ----

namespace {

// The single application object; Application points at it.
TApplication g_application;

// g_in_handler guards RunHandler against reentry. g_in_main_loop tells MainFormClosed whether
// there is a loop to end.
bool g_in_handler = false;
bool g_in_main_loop = false;

}  // namespace

TApplication* Application = &g_application;

// The application has no owner; forms made with it as owner register in its components.
TApplication::TApplication() : TComponent(nullptr) {}

TApplication::~TApplication() {
    // At the end of the process the window system may be gone already; the
    // forms left go with the process.
    ReleaseComponents();
}

// Nothing happens without a main form or a window system. If showing the form leaves it hidden,
// the loop is skipped and the teardown below runs at once.
void TApplication::Run() {
    if (!MainForm || !vcl::PrepareMessageLoop()) return;
    MainForm->Show();
    if (MainForm->Visible) {
        g_in_main_loop = true;
        vcl::RunMessageLoop();
        g_in_main_loop = false;
    }
    // The loop has ended with the main form closed: the forms go.
    DestroyComponents();
    // Cleared because the main form may not be among the components just destroyed.
    MainForm = nullptr;
    ReleaseToolkit();
}

bool TApplication::InHandler() { return g_in_handler; }

// Called when the main form closes; ends the message loop only while Run is inside it.
void TApplication::MainFormClosed() {
    // Only a running loop is ended: an exit asked for outside it would end
    // the next modal loop (a message box) at once.
    if (g_in_main_loop) vcl::EndMessageLoop();
}

void TApplication::RunHandler(const std::function<void()>& handler) {
    // One handler at a time: anything that asks for a second one while the
    // first runs (a delayed click, a click from a message box's loop) is
    // dropped.
    if (g_in_handler || !handler) return;
    // Input is held before the flag is set, as backend.h orders: HoldInput at the start,
    // StopHoldingInput once the handler returns, ReleaseInput after any error box.
    vcl::HoldInput();
    g_in_handler = true;
    std::unique_ptr<Exception> failure;
    try {
        handler();
    } catch (const Exception& e) {
        // The exception is copied, because the caught object ends with the catch block but is
        // shown only after StopHoldingInput.
        failure = std::make_unique<Exception>(e);
    } catch (const std::exception& e) {
        // Nothing may unwind through the window system's frames; show it
        // like the framework's own.
        failure = std::make_unique<Exception>(e.what());
    } catch (...) {
        // The flag is cleared first, because UnknownHandlerFailure may rethrow, in which case the
        // lines below never run.
        g_in_handler = false;
        failure = vcl::UnknownHandlerFailure();
    }
    g_in_handler = false;
    vcl::StopHoldingInput();
    // The box is shown only after the handler has finished and before input is released, so the
    // box's own loop cannot start a second handler.
    if (failure && Application) Application->ShowException(*failure);
    vcl::ReleaseInput();
}

void TApplication::ShowException(const Exception& e) {
    constexpr UINT kIconStop = 0x10;  // MB_ICONSTOP: the framework's error box
    // The box is owned by the main form only while that form is visible; otherwise it has no owner
    // window.
    HWND owner = MainForm && MainForm->Visible ? MainForm->Handle() : nullptr;
    MessageBoxA(owner, e.Message.c_str(), Title.c_str(), MB_OK | kIconStop);
}
