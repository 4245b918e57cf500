// A small VCL-like control library over Qt 6 Widgets.
//
// Controls keep the VCL class and property names (Caption, Enabled, Checked,
// Visible, Hint, Position, StepIt...) so the window code reads as designed.
// Properties are proxies: `ProgressBar1->Position = 0;` calls the setter,
// `if (RadioCom1->Checked)` the getter.
//
// Text is bytes (AnsiString). Anything shown on screen is decoded as CP932,
// invalid bytes as U+FFFD, stopping at the first NUL, and never read as
// markup.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/windows.h"

class QWidget;
class QApplication;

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

class TComponent : public TObject {
public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;
    TComponent* Owner() const { return owner_; }
    AnsiString Name;
    TComponent* FindComponent(const AnsiString& name) const;
    const std::vector<TComponent*>& Components() const { return components_; }

private:
    TComponent* owner_;
    std::vector<TComponent*> components_;  // owned
};

class TWinControl;

// A visible control. Positions and sizes are in design pixels (120 per inch);
// the form scales them to the screen.
class TControl : public TComponent {
public:
    TControl(TComponent* AOwner, QWidget* widget);
    ~TControl() override;

    QWidget* Widget() const { return widget_; }
    TWinControl* Parent() const { return parent_; }
    void SetParent(TWinControl* p);

    TProperty<AnsiString> Caption;
    TProperty<bool> Enabled;
    TProperty<bool> Visible;
    TProperty<AnsiString> Hint;
    TProperty<int> Left, Top, Width, Height;
    TProperty<int> TabOrder;

    void SetBounds(int left, int top, int width, int height);
    // Design-to-screen scale: screen dpi / 120.
    double Scale() const;

protected:
    virtual void SetCaptionText(const AnsiString& s);
    virtual AnsiString CaptionText() const { return caption_; }
    AnsiString caption_;

private:
    void ApplyGeometry();
    QWidget* widget_;
    TWinControl* parent_ = nullptr;
    int left_ = 0, top_ = 0, width_ = 0, height_ = 0, tab_order_ = 0;
    AnsiString hint_;
};

class TWinControl : public TControl {
public:
    using TControl::TControl;
    // Where children are placed (the widget itself, or an inner frame).
    virtual QWidget* ClientWidget() const { return Widget(); }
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
};

class TButton : public TButtonControl {
public:
    explicit TButton(TComponent* AOwner);
    TProperty<bool> Default;  // Enter clicks it, anywhere in the window
    TProperty<bool> Cancel;   // Esc clicks it, anywhere in the window

protected:
    void SetCaptionText(const AnsiString& s) override;

private:
    bool default_ = false, cancel_ = false;
};

class TRadioButton : public TButtonControl {
public:
    explicit TRadioButton(TComponent* AOwner);
    TProperty<bool> Checked;

protected:
    void SetCaptionText(const AnsiString& s) override;
};

class TCheckBox : public TButtonControl {
public:
    explicit TCheckBox(TComponent* AOwner);
    TProperty<bool> Checked;

protected:
    void SetCaptionText(const AnsiString& s) override;
};

enum TBevelCut { bvNone, bvLowered, bvRaised };

class TPanel : public TWinControl {
public:
    explicit TPanel(TComponent* AOwner);
    TProperty<TBevelCut> BevelOuter;

protected:
    void SetCaptionText(const AnsiString& s) override;

private:
    TBevelCut bevel_outer_ = bvRaised;
};

class TStatusBar : public TWinControl {
public:
    explicit TStatusBar(TComponent* AOwner);
    TProperty<bool> SimplePanel;
    TProperty<AnsiString> SimpleText;
    TProperty<bool> SizeGrip;

private:
    bool simple_panel_ = false;
    AnsiString simple_text_;
};

// The stock progress control: StepIt past Max starts again from Min.
class TProgressBar : public TWinControl {
public:
    explicit TProgressBar(TComponent* AOwner);
    TProperty<int> Min, Max, Position, Step;
    void StepIt();

private:
    int min_ = 0, max_ = 100, position_ = 0, step_ = 10;
    void Apply();
};

class TOpenDialog : public TComponent {
public:
    explicit TOpenDialog(TComponent* AOwner);
    AnsiString Title;
    AnsiString Filter;    // "Desc|pattern|Desc|pattern"
    AnsiString FileName;  // the chosen file after Execute
    int FilterIndex = 1;
    // Shows the modal dialog; true when the user chose a file.
    bool Execute();
};

enum TPosition { poDesigned, poScreenCenter };
enum TFormBorderStyle { bsSizeable, bsSingle, bsDialog };

class TForm : public TWinControl {
public:
    explicit TForm(TComponent* AOwner);
    ~TForm() override;
    TProperty<int> ClientWidth, ClientHeight;
    HWND Handle() const;
    void Show();
    void Close();
    bool Visible_() const;

    // Builds the controls from a description table (see form_description.h)
    // and binds events by handler name.
    void CreateFromDescription(const struct TFormDescription& d,
                               const std::map<AnsiString, TNotifyEvent>& handlers);
    template <class T>
    T* Find(const AnsiString& name) const {
        return dynamic_cast<T*>(FindComponent(name));
    }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class TApplication : public TComponent {
public:
    TApplication();
    ~TApplication() override;
    void Initialize();
    AnsiString Title;
    template <class T>
    void CreateForm(T*& ref) {
        ref = new T(this);
        if (!MainForm) MainForm = ref;
        ref->Show();
    }
    TForm* MainForm = nullptr;
    // Runs the message loop until the main form is closed.
    void Run();
    // The framework's error box: the message, captioned with Title.
    void ShowException(const Exception& e);

    // Runs a click handler the way the message loop of the original platform
    // does: until it returns, input aimed at a disabled control is lost,
    // input aimed at an enabled control waits and is delivered afterwards,
    // and a close request waits too. Repaints inside (RedrawWindow) let only
    // the window system's housekeeping through.
    static void RunHandler(const std::function<void()>& handler);
    static bool InHandler();
};

extern TApplication* Application;
