// Forms and the application object.
#pragma once

#include "Classes.h"
#include "Controls.h"
#include "SysUtils.h"

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QEventLoop;
class QWidget;

// A form's stored layout is not among the program's resources.
VCL_DECLARE_EXCEPTION(EResNotFound, Exception);

enum class TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
enum class TPosition { poDesigned, poDefault, poDefaultPosOnly, poDefaultSizeOnly, poScreenCenter,
                       poDesktopCenter, poMainFormCenter, poOwnerFormCenter };

// Where a window of the given size goes when it is centred in area: half
// the free room on each side, rounded down, never below 0. The result is in
// the coordinates whose origin is that of the primary screen.
QPoint CenterPosition(const QSize& area, const QSize& window) noexcept;

// The rectangle that encloses all screens.
QRect DesktopRect();

// The default error display's text: the message, with "." appended when it
// is not empty and its last character's code is greater than that of ".".
std::string ErrorDisplayText(const std::string& message);

class TFormWindow;

class TCustomForm : public TComponent {
public:
    explicit TCustomForm(TComponent* AOwner);
    // The window first (and with it the controls' widgets), then the
    // controls, then the other components, each group last created first.
    ~TCustomForm() override;

    // Reads the stored layout ":/forms/<CLASS NAME>" into this form, scales
    // it to the window font, tells the components that loading has ended
    // and runs OnCreate. Raises EResNotFound or EReadError.
    void Create();

    const std::string& Caption() const noexcept { return caption_; }
    void SetCaption(std::string caption);
    int ClientWidth() const noexcept { return clientWidth_; }
    int ClientHeight() const noexcept { return clientHeight_; }
    void SetClientSize(int width, int height);
    TFont& Font() noexcept { return font_; }
    const TFont& Font() const noexcept { return font_; }
    void FontChanged();
    TFormBorderStyle BorderStyle() const noexcept { return borderStyle_; }
    TPosition Position() const noexcept { return position_; }

    // Shows the window; the first time it is placed by Position and the
    // focus goes to the first control with a tab stop.
    void Show();
    void Hide();
    // The close request: no question is asked; closing the main form ends
    // the application.
    void Close();

    // The controls with a tab stop, visible and enabled, in tab order.
    std::vector<TControl*> TabList() const;

    QWidget* Window() const noexcept;

    TNotifyEvent OnCreate;

    static const TPropertyTable& ClassProperties();
    const TPropertyTable& Properties() const override { return ClassProperties(); }
    void Loaded() override;

private:
    void ScaleAtLoad();
    void ApplyBorderStyle();
    void ApplyTabOrder();
    void PlaceAtFirstShow();
    void FirstExposed();

    friend class TFormWindow;
    std::unique_ptr<TFormWindow> window_;
    std::string caption_;
    int left_ = 0, top_ = 0;
    int clientWidth_ = 0, clientHeight_ = 0;
    TFont font_;
    TFormBorderStyle borderStyle_ = TFormBorderStyle::bsSizeable;
    TPosition position_ = TPosition::poDesigned;
    bool oldCreateOrder_ = false;
    bool scaled_ = true;
    int pixelsPerInch_ = 96;
    int textHeight_ = 13;
    bool shown_ = false;
};

class TForm : public TCustomForm {
public:
    using TCustomForm::TCustomForm;
};

// ---------------------------------------------------------------------------
// Published fields and methods of a form class, bound by name from its
// layout: a new field is a table entry.

template <class Form>
struct TFieldInfo {
    const char* name;
    std::function<void(Form&, TComponent*)> bind;
};

template <class Form, class T>
TFieldInfo<Form> Field(const char* name, T* Form::*member)
{
    return {name, [member, name](Form& form, TComponent* component) {
                T* typed = dynamic_cast<T*>(component);
                if (typed == nullptr)
                    throw EReadError(std::string("Invalid class type of field ") + name);
                form.*member = typed;
            }};
}

template <class Form>
struct TMethodInfo {
    const char* name;
    void (Form::*method)(TObject* Sender);
};

template <class Form>
void BindPublishedField(Form& form, const std::vector<TFieldInfo<Form>>& fields,
                        const std::string& name, TComponent* component)
{
    for (const TFieldInfo<Form>& field : fields)
        if (SameText(field.name, name))
            field.bind(form, component);
}

template <class Form>
TNotifyEvent FindPublishedMethod(Form& form, const std::vector<TMethodInfo<Form>>& methods,
                                 const std::string& name)
{
    for (const TMethodInfo<Form>& entry : methods)
        if (SameText(entry.name, name))
            return [&form, method = entry.method](TObject* Sender) { (form.*method)(Sender); };
    return {};
}

// ---------------------------------------------------------------------------

class TApplication : public TComponent {
public:
    VCL_DECLARE_CLASS(TApplication)
    // Becomes the global Application; takes the icon ":/MAINICON" as the
    // icon of every window when the program has one.
    explicit TApplication(TComponent* AOwner = nullptr);
    // Hides every form's window, then destroys the forms, last created first.
    ~TApplication() override;

    void Initialize();
    const std::string& Title() const noexcept { return title_; }
    // The title is the icon name of every form's window (what task bars
    // show) and the caption of the default error display.
    void SetTitle(std::string title);

    // Creates a form owned by this object from its stored layout; reference
    // refers to it from the start, and is cleared again when the creation
    // fails (the partly built form is destroyed). The first form created is
    // the main form.
    template <class T>
    void CreateForm(T*& reference);
    TCustomForm* MainForm() const noexcept { return mainForm_; }

    // Shows the main form and runs the message loop until a quit request.
    void Run();
    // Posts the quit request; the loop ends once the running handler has
    // returned. A further request changes nothing.
    void Terminate();
    bool Terminated() const noexcept { return terminated_; }

    // The default error display: the message in a box captioned with the
    // title, stop icon, modal for the main form's window.
    void ShowException(const std::string& message);
    // For a catch block: drops EAbort, shows every other failure.
    void HandleException() noexcept;
    // Runs a handler the way the message loop delivers it: a failure that
    // escapes it goes to HandleException.
    void Deliver(const std::function<void()>& handler) noexcept;

private:
    void FormCreated(TCustomForm& form);

    std::string title_;
    TCustomForm* mainForm_ = nullptr;
    QEventLoop* loop_ = nullptr;
    bool quitPosted_ = false;
    bool terminated_ = false;
    QObject queue_;  // context of the posted quit request
};

extern TApplication* Application;

// Runs an event handler from a Qt callback: through Application->Deliver,
// or, without an application object, dropping what escapes it.
void DeliverEvent(const std::function<void()>& handler) noexcept;

template <class T>
void TApplication::CreateForm(T*& reference)
{
    auto created = std::make_unique<T>(this);
    T* form = created.get();
    reference = form;
    InsertComponent(std::move(created));
    try {
        form->Create();
    } catch (...) {
        reference = nullptr;
        DestroyComponent(form);
        throw;
    }
    FormCreated(*form);
}
