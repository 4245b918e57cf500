// TForm: a top-level window built from a form description.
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

#include "platform/vcl/form_description.h"
#include "platform/vcl/internal.h"
#include "platform/vcl/text.h"
#include "platform/vcl/vcl.h"

namespace {

// The registry of live forms, in construction order. The constructor adds each form and the
// destructor removes it; FormOf and FromHandle search it one form at a time. A function-local
// static is created on first use, so a form built during static initialisation still finds it.
std::vector<TForm*>& Forms() {
    static std::vector<TForm*> forms;
    return forms;
}

// The top-level widget of each TForm. It keeps a pointer back to its form so that a close can be
// checked against the application's main form.
class FormWidget : public QWidget {
public:
    explicit FormWidget(TForm* f) : form(f) {}
    TForm* form;

protected:
    // The base handler runs first, so isAccepted reflects QWidget's own decision. Only an accepted
    // close of the main form reaches TApplication::MainFormClosed.
    void closeEvent(QCloseEvent* e) override {
        QWidget::closeEvent(e);
        // Closing the main form ends the application's message loop.
        if (e->isAccepted() && Application && Application->MainForm == form) TApplication::MainFormClosed();
    }
};

using Factory = TComponent* (*)(TComponent* owner);

// There is one factory for each entry of kClasses. CreateFromDescription passes the form as the
// owner.
template <class T>
TComponent* Make(TComponent* owner) {
    return new T(owner);
}

// The class names a description row may use; any other ClassName makes CreateFromDescription
// throw. The lookup scans the whole table and keeps the last match.
const std::pair<const char*, Factory> kClasses[] = {
    {"TGroupBox", &Make<TGroupBox>},     {"TRadioButton", &Make<TRadioButton>},
    {"TCheckBox", &Make<TCheckBox>},     {"TButton", &Make<TButton>},
    {"TPanel", &Make<TPanel>},           {"TStatusBar", &Make<TStatusBar>},
    {"TProgressBar", &Make<TProgressBar>}, {"TOpenDialog", &Make<TOpenDialog>},
};

// Windows font names and the local fonts that draw them, best first: the
// IPA fonts have the same metrics; the others (the package depends on one
// of them) at least draw the Japanese text.
constexpr std::size_t kCandidates = 4;
constexpr const char* kProportional[kCandidates] = {"IPAPGothic", "IPAexGothic", "VL PGothic", "Noto Sans CJK JP"};
constexpr const char* kFixed[kCandidates] = {"IPAGothic", "VL Gothic", "Noto Sans Mono CJK JP", "IPAexGothic"};
// Each design name maps to a whole candidate list. The pointer decays from a kCandidates-long
// array, so its length is carried only by kCandidates.
const std::pair<const char*, const char* const*> kFontSubstitutes[] = {
    {"MS PGothic", kProportional},
    {"\xEF\xBC\xAD\xEF\xBC\xB3 \xEF\xBC\xB0\xE3\x82\xB4\xE3\x82\xB7\xE3\x83\x83\xE3\x82\xAF", kProportional},
    {"MS Gothic", kFixed},
    {"\xEF\xBC\xAD\xEF\xBC\xB3 \xE3\x82\xB4\xE3\x82\xB7\xE3\x83\x83\xE3\x82\xAF", kFixed},
};

}  // namespace

namespace vcl {

// Falls back to 96 when Qt reports no primary screen.
double ScreenDpi() {
    const QScreen* s = QGuiApplication::primaryScreen();
    return s ? s->logicalDotsPerInchY() : 96.0;
}

// Design names are decoded as UTF-8 and candidates as Latin-1, since only design names hold
// non-ASCII bytes. QFont then tries the local families in list order whenever a form asks for one
// of the design names.
void InstallFontSubstitutes() {
    for (const auto& [windows_name, local] : kFontSubstitutes) {
        QStringList families;
        for (std::size_t i = 0; i < kCandidates; ++i) families << QString::fromLatin1(local[i]);
        QFont::insertSubstitutions(QString::fromUtf8(windows_name), families);
    }
}

// Compares the top-level window of w with each form's widget. A child control therefore maps to
// its form, while a widget in a separate window, such as a message box, maps to none.
TForm* FormOf(const QWidget* w) {
    if (!w) return nullptr;
    const QWidget* win = w->window();
    for (TForm* f : Forms())
        if (f->Widget() == win) return f;
    return nullptr;
}

}  // namespace vcl

