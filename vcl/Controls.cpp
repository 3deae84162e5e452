/*
 * Carries the values of a stored layout into controls and the Qt widgets they hold. Geometry and
 * font values are stored in the control's own fields first, and ApplyBounds or ApplyFont then
 * pushes them to the widget; Visible and Enabled live in the widget alone. SetParentComponent
 * moves the widget into the form's window and applies both groups again. font_ and parentFont_
 * work as a pair: setting a font property ends the inheritance from the form.
 */
#include "Controls.h"

#include "Forms.h"
#include "SysUtils.h"

#include <QApplication>

#include <cstdlib>

QString FontFamilyFor(const std::string& windowsName)
{
    // Metric-compatible stand-ins, named explicitly: generic names depend on
    // what happens to be installed.
    if (SameText(windowsName, "MS Sans Serif") || SameText(windowsName, "Arial") ||
        SameText(windowsName, "Tahoma") || SameText(windowsName, "MS Shell Dlg"))
        return QStringLiteral("Liberation Sans");
    if (SameText(windowsName, "Courier New") || SameText(windowsName, "Courier"))
        return QStringLiteral("Liberation Mono");
    if (SameText(windowsName, "Times New Roman"))
        return QStringLiteral("Liberation Serif");
    return QString::fromLatin1(windowsName.c_str());
}

QFont TFont::ToQFont() const
{
    QFont font(FontFamilyFor(Name));
    // The sign of Height is dropped, so -11 gives 11 pixels. A Height of 0 becomes 1, because Qt
    // accepts only pixel sizes above zero.
    font.setPixelSize(std::max(1, std::abs(Height)));
    font.setBold(Bold);
    font.setItalic(Italic);
    font.setUnderline(Underline);
    font.setStrikeOut(StrikeOut);
    return font;
}

QPalette::ColorRole ColorRoleFromIdent(const std::string& ident)
{
    static const struct {
        const char* name;
        QPalette::ColorRole role;
    } colors[] = {
        {"clBtnFace", QPalette::Button},     {"clWindow", QPalette::Base},
        {"clWindowText", QPalette::WindowText}, {"clBtnText", QPalette::ButtonText},
        {"clHighlight", QPalette::Highlight}, {"clHighlightText", QPalette::HighlightedText},
        {"clInfoBk", QPalette::ToolTipBase}, {"clInfoText", QPalette::ToolTipText},
    };
    for (const auto& color : colors)
        if (SameText(color.name, ident))
            return color.role;
    throw EReadError("Invalid property value");
}

std::vector<TPropertyInfo> FontProperties(TFontAccess font, TFontChanged changed)
{
    using Setter = void (*)(TFont&, const TValue&);
    auto entry = [font, changed](const char* name, Setter set) {
        return TPropertyInfo{name, [font, changed, set](TComponent& c, const TValue& v, TReader&) {
                                 set(font(c), v);
                                 // Reached only when the setter accepted the value; a rejected one
                                 // throws first, and the widget keeps its font.
                                 changed(c);
                             }};
    };
    // Font.Charset only checks that the value is an identifier and stores nothing, yet it still
    // runs changed like the other entries.
    return {
        entry("Font.Charset", [](TFont&, const TValue& v) { v.AsIdent(); }),
        entry("Font.Color",
              [](TFont& f, const TValue& v) { f.Color = ColorRoleFromIdent(v.AsIdent()); }),
        entry("Font.Height",
              [](TFont& f, const TValue& v) { f.Height = static_cast<int>(v.AsInteger()); }),
        entry("Font.Name", [](TFont& f, const TValue& v) { f.Name = v.AsString(); }),
        entry("Font.Style",
              [](TFont& f, const TValue& v) {
                  // The set states all four styles at once: [fsBold] on an italic font leaves it
                  // bold only, and an empty set clears everything. Working on a copy keeps f
                  // untouched when an unknown style throws.
                  TFont styled = f;
                  styled.Bold = styled.Italic = styled.Underline = styled.StrikeOut = false;
                  for (const std::string& style : v.AsSet()) {
                      if (SameText(style, "fsBold"))
                          styled.Bold = true;
                      else if (SameText(style, "fsItalic"))
                          styled.Italic = true;
                      else if (SameText(style, "fsUnderline"))
                          styled.Underline = true;
                      else if (SameText(style, "fsStrikeOut"))
                          styled.StrikeOut = true;
                      else
                          throw EReadError("Invalid property value");
                  }
                  f = styled;
              }),
    };
}

int ScaleValue(int value, int numerator, int denominator) noexcept
{
    if (denominator <= 0)
        return value;
    // The product is formed in 64 bits, where two ints cannot overflow. Division truncates toward
    // zero, so a negative product is negated, rounded and negated back: 5 * 3 / 2 gives (15 + 1) /
    // 2 = 8, and -5 gives -8.
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = denominator / 2;
    const long long rounded = product >= 0 ? (product + half) / denominator
                                           : -((-product + half) / denominator);
    return static_cast<int>(rounded);
}

// ---------------------------------------------------------------------------
// TControl

TControl::TControl(TComponent* AOwner, std::unique_ptr<QWidget> widget)
    : TComponent(AOwner), widget_(std::move(widget))
{
    // Matches the initial tabStop_ of true, for layouts that don't mention TabStop.
    widget_->setFocusPolicy(Qt::StrongFocus);
}

