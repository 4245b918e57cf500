// A small VCL-like control library. The interface here is the toolkit's
// own; a backend (Qt Widgets on Linux, user32 and comctl32 on Windows) makes
// the controls real.
//
// Controls keep the VCL class and property names (Caption, Enabled, Checked,
// Visible, Hint, Position, StepIt...) so the window code reads as designed.
// Properties are proxies: `ProgressBar1->Position = 0;` calls the setter,
// `if (RadioCom1->Checked)` the getter.
//
// Text is bytes (AnsiString). Anything shown on screen is decoded as CP932,
// invalid bytes as U+FFFD, stopping at the first NUL, and never read as
// markup.
//
// Positions and sizes are design pixels at the form's PixelsPerInch (120);
// the form scales them to the screen's resolution when it is built.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/windows.h"

namespace vcl {
// A control's window-system object, as its backend keeps it.
struct Native;
}  // namespace vcl

using AnsiString = std::string;

class TObject {
public:
    virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

// Read/write property proxy.
template <typename T>
class TProperty {
public:
    TProperty(std::function<T()> get, std::function<void(const T&)> set)
        : get_(std::move(get)), set_(std::move(set)) {}
    TProperty(const TProperty&) = delete;
    operator T() const { return get_(); }
    T get() const { return get_(); }
    TProperty& operator=(const T& v) {
        set_(v);
        return *this;
    }
    TProperty& operator=(const TProperty& o) {
        set_(o.get_());
        return *this;
    }
    bool operator==(const T& v) const { return get_() == v; }

private:
    std::function<T()> get_;
    std::function<void(const T&)> set_;
};

// The framework's exception class.
class Exception : public std::exception {
public:
    explicit Exception(AnsiString msg) : Message(std::move(msg)) {}
    const char* what() const noexcept override { return Message.c_str(); }
    AnsiString Message;
};

// Owner of other components: an owner destroys what it owns, and a component
// destroyed on its own leaves its owner's list.
class TComponent : public TObject {
public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return owner_; }
    AnsiString Name;
    TComponent* FindComponent(const AnsiString& name) const;
    const std::vector<TComponent*>& Components() const { return components_; }

    // Sets a property from the text of a form description ("True", "12",
    // "bvNone"...). Throws Exception for a property the class does not have
    // or a value it cannot read.
    virtual void SetDescribedProperty(const AnsiString& name, const AnsiString& value);

protected:
    // Destroys the owned components, last created first.
    void DestroyComponents();
    // Forgets the owned components without destroying them.
    void ReleaseComponents();

private:
    TComponent* owner_;
    std::vector<TComponent*> components_;  // owned
};

class TWinControl;

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

// A visible control over one window-system object.
class TControl : public TComponent {
public:
    // Takes ownership of `native`.
    TControl(TComponent* AOwner, vcl::Native* native);
    ~TControl() override;

    vcl::Native* Native() const;
    TWinControl* Parent() const { return parent_; }
    void SetParent(TWinControl* p);

    TProperty<AnsiString> Caption;
    TProperty<bool> Enabled;
    TProperty<bool> Visible;
    TProperty<AnsiString> Hint;  // shown as the tooltip
    TProperty<int> Left, Top, Width, Height;  // design pixels
    TProperty<int> TabOrder;
    TProperty<TAlign> Align;

    void SetBounds(int left, int top, int width, int height);
    // Design-to-screen scale: screen dpi / the form's PixelsPerInch.
    double Scale() const;
    // Places the control again from the design geometry (after a scale change).
    void ApplyGeometry();

    void SetDescribedProperty(const AnsiString& name, const AnsiString& value) override;

protected:
    virtual void SetCaptionText(const AnsiString& s);
    AnsiString caption_;

private:
    // The backend's side (controls.cpp of qt/ or win32/): what it keeps of
    // the native control, and what it does to it for the properties.
    struct Guard;
    struct GuardDeleter {
        void operator()(Guard* guard) const;
    };
    // Takes ownership of `native` when the properties are wired.
    void TakeNative(vcl::Native* native);
    // Destroys the native control; the owned controls are gone already.
    void DestroyNative();
    bool NativeEnabled() const;
    void SetNativeEnabled(bool on);
    bool NativeVisible() const;
    void SetNativeVisible(bool on);
    void SetNativeHint(const AnsiString& hint);
    // Moves the native control into `p`'s (nullptr: out of any).
    void SetNativeParent(TWinControl* p);
    // Puts the native control at a place in screen pixels, relative to its
    // parent's client area.
    void PlaceNative(int left, int top, int width, int height);
    std::unique_ptr<Guard, GuardDeleter> native_;
    TWinControl* parent_ = nullptr;
    int left_ = 0, top_ = 0, width_ = 0, height_ = 0, tab_order_ = -1;
    TAlign align_ = alNone;
    AnsiString hint_;
};

