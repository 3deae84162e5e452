/*
 * Builds forms from layouts stored as Qt resources, shows them as top-level widgets and runs the
 * application around them. CreateForm hands a new form to the application, then Create parses the
 * layout, assigns properties through the ClassProperties table and scales the result; Loaded
 * applies border style and tab order before OnCreate runs. Run shows the main form and spins a
 * local event loop, which the request posted by Terminate ends. Handlers called from Qt go through
 * DeliverEvent, so an exception ends in the error display instead of unwinding through Qt. The
 * global Application pointer links both classes and may be null, so it is tested before use.
 */
#include "Forms.h"

#include "MessageDialog.h"

#include "StdCtrls.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFile>
#include <QFontMetrics>
#include <QIcon>
#include <QMessageBox>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <new>

TApplication* Application = nullptr;

namespace {

// Maps each byte to the code point of the same value. The size is passed along, so a zero byte
// inside the text does not cut it short.
QString Latin1(const std::string& text)
{
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Changes ASCII letters only and ignores the locale, so a resource name comes out the same on
// every system.
std::string UpperCase(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Scans the table in order and returns the first match; N is deduced from the array, so a new name
// needs just a new entry. An identifier that is not in the table raises EReadError, which makes
// the form's creation fail.
template <class Enum, std::size_t N>
Enum EnumFromIdent(const TValue& value, const std::pair<const char*, Enum> (&names)[N])
{
    for (const auto& [name, item] : names)
        if (SameText(name, value.AsIdent()))
            return item;
    throw EReadError("Invalid property value");
}

const std::pair<const char*, TFormBorderStyle> kBorderStyles[] = {
    {"bsNone", TFormBorderStyle::bsNone},         {"bsSingle", TFormBorderStyle::bsSingle},
    {"bsSizeable", TFormBorderStyle::bsSizeable}, {"bsDialog", TFormBorderStyle::bsDialog},
    {"bsToolWindow", TFormBorderStyle::bsToolWindow},
    {"bsSizeToolWin", TFormBorderStyle::bsSizeToolWin},
};

const std::pair<const char*, TPosition> kPositions[] = {
    {"poDesigned", TPosition::poDesigned},
    {"poDefault", TPosition::poDefault},
    {"poDefaultPosOnly", TPosition::poDefaultPosOnly},
    {"poDefaultSizeOnly", TPosition::poDefaultSizeOnly},
    {"poScreenCenter", TPosition::poScreenCenter},
    {"poDesktopCenter", TPosition::poDesktopCenter},
    {"poMainFormCenter", TPosition::poMainFormCenter},
    {"poOwnerFormCenter", TPosition::poOwnerFormCenter},
};

}  // namespace

// For example, a 400x301 window in a 1920x1080 area goes to (760, 389): 1520 / 2 and 779 / 2
// rounded down. If the window is wider than the area, x is 0, so its left edge stays reachable.
QPoint CenterPosition(const QSize& area, const QSize& window) noexcept
{
    auto half = [](int room) { return room > 0 ? room / 2 : 0; };
    return {half(area.width() - window.width()), half(area.height() - window.height())};
}

QRect DesktopRect()
{
    // Starts as a null rectangle, which a union ignores, so the first screen's geometry is taken
    // as it is.
    QRect desktop;
    for (const QScreen* screen : QGuiApplication::screens())
        desktop |= screen->geometry();
    return desktop;
}

std::string ErrorDisplayText(const std::string& message)
{
    // "Disk full" gains a full stop because 'l' is above '.', while "Stop!" stays as it is because
    // '!' is below it. The cast makes bytes from 128 up count as large codes even where char is
    // signed.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
        return message + ".";
    return message;
}

// ---------------------------------------------------------------------------
// The form's window: a plain top-level widget. The close box and Alt+F4 make
// the form's close request; the window itself stays until the form goes.

class TFormWindow : public QWidget {
public:
    explicit TFormWindow(TCustomForm& form) : form_(form) {}

protected:
    void closeEvent(QCloseEvent* event) override
    {
        // Ignoring the event keeps Qt from hiding the window itself; TCustomForm::Close alone
        // decides between hiding the form and ending the application.
        event->ignore();
        DeliverEvent([this] { form_.Close(); });
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The window manager's frame is known once the window is exposed.
        if (watched == windowHandle() && event->type() == QEvent::Expose && isVisible()) {
            // Removed before the call, so the correction happens once and later exposures leave
            // the window where the user has put it.
            windowHandle()->removeEventFilter(this);
            form_.FirstExposed();
        }
        return QWidget::eventFilter(watched, event);
    }

private:
    // Stays valid for the window's whole life, since the form owns the window and destroys it
    // first.
    TCustomForm& form_;
};

// ---------------------------------------------------------------------------
// TCustomForm

TCustomForm::TCustomForm(TComponent* AOwner)
    : TComponent(AOwner), window_(std::make_unique<TFormWindow>(*this))
{
    // The window belongs to window_; if Qt deleted it on closing as well, it would be freed twice.
    window_->setAttribute(Qt::WA_DeleteOnClose, false);
    window_->setBackgroundRole(QPalette::Button);
    window_->setFont(font_.ToQFont());
    if (Application != nullptr)
        window_->setWindowIconText(Latin1(Application->Title()));
}

TCustomForm::~TCustomForm()
{
    // Reset by hand because members are destroyed only after this body, which would let the
    // controls go before the window.
    window_.reset();
    DestroyComponentsIf([](const TComponent& c) { return dynamic_cast<const TControl*>(&c) != nullptr; });
}

QWidget* TCustomForm::Window() const noexcept
{
    return window_.get();
}

// The table is shared by all forms and chained to TComponent's own. Several setters just store a
// value for a later step: Left, Top and Position wait for the first Show, BorderStyle for Loaded,
// and OnCreate for the end of Create.
const TPropertyTable& TCustomForm::ClassProperties()
{
    auto font = [](TComponent& c) -> TFont& { return static_cast<TCustomForm&>(c).font_; };
    auto changed = [](TComponent& c) { static_cast<TCustomForm&>(c).FontChanged(); };
    auto integer = [](const TValue& v) { return static_cast<int>(v.AsInteger()); };
    std::vector<TPropertyInfo> entries = {
        Property<TCustomForm>("Left", [integer](TCustomForm& f, const TValue& v, TReader&) {
            f.left_ = integer(v);
        }),
        Property<TCustomForm>("Top", [integer](TCustomForm& f, const TValue& v, TReader&) {
            f.top_ = integer(v);
        }),
        Property<TCustomForm>("BorderStyle", [](TCustomForm& f, const TValue& v, TReader&) {
            f.borderStyle_ = EnumFromIdent(v, kBorderStyles);
        }),
        Property<TCustomForm>("Caption", [](TCustomForm& f, const TValue& v, TReader&) {
            f.SetCaption(v.AsString());
        }),
        Property<TCustomForm>("ClientHeight", [integer](TCustomForm& f, const TValue& v, TReader&) {
            // Passes the stored other dimension along, so the two properties may come in either
            // order: height 300 first gives 0x300, then width 400 gives 400x300.
            f.SetClientSize(f.clientWidth_, integer(v));
        }),
        Property<TCustomForm>("ClientWidth", [integer](TCustomForm& f, const TValue& v, TReader&) {
            f.SetClientSize(integer(v), f.clientHeight_);
        }),
        Property<TCustomForm>("Color", [](TCustomForm& f, const TValue& v, TReader&) {
            f.window_->setBackgroundRole(ColorRoleFromIdent(v.AsIdent()));
        }),
        Property<TCustomForm>("OldCreateOrder", [](TCustomForm& f, const TValue& v, TReader&) {
            f.oldCreateOrder_ = v.AsBoolean();
        }),
        Property<TCustomForm>("Position", [](TCustomForm& f, const TValue& v, TReader&) {
            f.position_ = EnumFromIdent(v, kPositions);
        }),
        Property<TCustomForm>("Scaled", [](TCustomForm& f, const TValue& v, TReader&) {
            f.scaled_ = v.AsBoolean();
        }),
        Property<TCustomForm>("OnCreate", [](TCustomForm& f, const TValue& v, TReader& r) {
            f.OnCreate = r.FindMethod(v.AsIdent());
        }),
        Property<TCustomForm>("PixelsPerInch", [integer](TCustomForm& f, const TValue& v, TReader&) {
            f.pixelsPerInch_ = integer(v);
        }),
        Property<TCustomForm>("TextHeight", [integer](TCustomForm& f, const TValue& v, TReader&) {
            f.textHeight_ = integer(v);
        }),
    };
    for (TPropertyInfo& entry : FontProperties(font, changed))
        entries.push_back(std::move(entry));
    static const TPropertyTable table(&TComponent::ClassProperties(), std::move(entries));
    return table;
}

void TCustomForm::Create()
{
    // Resource paths are case-sensitive, so the stored name must be in capitals: class TMainForm
    // is looked up as ":/forms/TMAINFORM".
    const std::string resource = UpperCase(ClassName());
    QFile file(QStringLiteral(":/forms/") + Latin1(resource));
    if (!file.open(QIODevice::ReadOnly))
        throw EResNotFound("Resource " + resource + " not found");
    // Keeps the layout's bytes alive for the string_view below, which refers to them without
    // copying.
    const QByteArray text = file.readAll();
    TReader reader(*this);
    reader.ReadRootComponent(ParseLayout(std::string_view(text.constData(), static_cast<std::size_t>(text.size()))),
                             [this] { ScaleAtLoad(); });
    // Loading has ended for every component: only now the creation handler
    // runs. What escapes it is shown, and the creation goes on.
    if (OnCreate)
        DeliverEvent([this] { OnCreate(this); });
}

void TCustomForm::SetCaption(std::string caption)
{
    caption_ = std::move(caption);
    window_->setWindowTitle(Latin1(caption_));
}

// The stored size is what ScaleAtLoad, ApplyBorderStyle and PlaceAtFirstShow work from later. A
// sizeable window is merely resized; for the other styles the minimum and maximum are pinned too,
// so the user cannot drag the border.
void TCustomForm::SetClientSize(int width, int height)
{
    clientWidth_ = width;
    clientHeight_ = height;
    if (borderStyle_ == TFormBorderStyle::bsSizeable || borderStyle_ == TFormBorderStyle::bsSizeToolWin)
        window_->resize(width, height);
    else
        window_->setFixedSize(width, height);
}

// Has to be called after a change made through Font(), which hands out a plain reference and
// cannot notice the change itself.
void TCustomForm::FontChanged()
{
    window_->setFont(font_.ToQFont());
}

void TCustomForm::ScaleAtLoad()
{
    // The layout holds for a window font whose digit zero is TextHeight
    // pixels high; measured here, another height scales everything.
    if (!scaled_ || textHeight_ <= 0)
        return;
    const int measured = QFontMetrics(font_.ToQFont()).size(0, QStringLiteral("0")).height();
    if (measured == textHeight_)
        return;
    // With TextHeight 13 and a measured height of 16 the factor is 16/13, so a client width of 390
    // becomes 480. Components that are not controls are skipped.
    for (int i = 0; i < ComponentCount(); ++i)
        if (auto* control = dynamic_cast<TControl*>(Components(i)))
            control->ScaleBy(measured, textHeight_);
    SetClientSize(ScaleValue(clientWidth_, measured, textHeight_),
                  ScaleValue(clientHeight_, measured, textHeight_));
    // Records the height the sizes now hold for; a second call would find it equal and not scale
    // again.
    textHeight_ = measured;
}

// Both steps wait until the whole layout has been read, because they depend on the final border
// style and size and on the tab order of all controls.
void TCustomForm::Loaded()
{
    TComponent::Loaded();
    ApplyBorderStyle();
    ApplyTabOrder();
}

void TCustomForm::ApplyBorderStyle()
{
    Qt::WindowFlags flags = Qt::Window;
    switch (borderStyle_) {
    case TFormBorderStyle::bsDialog:
    case TFormBorderStyle::bsSingle:
    case TFormBorderStyle::bsToolWindow:
        // A caption with the close box only; the size is fixed.
        flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
        if (borderStyle_ == TFormBorderStyle::bsSingle)
            flags |= Qt::WindowMinimizeButtonHint;
        break;
    case TFormBorderStyle::bsNone:
        flags |= Qt::FramelessWindowHint;
        break;
    case TFormBorderStyle::bsSizeable:
    case TFormBorderStyle::bsSizeToolWin:
        break;
    }
    // Changing the flags hides a window that is already visible, so this belongs before the first
    // Show.
    window_->setWindowFlags(flags);
    // Applied again because the size may have been read before BorderStyle, while the style was
    // still the sizeable default; here it becomes fixed where the style asks for it.
    SetClientSize(clientWidth_, clientHeight_);
}

void TCustomForm::ApplyTabOrder()
{
    std::vector<TControl*> controls;
    for (int i = 0; i < ComponentCount(); ++i)
        if (auto* control = dynamic_cast<TControl*>(Components(i)))
            controls.push_back(control);
    // Creation order breaks ties.
    std::stable_sort(controls.begin(), controls.end(), [](const TControl* a, const TControl* b) {
        return a->TabOrder() < b->TabOrder();
    });
    // Links neighbours from front to back, each call placing the second widget after the first.
    // Controls a, b, c with tab orders 1, 0, 1 are sorted to b, a, c and linked as b-a, then a-c.
    // With fewer than two controls the loop does nothing.
    for (std::size_t i = 1; i < controls.size(); ++i)
        QWidget::setTabOrder(controls[i - 1]->Widget(), controls[i]->Widget());
}

std::vector<TControl*> TCustomForm::TabList() const
{
    std::vector<TControl*> list;
    const QWidget* top = window_.get();
    // The focus chain is a ring that includes the window itself, so the walk starts behind the
    // window and ends on coming back to it. Widgets that belong to no control match nothing and
    // are passed over.
    for (QWidget* w = top->nextInFocusChain(); w != top; w = w->nextInFocusChain())
        for (int i = 0; i < ComponentCount(); ++i)
            if (auto* control = dynamic_cast<TControl*>(Components(i));
                control != nullptr && control->Widget() == w && control->CanFocus())
                list.push_back(control);
    return list;
}

void TCustomForm::Show()
{
    // Placement and initial focus happen once; a form that is hidden and shown again keeps its
    // position.
    if (!shown_) {
        shown_ = true;
        PlaceAtFirstShow();
        const std::vector<TControl*> tabList = TabList();
        // A focus already chosen, for instance by the OnCreate handler, is left alone.
        if (window_->focusWidget() == nullptr && !tabList.empty())
            tabList.front()->SetFocus();
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void TCustomForm::Hide()
{
    window_->hide();
}

void TCustomForm::PlaceAtFirstShow()
{
    // The frame's size is not known before the window appears, so the first placement uses the
    // client size alone.
    const QSize size(clientWidth_, clientHeight_);
    switch (position_) {
    case TPosition::poDesktopCenter:
        window_->move(CenterPosition(DesktopRect().size(), size));
        break;
    case TPosition::poScreenCenter: {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        window_->move(screen.topLeft() + CenterPosition(screen.size(), size));
        break;
    }
    default:
        // Every position without a case above uses Left and Top. Returning here leaves out the
        // event filter, so FirstExposed never moves such a window.
        window_->move(left_, top_);
        return;
    }
    // Centred again on the frame, once the window manager has framed it.
    window_->winId();
    window_->windowHandle()->installEventFilter(window_.get());
}

// Reached for the two centred positions only. On a 1920x1080 screen a 400x300 client area is first
// put at (760, 390); if its frame turns out to be 416x339, it moves to (752, 370).
void TCustomForm::FirstExposed()
{
    const QSize frame = window_->frameGeometry().size();
    if (position_ == TPosition::poDesktopCenter) {
        window_->move(CenterPosition(DesktopRect().size(), frame));
    } else {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        window_->move(screen.topLeft() + CenterPosition(screen.size(), frame));
    }
}

// A form that is not the main form is hidden, not destroyed, so it keeps its state and can be
// shown again.
void TCustomForm::Close()
{
    // No OnCloseQuery, no OnClose: the answer is always yes.
    if (Application != nullptr && Application->MainForm() == this)
        Application->Terminate();
    else
        Hide();
}

// ---------------------------------------------------------------------------
// TApplication

TApplication::TApplication(TComponent* AOwner) : TComponent(AOwner)
{
    Application = this;
    // Must come before the first CreateForm, so that layouts can name the standard controls.
    RegisterStdControls();
    if (QFile::exists(QStringLiteral(":/MAINICON")))
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/MAINICON")));
}

TApplication::~TApplication()
{
    for (int i = 0; i < ComponentCount(); ++i)
        if (auto* form = dynamic_cast<TCustomForm*>(Components(i)))
            form->Hide();
    // Done in this body, while the title, the main form pointer and the queue still exist; the
    // base destructor would run after they are gone.
    DestroyComponentsIf([](const TComponent&) { return true; });
    mainForm_ = nullptr;
    if (Application == this)
        Application = nullptr;
}

void TApplication::Initialize() {}

void TApplication::SetTitle(std::string title)
{
    title_ = std::move(title);
    for (int i = 0; i < ComponentCount(); ++i)
        if (auto* form = dynamic_cast<TCustomForm*>(Components(i)))
            form->Window()->setWindowIconText(Latin1(title_));
}

// Called once Create has succeeded, so a form that fails never becomes the main form. During the
// first form's OnCreate MainForm() is therefore still null, and a Close there hides the form
// instead of ending the application.
void TApplication::FormCreated(TCustomForm& form)
{
    form.Window()->setWindowIconText(Latin1(title_));
    if (mainForm_ == nullptr)
        mainForm_ = &form;
}

void TApplication::Run()
{
    if (mainForm_ != nullptr)
        mainForm_->Show();
    QEventLoop loop;
    loop_ = &loop;
    // The quit request may already have been delivered by a nested loop, such as a message box
    // during form creation. No loop was there to be told then, so entering one now would wait for
    // a request that never comes again.
    if (!terminated_)
        loop.exec();
    loop_ = nullptr;
}

void TApplication::Terminate()
{
    // quitPosted_ is set at once, terminated_ only when the posted call is delivered, so
    // Terminated() stays false in between.
    if (quitPosted_)
        return;
    quitPosted_ = true;
    // Posted: what is already waiting is still delivered, and a nested loop
    // (a message box) runs on until it is dismissed.
    QMetaObject::invokeMethod(
        &queue_,
        [this] {
            terminated_ = true;
            if (loop_ != nullptr)
                loop_->exit(0);
        },
        Qt::QueuedConnection);
}

void TApplication::ShowException(const std::string& message)
{
    // Before a main form exists there is no owner, and the box then blocks the whole application
    // instead of one window.
    QWidget* owner = mainForm_ != nullptr ? mainForm_->Window() : nullptr;
    const std::string text = ErrorDisplayText(message);
    TMessageDialog box(QMessageBox::Critical, title_.c_str(), text.c_str(), owner);
    box.setWindowModality(owner != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
    box.exec();
}

void TApplication::HandleException() noexcept
{
    try {
        // A widget that still holds the mouse grab would keep clicks from reaching the message
        // box.
        if (QWidget* grabber = QWidget::mouseGrabber())
            grabber->releaseMouse();
        try {
            // Rethrows the exception being handled to sort it by type, so this method must be
            // called from inside a catch block; elsewhere the program would be terminated. The
            // first matching clause wins, which is why EAbort and bad_alloc stand before the more
            // general types.
            throw;
        } catch (const EAbort&) {
        } catch (const Exception& e) {
            ShowException(e.Message());
        } catch (const std::bad_alloc&) {
            ShowException("Out of memory");
        } catch (const std::exception& e) {
            ShowException(e.what());
        }
    } catch (...) {
        // The error display itself failed: nothing more can be shown.
    }
}

void TApplication::Deliver(const std::function<void()>& handler) noexcept
{
    try {
        handler();
    } catch (...) {
        HandleException();
    }
}

void DeliverEvent(const std::function<void()>& handler) noexcept
{
    // The application clears this pointer only after its forms are destroyed, so handlers that run
    // during their destruction still go through Deliver.
    if (Application != nullptr) {
        Application->Deliver(handler);
        return;
    }
    try {
        handler();
    } catch (...) {
    }
}