const TPropertyTable& TControl::ClassProperties()
{
    auto font = [](TComponent& c) -> TFont& { return static_cast<TControl&>(c).font_; };
    auto changed = [](TComponent& c) { static_cast<TControl&>(c).FontChanged(); };
    std::vector<TPropertyInfo> entries = {
        Property<TControl>("Left", [](TControl& c, const TValue& v, TReader&) {
            // Each of the four bounds entries passes the other three current values along, so the
            // layout may list them in any order.
            c.SetBounds(static_cast<int>(v.AsInteger()), c.top_, c.width_, c.height_);
        }),
        Property<TControl>("Top", [](TControl& c, const TValue& v, TReader&) {
            c.SetBounds(c.left_, static_cast<int>(v.AsInteger()), c.width_, c.height_);
        }),
        Property<TControl>("Width", [](TControl& c, const TValue& v, TReader&) {
            c.SetBounds(c.left_, c.top_, static_cast<int>(v.AsInteger()), c.height_);
        }),
        Property<TControl>("Height", [](TControl& c, const TValue& v, TReader&) {
            c.SetBounds(c.left_, c.top_, c.width_, static_cast<int>(v.AsInteger()));
        }),
        Property<TControl>("TabOrder", [](TControl& c, const TValue& v, TReader&) {
            c.tabOrder_ = static_cast<int>(v.AsInteger());
        }),
        Property<TControl>("TabStop", [](TControl& c, const TValue& v, TReader&) {
            c.SetTabStop(v.AsBoolean());
        }),
        Property<TControl>("ParentFont", [](TControl& c, const TValue& v, TReader&) {
            c.SetParentFont(v.AsBoolean());
        }),
        Property<TControl>("Visible", [](TControl& c, const TValue& v, TReader&) {
            c.widget_->setVisible(v.AsBoolean());
        }),
        Property<TControl>("Enabled", [](TControl& c, const TValue& v, TReader&) {
            c.widget_->setEnabled(v.AsBoolean());
        }),
    };
    for (TPropertyInfo& entry : FontProperties(font, changed))
        entries.push_back(std::move(entry));
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. Names not found here are looked up in TComponent's table.
    static const TPropertyTable table(&TComponent::ClassProperties(), std::move(entries));
    return table;
}

void TControl::SetBounds(int left, int top, int width, int height)
{
    left_ = left;
    top_ = top;
    width_ = width;
    height_ = height;
    ApplyBounds();
}

// The layout's Height entry calls SetBounds directly, so an override of this method is not reached
// from there.
void TControl::SetHeight(int height)
{
    SetBounds(left_, top_, width_, height);
}

void TControl::ApplyBounds()
{
    // Only the widget gets the clamped size; Width() and Height() still return a negative value as
    // it was set.
    widget_->setGeometry(left_, top_, std::max(0, width_), std::max(0, height_));
}

void TControl::SetTabStop(bool tabStop)
{
    tabStop_ = tabStop;
    // Without a tab stop the control still takes the focus when clicked.
    widget_->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
}

void TControl::SetParentFont(bool parentFont)
{
    parentFont_ = parentFont;
    // Without a form yet, the copy is left to SetParentComponent. Turning the flag off keeps the
    // font last held and sets it on the widget explicitly.
    if (parentFont && parent_ != nullptr)
        font_ = parent_->Font();
    ApplyFont();
}

void TControl::FontChanged()
{
    // Must precede ApplyFont, which would otherwise hand the widget an empty font and lose the
    // change.
    parentFont_ = false;
    ApplyFont();
}

void TControl::ApplyFont()
{
    // An empty font inherits everything from the parent widget.
    widget_->setFont(parentFont_ ? QFont() : font_.ToQFont());
}

bool TControl::CanFocus() const
{
    // isHidden() reports the widget's own state, so a control on a form not yet shown can still
    // qualify; isVisible() would refuse it.
    return tabStop_ && !widget_->isHidden() && widget_->isEnabled();
}

void TControl::SetFocus()
{
    widget_->setFocus(Qt::OtherFocusReason);
}

void TControl::SetParentComponent(TComponent* parent)
{
    auto* form = dynamic_cast<TCustomForm*>(parent);
    // The cast yields null both for a missing parent and for one that is not a form.
    if (form == nullptr)
        throw EReadError("Control " + Name() + " has no parent window");
    parent_ = form;
    // From here Qt deletes the widget with the form's window; widget_ then reads as null, so it is
    // not deleted twice. setParent also moves the widget to (0, 0), which is why the bounds are
    // applied again below.
    widget_->setParent(form->Window());
    if (parentFont_)
        font_ = form->Font();
    ApplyBounds();
    ApplyFont();
}

void TControl::ScaleBy(int numerator, int denominator)
{
    // Each number is rounded by itself, so edges can shift by a pixel: at 120/96, Left 10 and
    // Width 10 both become 13, putting the right edge at 26, while 20 alone scales to 25.
    left_ = ScaleValue(left_, numerator, denominator);
    top_ = ScaleValue(top_, numerator, denominator);
    width_ = ScaleValue(width_, numerator, denominator);
    height_ = ScaleValue(height_, numerator, denominator);
    ApplyBounds();
    // An inherited font is left alone here, since the widget takes its size from the parent. An
    // own Height of -11 at 120/96 becomes -14.
    if (!parentFont_) {
        font_.Height = ScaleValue(font_.Height, numerator, denominator);
        ApplyFont();
    }
}
