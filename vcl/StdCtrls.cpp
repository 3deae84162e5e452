/*
 * Implements the edit and button controls on top of QLineEdit and QPushButton, with small
 * subclasses that adjust focus, selection and key handling. Each control hands its widget to
 * TControl and reaches it again through a typed accessor, so text and read-only state live in the
 * widget alone. Layout values arrive through the ClassProperties tables. An edit's automatic
 * height waits until loading has ended, and button clicks reach OnClick through DeliverEvent.
 * RegisterStdControls makes both classes known to the layout reader.
 */
#include "StdCtrls.h"

#include "Forms.h"

#include <QApplication>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>

namespace {

class TEditWidget : public QLineEdit {
public:
    explicit TEditWidget(const TEdit& edit) : edit_(edit) {}

protected:
    void focusInEvent(QFocusEvent* event) override
    {
        // The base class goes first, so that its own cursor and selection handling cannot undo the
        // selection made below.
        QLineEdit::focusInEvent(event);
        // A mouse press brings the focus before it is delivered itself; the
        // press then tells a right click (select all) from a left one (caret).
        focusByMouse_ = event->reason() == Qt::MouseFocusReason;
        // Tab, shortcuts and focus set by code count as entering. Coming back to the window or
        // closing a popup does not, so the user's caret and selection survive.
        const bool entered = event->reason() != Qt::MouseFocusReason &&
                             event->reason() != Qt::ActiveWindowFocusReason &&
                             event->reason() != Qt::PopupFocusReason;
        if (entered && edit_.AutoSelect())
            selectAll();
    }

    void mousePressEvent(QMouseEvent* event) override
    {
        const bool justFocused = focusByMouse_;
        // Cleared on the first press, so a later right click in an edit that already has the focus
        // keeps the selection as it is.
        focusByMouse_ = false;
        QLineEdit::mousePressEvent(event);
        if (justFocused && event->button() == Qt::RightButton && edit_.AutoSelect())
            selectAll();
    }

private:
    const TEdit& edit_;
    bool focusByMouse_ = false;
};

class TButtonWidget : public QPushButton {
public:
    TButtonWidget() { setAutoDefault(true); }  // the focused button is the default

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        // Masks out other modifiers, above all the keypad one, so Enter and arrows on the numeric
        // keypad count as unmodified.
        const Qt::KeyboardModifiers held =
            event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (held != Qt::NoModifier) {
                event->accept();  // Enter clicks only without Shift, Ctrl or Alt
                return;
            }
            break;
        case Qt::Key_Left:
        case Qt::Key_Up:
        case Qt::Key_Right:
        case Qt::Key_Down:
            // Alt with an arrow is swallowed without moving; Shift and Ctrl make no difference.
            if (!(held & Qt::AltModifier))
                MoveFocus(event->key() == Qt::Key_Right || event->key() == Qt::Key_Down);
            event->accept();
            return;
        default:
            break;
        }
        QPushButton::keyPressEvent(event);
    }