// Window state kept in design units. ApplyWindow turns it into Qt flags, sizes and a font whenever
// one of these fields changes.
struct TForm::Impl {
    int client_width = 0, client_height = 0;
    int pixels_per_inch = 0;  // 0: the screen's (no scaling)
    TPosition position = poDesigned;
    TFormBorderStyle border = bsSizeable;
    bool system_menu = true, minimize = true, maximize = true;
    AnsiString font_name;
    int font_height = 0;
    // The shortcuts are children of the form widget, so Qt deletes them with it; these vectors
    // only hold the pointers.
    std::vector<QShortcut*> enter, escape;
};

// Each of the three properties stores a design value and reapplies the whole window. For example,
// ClientWidth = 400 stores 400, and ApplyWindow then sizes the window to 400 × Scale() pixels.
TForm::TForm(TComponent* AOwner)
    : TWinControl(AOwner, new FormWidget(this)),
      ClientWidth([this] { return impl_->client_width; },
                  [this](const int& v) {
                      impl_->client_width = v;
                      ApplyWindow();
                  }),
      ClientHeight([this] { return impl_->client_height; },
                   [this](const int& v) {
                       impl_->client_height = v;
                       ApplyWindow();
                   }),
      PixelsPerInch([this] { return impl_->pixels_per_inch; },
                    [this](const int& v) {
                        impl_->pixels_per_inch = v;
                        ApplyWindow();
                    }),
      impl_(std::make_unique<Impl>()) {
    // Registered before the shortcuts are connected, because their handlers find the form through
    // FormOf, which searches this list.
    Forms().push_back(this);
    QWidget* w = Widget();
    // Enter and Esc act anywhere in the window, as in a dialog; the
    // buttons' own "&" mnemonics stay as they are.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        // Return and keypad Enter each get their own shortcut. The target is chosen when the key
        // fires, so a Default button set later by the description still answers.
        auto* sc = new QShortcut(QKeySequence(key), w);
        QObject::connect(sc, &QShortcut::activated, w, [sc] {
            if (auto* b = qobject_cast<QAbstractButton*>(vcl::ShortcutTarget(sc))) b->click();
        });
        impl_->enter.push_back(sc);
    }
    // Esc clicks whatever ShortcutTarget picks at the moment of the key, which is the form's first
    // enabled Cancel button.
    auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), w);
    QObject::connect(esc, &QShortcut::activated, w, [esc] {
        if (auto* b = qobject_cast<QAbstractButton*>(vcl::ShortcutTarget(esc))) b->click();
    });
    impl_->escape.push_back(esc);
    // Applies the flags once with a zero client size; the description's ClientWidth and
    // ClientHeight resize the window later.
    ApplyWindow();
}

// Owned components go first while the form is still registered. The form then leaves the list, and
// a MainForm pointing at it is cleared.
TForm::~TForm() {
    DestroyComponents();
    auto& forms = Forms();
    forms.erase(std::remove(forms.begin(), forms.end(), this), forms.end());
    if (Application && Application->MainForm == this) Application->MainForm = nullptr;
}

// The handle is the form object itself. FromHandle reverses this by searching the registered
// forms, so the handle of a destroyed form finds nothing.
HWND TForm::Handle() const { return const_cast<TForm*>(this); }

TForm* TForm::FromHandle(HWND h) {
    for (TForm* f : Forms())
        if (f->Handle() == h) return f;
    return nullptr;
}