class TWinControl : public TControl {
public:
    using TControl::TControl;
    // The controls placed on this one, in creation order.
    std::vector<TControl*> children;
};

class TGroupBox : public TWinControl {
public:
    explicit TGroupBox(TComponent* AOwner);

protected:
    void SetCaptionText(const AnsiString& s) override;
};

class TButtonControl : public TWinControl {
public:
    using TWinControl::TWinControl;
    TNotifyEvent OnClick;
    // Runs OnClick as a handler (see TApplication::RunHandler).
    virtual void Click();
    void SetDescribedProperty(const AnsiString& name, const AnsiString& value) override;
};

class TButton : public TButtonControl {
public:
    explicit TButton(TComponent* AOwner);
    TProperty<bool> Default;  // Enter clicks it, anywhere in the window
    TProperty<bool> Cancel;   // Esc clicks it, anywhere in the window
    void SetDescribedProperty(const AnsiString& name, const AnsiString& value) override;

protected:
    void SetCaptionText(const AnsiString& s) override;

private:
    // The backend's: the native button, and the frame of the one Enter clicks.
    static vcl::Native* NewNative(TButton* self);
    void ShowDefault(bool on);
    bool default_ = false, cancel_ = false;
};

class TRadioButton : public TButtonControl {
public:
    explicit TRadioButton(TComponent* AOwner);
    // Checking one unchecks the other radio buttons of the same parent;
    // unchecking may leave none checked.
    TProperty<bool> Checked;
    void SetDescribedProperty(const AnsiString& name, const AnsiString& value) override;

protected:
    void SetCaptionText(const AnsiString& s) override;

private:
    // The backend's: the native button and its check.
    static vcl::Native* NewNative(TRadioButton* self);
    bool NativeChecked() const;
    void SetNativeChecked(bool on);
};

class TCheckBox : public TButtonControl {
public:
    explicit TCheckBox(TComponent* AOwner);
    TProperty<bool> Checked;
    void SetDescribedProperty(const AnsiString& name, const AnsiString& value) override;

protected:
    void SetCaptionText(const AnsiString& s) override;

private:
    // The backend's: the native box and its check.
    static vcl::Native* NewNative(TCheckBox* self);
    bool NativeChecked() const;
    void SetNativeChecked(bool on);
};

enum TBevelCut { bvNone, bvLowered, bvRaised };

// A panel showing its caption centred, as plain text.
class TPanel : public TWinControl {
public:
    explicit TPanel(TComponent* AOwner);
    TProperty<TBevelCut> BevelOuter;
    void SetDescribedProperty(const AnsiString& name, const AnsiString& value) override;

protected:
    void SetCaptionText(const AnsiString& s) override;

private:
    // The backend's: the native panel and its outer edge.
    static vcl::Native* NewNative(TPanel* self);
    void ShowBevel(TBevelCut bevel);
    TBevelCut bevel_outer_ = bvRaised;
};

// The status line; only simple-text mode is drawn.
class TStatusBar : public TWinControl {
public:
    explicit TStatusBar(TComponent* AOwner);
    TProperty<bool> SimplePanel;
    TProperty<AnsiString> SimpleText;
    TProperty<bool> SizeGrip;
    void SetDescribedProperty(const AnsiString& name, const AnsiString& value) override;

private:
    // The backend's: the native bar in simple mode, its text and its grip.
    static vcl::Native* NewNative(TStatusBar* self);
    void ShowSimpleText(const AnsiString& text);
    void ShowSizeGrip(bool on);
    bool simple_panel_ = false, size_grip_ = true;
    AnsiString simple_text_;
};

// The stock progress control. Position is kept within Min..Max; StepIt adds
// Step and a step past Max starts again from Min, carrying the overshoot
// (with Min == Max it stays at Min).
class TProgressBar : public TWinControl {
public:
    explicit TProgressBar(TComponent* AOwner);
    TProperty<int> Min, Max, Position, Step;
    void StepIt();
    void SetDescribedProperty(const AnsiString& name, const AnsiString& value) override;

private:
    // The backend's: the native bar, without a text.
    static vcl::Native* NewNative(TProgressBar* self);
    int min_ = 0, max_ = 100, position_ = 0, step_ = 10;
    // Keeps the position within the range and shows it (the backend's).
    void Apply();
};

// The file-open dialog. Filter is "Desc|pattern|Desc|pattern"; a pattern may
// list several wildcards separated by ';'. FileName is the chosen file, in
// the bytes the file system uses.
class TOpenDialog : public TComponent {
public:
    explicit TOpenDialog(TComponent* AOwner);
    AnsiString Title;
    AnsiString Filter;
    AnsiString FileName;
    int FilterIndex = 1;  // 1-based, the filter selected when the dialog opens
    // Shows the modal dialog; true when the user chose a file.
    bool Execute();
    void SetDescribedProperty(const AnsiString& name, const AnsiString& value) override;