private:
    // Arrow keys walk all the window's controls in tab order, those without
    // a tab stop included, wrapping around.
    void MoveFocus(bool forward)
    {
        QWidget* const top = window();
        // The chain is a ring, so the loop ends back at this button, and the focus stays here if
        // no other widget qualifies.
        for (QWidget* w = forward ? nextInFocusChain() : previousInFocusChain(); w != this;
             w = forward ? w->nextInFocusChain() : w->previousInFocusChain()) {
            if (w != top && w->window() == top && w->isVisibleTo(top) && w->isEnabled() &&
                w->focusPolicy() != Qt::NoFocus) {
                // The Tab reasons make TEditWidget treat an arrow key as entering, so the edit's
                // text is selected there too.
                w->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
                return;
            }
        }
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// TEdit

TEdit::TEdit(TComponent* AOwner) : TControl(AOwner, std::make_unique<TEditWidget>(*this)) {}

QLineEdit* TEdit::LineEdit() const
{
    // The cast holds because the constructor always gives TControl a TEditWidget.
    return static_cast<QLineEdit*>(Widget());
}

const TPropertyTable& TEdit::ClassProperties()
{
    static const TPropertyTable table(
        &TControl::ClassProperties(),
        {
            Property<TEdit>("Text", [](TEdit& e, const TValue& v, TReader&) { e.SetText(v.AsString()); }),
            Property<TEdit>("ReadOnly", [](TEdit& e, const TValue& v, TReader&) {
                e.SetReadOnly(v.AsBoolean());
            }),
            Property<TEdit>("AutoSize", [](TEdit& e, const TValue& v, TReader&) {
                e.SetAutoSize(v.AsBoolean());
            }),
            Property<TEdit>("AutoSelect", [](TEdit& e, const TValue& v, TReader&) {
                e.autoSelect_ = v.AsBoolean();
            }),
            Property<TEdit>("MaxLength", [](TEdit& e, const TValue& v, TReader&) {
                const long long length = v.AsInteger();
                // Zero or a negative length means no limit of its own and becomes 32767, the
                // default of QLineEdit; 20 stays 20.
                e.LineEdit()->setMaxLength(length > 0 ? static_cast<int>(length) : 32767);
            }),
        });
    return table;
}

std::string TEdit::Text() const
{
    return LineEdit()->text().toLatin1().toStdString();
}

void TEdit::SetText(const std::string& text)
{
    LineEdit()->setText(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    // setText leaves the cursor at the end; moving it to 0 shows the beginning of a text that is
    // too long for the box.
    LineEdit()->setCursorPosition(0);
}

bool TEdit::ReadOnly() const
{
    return LineEdit()->isReadOnly();
}

void TEdit::SetReadOnly(bool readOnly)
{
    LineEdit()->setReadOnly(readOnly);
}

void TEdit::SetAutoSize(bool autoSize)
{
    autoSize_ = autoSize;
    AdjustHeight();
}

int TEdit::AutoSizeHeight(const QFont& font)
{
    // A font 13 pixels high gives an edit of 21.
    return QFontMetrics(font).height() + 8;
}

void TEdit::ApplyFont()
{
    // Must come first, since AdjustHeight measures the font that the widget has by then.
    TControl::ApplyFont();
    AdjustHeight();
}

void TEdit::AdjustHeight()
{
    // Skipped while loading, when font and size may still change; Loaded makes up for it. With
    // AutoSize off the height is left alone.
    if (autoSize_ && !Loading())
        SetHeight(AutoSizeHeight(Widget()->font()));
}

void TEdit::Loaded()
{
    TControl::Loaded();
    AdjustHeight();
}

// ---------------------------------------------------------------------------
// TButton

TButton::TButton(TComponent* AOwner) : TControl(AOwner, std::make_unique<TButtonWidget>())
{
    // The widget is also the connection's context, so the connection ends with it. OnClick is
    // tested at each click, because it is assigned after construction and may stay empty.
    QObject::connect(PushButton(), &QPushButton::clicked, PushButton(), [this] {
        if (OnClick)
            DeliverEvent([this] { OnClick(this); });
    });
}

QPushButton* TButton::PushButton() const
{
    return static_cast<QPushButton*>(Widget());
}

const TPropertyTable& TButton::ClassProperties()
{
    static const TPropertyTable table(
        &TControl::ClassProperties(),
        {
            Property<TButton>("Caption", [](TButton& b, const TValue& v, TReader&) {
                b.SetCaption(v.AsString());
            }),
            Property<TButton>("OnClick", [](TButton& b, const TValue& v, TReader& r) {
                b.OnClick = r.FindMethod(v.AsIdent());
            }),
        });
    return table;
}

std::string TButton::Caption() const
{
    return PushButton()->text().toLatin1().toStdString();
}

void TButton::SetCaption(const std::string& caption)
{
    // Qt reads "&" as the mark of a shortcut letter, so "&Close" answers to Alt+C, and Caption
    // returns the text with the mark.
    PushButton()->setText(QString::fromLatin1(caption.data(), static_cast<qsizetype>(caption.size())));
}

void TButton::Click()
{
    // Takes the same path as a user's click, OnClick included; a disabled button does nothing.
    PushButton()->click();
}

// ---------------------------------------------------------------------------

void RegisterStdControls()
{
    // A further control class needs its own line here before a layout can name it.
    RegisterComponentClass<TEdit>();
    RegisterComponentClass<TButton>();
}