// Recomputes everything from Impl on each call, so the setters may run in any order. For example,
// with a 400×300 client and a Scale() of 1.25, the window becomes 500×375 pixels.
void TForm::ApplyWindow() {
    QWidget* w = Widget();
    if (!w) return;
    const double s = Scale();
    const int cw = static_cast<int>(std::lround(impl_->client_width * s));
    const int ch = static_cast<int>(std::lround(impl_->client_height * s));
    // CustomizeWindowHint turns off the window manager's default buttons, so only the ones added
    // below appear. The maximize button needs a sizeable border as well as its flag.
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (impl_->system_menu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (impl_->minimize) flags |= Qt::WindowMinimizeButtonHint;
    if (impl_->maximize && impl_->border == bsSizeable) flags |= Qt::WindowMaximizeButtonHint;
    // Comparing first avoids the hide and show that setWindowFlags causes even when nothing would
    // change.
    if (w->windowFlags() != flags) {
        // Qt hides a window whose flags change; a shown form stays shown.
        const bool shown = w->isVisible();
        w->setWindowFlags(flags);
        if (shown) w->show();
    }
    // A sizeable form first drops any fixed size left by an earlier border style. Every other
    // style pins both the minimum and maximum to the client size.
    if (impl_->border == bsSizeable) {
        w->setMinimumSize(0, 0);
        w->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        w->resize(cw, ch);
    } else {
        w->setFixedSize(cw, ch);
    }
    // An empty name leaves the inherited font. The sign of the height is dropped: Font.Height =
    // -12 with a Scale() of 1.5 gives an 18-pixel em, and a zero height keeps the family's default
    // size. Weight and italic are reset because the description sets neither.
    if (!impl_->font_name.empty()) {
        QFont f(vcl::DecodeAnsi(impl_->font_name));
        // A negative height is the character height without the internal
        // leading: the em size Qt calls pixel size.
        const int px = static_cast<int>(std::lround(std::abs(impl_->font_height) * s));
        if (px > 0) f.setPixelSize(px);
        f.setWeight(QFont::Normal);
        f.setItalic(false);
        w->setFont(f);
    }
    // After the form's scale or size changes, each child control recomputes its own geometry.
    for (TComponent* c : Components())
        if (auto* ctl = dynamic_cast<TControl*>(c)) ctl->ApplyGeometry();
}

// Centring happens only while a poScreenCenter form is still invisible, and it uses the widget's
// current size. For example, a 500×375 window on a 1920×1040 available area (centre 959,519) moves
// to (709,332).
void TForm::Show() {
    QWidget* w = Widget();
    if (!w) return;
    if (impl_->position == poScreenCenter && !w->isVisible()) {
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
        }
    }
    w->show();
    w->raise();
    w->activateWindow();
}

// Goes through QWidget::close, so the close event passes the application's event filters and then
// FormWidget::closeEvent.
void TForm::Close() {
    if (Widget()) Widget()->close();
}

// Scans the owned components in creation order and returns the first Default button whose widget
// is enabled. A disabled one is skipped in favour of a later one; the result is nullptr when none
// qualifies.
TButton* TForm::DefaultButton() const {
    for (TComponent* c : Components())
        if (auto* b = dynamic_cast<TButton*>(c); b && b->Default && b->Widget()->isEnabled()) return b;
    return nullptr;
}

// The same scan for Cancel; Esc does nothing when this returns nullptr.
TButton* TForm::CancelButton() const {
    for (TComponent* c : Components())
        if (auto* b = dynamic_cast<TButton*>(c); b && b->Cancel && b->Widget()->isEnabled()) return b;
    return nullptr;
}