    // Test seam: while set, Execute calls it instead of showing a dialog.
    // It sees the dialog (Title, Filter, FileName, FilterIndex), may set
    // FileName, and returns what Execute returns.
    using ExecuteHook = std::function<bool(TOpenDialog& dialog)>;
    static void SetExecuteHook(ExecuteHook hook);
};

enum TPosition { poDesigned, poScreenCenter };
enum TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog };

struct TFormDescription;

// What a form looks like, as its description sets it.
struct TFormSettings {
    int client_width = 0, client_height = 0;
    int pixels_per_inch = 0;  // 0: the screen's (no scaling)
    TPosition position = poDesigned;
    TFormBorderStyle border = bsSizeable;
    bool system_menu = true, minimize = true, maximize = true;
    AnsiString font_name;
    int font_height = 0;
};

class TForm : public TWinControl {
public:
    explicit TForm(TComponent* AOwner);
    ~TForm() override;
    TProperty<int> ClientWidth, ClientHeight;  // design pixels
    TProperty<int> PixelsPerInch;               // the design resolution
    // The window handle: what MessageBoxA and RedrawWindow take.
    HWND Handle() const;
    void Show();
    void Close();

    // Builds the controls from a description and binds their events by
    // handler name. Throws Exception for an unknown class, parent,
    // property or handler.
    void CreateFromDescription(const TFormDescription& d,
                               const std::map<AnsiString, TNotifyEvent>& handlers);
    template <class T>
    T* Find(const AnsiString& name) const {
        return dynamic_cast<T*>(FindComponent(name));
    }
    // Binds a field to the described control of that name and class.
    template <class T>
    void Bind(T*& field, const AnsiString& name) const {
        field = Find<T>(name);
        if (!field) throw Exception("Component " + name + " not found");
    }
    // The control that Enter (Default) or Esc (Cancel) clicks now; nullptr if
    // there is none or it is disabled.
    TButton* DefaultButton() const;
    TButton* CancelButton() const;

    // The form whose Handle() is `h`, or nullptr for any other value.
    static TForm* FromHandle(HWND h);

    void SetDescribedProperty(const AnsiString& name, const AnsiString& value) override;

protected:
    void SetCaptionText(const AnsiString& s) override;

private:
    // Size, border, font and children's geometry from the current settings.
    void ApplyWindow();
    // After the controls of a description are made: the window icon (XPM
    // data, nullptr for none), the tab order of `chain` (the controls in
    // tab order, depth first) and the first focus.
    void FinishDescription(const char* const* icon_xpm, const std::vector<TControl*>& chain);
    // The backend's side (forms.cpp of qt/ or win32/): the top-level window,
    // what the window has beside its controls (made once the form is
    // listed), and their end.
    static vcl::Native* NewWindow(TForm* form);
    void AttachWindow();
    void ReleaseWindow();
    TFormSettings settings_;
    struct Impl;
    struct ImplDeleter {
        void operator()(Impl* impl) const;
    };
    std::unique_ptr<Impl, ImplDeleter> impl_;
};

class TApplication : public TComponent {
public:
    TApplication();
    ~TApplication() override;
    // Connects to the window system (unless a test has done so already) and
    // installs what the backend needs: the implementations of MessageBoxA
    // and RedrawWindow where they are ours, the font substitutions, the
    // stock controls' look.
    void Initialize();
    AnsiString Title;
    // Creates a form owned by the application; the first becomes MainForm.
    template <class T>
    void CreateForm(T*& ref) {
        ref = new T(this);
        if (!MainForm) MainForm = ref;
    }
    TForm* MainForm = nullptr;
    // Shows the main form and runs the message loop until it is closed.
    void Run();
    // The framework's error box: the message, captioned with Title.
    void ShowException(const Exception& e);

    // Runs a click handler the way the message loop of the original platform
    // does: until it returns, input aimed at a disabled control is lost,
    // input aimed at an enabled control waits and is delivered afterwards,
    // and a close request waits too. A handler asked for while another runs
    // is not started. An Exception that leaves the handler is shown with
    // ShowException.
    static void RunHandler(const std::function<void()>& handler);
    static bool InHandler();
    // Called by the main form when it has closed: ends Run's loop.
    static void MainFormClosed();

    // Runs `callback` once on the message loop after `milliseconds`.
    static void CallLater(unsigned milliseconds, std::function<void()> callback);
    // Runs `handler` on the message loop after each Wake(); empty to stop.
    static void SetWakeHandler(std::function<void()> handler);
    // Safe in a signal handler and from any thread.
    static void Wake();
    // Closes the box or dialog that waits for the user now, as its close
    // button does (a box is answered, a dialog cancelled); nothing if none.
    static void CloseModal();

private:
    // The backend's: after Run's loop, an application of our own lets the
    // window system go.
    void ReleaseToolkit();
    bool owns_toolkit_ = false;
};

extern TApplication* Application;