namespace vcl {

// Only a form's own Enter and Esc shortcuts get a target. Other objects, shortcuts outside any
// form and other keys all yield nullptr. The application's input filter uses this to decide which
// button a held shortcut would click.
QWidget* ShortcutTarget(const QObject* shortcut) {
    const auto* sc = qobject_cast<const QShortcut*>(shortcut);
    if (!sc) return nullptr;
    TForm* form = FormOf(qobject_cast<const QWidget*>(sc->parent()));
    if (!form) return nullptr;
    if (sc->key() == QKeySequence(Qt::Key_Escape)) {
        TButton* b = form->CancelButton();
        return b ? b->Widget() : nullptr;
    }
    if (sc->key() == QKeySequence(Qt::Key_Return) || sc->key() == QKeySequence(Qt::Key_Enter)) {
        // A push button that has the focus takes Enter for itself.
        QWidget* focus = form->Widget()->focusWidget();
        // The focused button must also be enabled and visible; otherwise Enter falls back to the
        // default button.
        if (auto* pb = qobject_cast<QPushButton*>(focus); pb && pb->isEnabled() && pb->isVisible()) return pb;
        TButton* b = form->DefaultButton();
        return b ? b->Widget() : nullptr;
    }
    return nullptr;
}

}  // namespace vcl

// Form properties are applied first, then one component per row in order, then the tab chain. An
// unknown class, a duplicate name, a missing parent or an unknown handler throws, and the rows
// already made are kept.
void TForm::CreateFromDescription(const TFormDescription& d,
                                  const std::map<AnsiString, TNotifyEvent>& handlers) {
    for (const auto& p : d.Properties) SetDescribedProperty(p.Name, p.Value);
    if (d.IconXpm) Widget()->setWindowIcon(QIcon(QPixmap(d.IconXpm)));

    for (const auto& row : d.Components) {
        Factory make = nullptr;
        for (const auto& [name, f] : kClasses)
            if (AnsiString(row.ClassName) == name) make = f;
        if (!make) throw Exception(AnsiString("Class ") + row.ClassName + " not found");
        // The check comes before creation, so a duplicate row makes nothing.
        if (FindComponent(row.Name)) throw Exception(AnsiString("A component named ") + row.Name + " already exists");
        TComponent* c = make(this);
        c->Name = row.Name;
        if (auto* ctl = dynamic_cast<TControl*>(c)) {
            ctl->Widget()->setObjectName(QString::fromUtf8(row.Name));
            // A null or empty Parent means the form. A named parent must already exist, so parents
            // have to come earlier in the description.
            TWinControl* parent = this;
            if (row.Parent && *row.Parent) {
                parent = Find<TWinControl>(row.Parent);
                if (!parent) throw Exception(AnsiString("Parent ") + row.Parent + " of " + row.Name + " not found");
            }
            ctl->SetParent(parent);
            ctl->SetBounds(row.Left, row.Top, row.Width, row.Height);
            if (row.Caption) ctl->Caption = AnsiString(row.Caption);
            if (row.Hint) ctl->Hint = AnsiString(row.Hint);
            ctl->TabOrder = row.TabOrder;
        }
        for (const auto& p : row.Properties) {
            const AnsiString name = p.Name, value = p.Value;
            // OnClick is resolved through the handler map because the description names its
            // handler. Only button controls accept it, and a name missing from handlers throws.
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

    // The tab order: each parent's controls by TabOrder, depth first. Only
    // controls that take the focus are chained (Qt ignores the others).
    std::vector<QWidget*> chain;
    // A recursive generic lambda that is passed itself as self. Controls with TabOrder 2, 0, 1 are
    // visited as 0, 1, 2, each followed by its own children. The stable sort keeps creation order
    // for equal values, and a control with TabOrder -1 is skipped together with all its children.
    auto visit = [&chain](auto&& self, const TWinControl* parent) -> void {
        std::vector<TControl*> kids;
        for (TControl* c : parent->children)
            if (c->TabOrder >= 0) kids.push_back(c);
        std::stable_sort(kids.begin(), kids.end(),
                         [](TControl* a, TControl* b) { return a->TabOrder < b->TabOrder; });
        for (TControl* c : kids) {
            if (c->Widget()->focusPolicy() & Qt::TabFocus) chain.push_back(c->Widget());
            if (auto* w = dynamic_cast<TWinControl*>(c)) self(self, w);
        }
    };
    visit(visit, this);
    // Links consecutive pairs; with fewer than two focusable controls, nothing is set.
    for (size_t i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
    // The first control that takes the focus by Tab gets it; of a group of
    // radio buttons only the checked one does.
    for (QWidget* w : chain) {
        // Disabled controls are skipped. If no control qualifies, the focus stays wherever Qt puts
        // it.
        if (!w->isEnabled()) continue;
        if (auto* r = qobject_cast<QRadioButton*>(w); r && !r->isChecked()) continue;
        w->setFocus(Qt::OtherFocusReason);
        break;
    }
}

// Handles the form-level names and passes any other name to TWinControl. Invalid enum texts throw,
// and geometry, border and font changes reapply the window at once.
void TForm::SetDescribedProperty(const AnsiString& name, const AnsiString& value) {
    if (name == "ClientWidth") ClientWidth = vcl::ParseInt(name, value);
    else if (name == "ClientHeight") ClientHeight = vcl::ParseInt(name, value);
    else if (name == "PixelsPerInch") PixelsPerInch = vcl::ParseInt(name, value);
    else if (name == "Caption") {
        // caption_ keeps the raw text; only the window title is decoded and has its "[*]" escaped.
        caption_ = value;
        Widget()->setWindowTitle(vcl::PlainWindowTitle(vcl::DecodeAnsi(value)));
    } else if (name == "BorderStyle") {
        // A value matching none of the four names throws and leaves the border unchanged.
        static const std::pair<const char*, TFormBorderStyle> kStyles[] = {
            {"bsNone", bsNone}, {"bsSingle", bsSingle}, {"bsSizeable", bsSizeable}, {"bsDialog", bsDialog}};
        bool found = false;
        for (const auto& [text, b] : kStyles)
            if (value == text) {
                impl_->border = b;
                found = true;
            }
        if (!found) throw Exception("Invalid property value " + value + " for " + name);
        ApplyWindow();
    } else if (name == "BorderIcons") {
        // A comma-separated set: biSystemMenu, biMinimize, biMaximize.
        impl_->system_menu = impl_->minimize = impl_->maximize = false;
        // For example, "biSystemMenu,biMinimize" turns on the system menu and minimize and leaves
        // maximize off. Empty items are allowed, so "" clears all three. Items are not trimmed, so
        // "biMinimize, biMaximize" throws. The <= test lets the item after the last comma be read.
        size_t start = 0;
        while (start <= value.size()) {
            size_t end = value.find(',', start);
            if (end == AnsiString::npos) end = value.size();
            const AnsiString item = value.substr(start, end - start);
            if (item == "biSystemMenu") impl_->system_menu = true;
            else if (item == "biMinimize") impl_->minimize = true;
            else if (item == "biMaximize") impl_->maximize = true;
            else if (!item.empty()) throw Exception("Invalid property value " + value + " for " + name);
            start = end + 1;
        }
        ApplyWindow();
    } else if (name == "Position") {
        // Position only takes effect at the next Show, so ApplyWindow is not called here.
        if (value == "poScreenCenter") impl_->position = poScreenCenter;
        else if (value == "poDesigned") impl_->position = poDesigned;
        else throw Exception("Invalid property value " + value + " for " + name);
    } else if (name == "Font.Name") {
        impl_->font_name = value;
        ApplyWindow();
    } else if (name == "Font.Height") {
        // ParseInt throws on a non-number before the stored height changes.
        impl_->font_height = vcl::ParseInt(name, value);
        ApplyWindow();
    } else if (name == "Font.Charset") {
        // Every text is CP932 already; the font only has to draw it.
        if (value != "SHIFTJIS_CHARSET" && value != "DEFAULT_CHARSET")
            throw Exception("Invalid property value " + value + " for " + name);
    } else {
        TWinControl::SetDescribedProperty(name, value);
    }
}
