// Visual components: fonts, colours and the control base class. A control
// is a component with a Qt widget; its widget lives inside its parent's
// window and goes away with it.
#pragma once

#include "Classes.h"

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <stdexcept>
#include <string>

// A font as the layout describes it. Height < 0: character height in pixels
// without internal leading; the Windows names map to the metric-compatible
// fonts of this system.
struct TFont {
    std::string Name = "MS Sans Serif";
    int Height = -11;
    bool Bold = false;
    bool Italic = false;
    bool Underline = false;
    bool StrikeOut = false;
    QPalette::ColorRole Color = QPalette::WindowText;

    QFont ToQFont() const;
};

// The family that stands in for a Windows font name here.
QString FontFamilyFor(const std::string& windowsName);

// The system colours the layout names (clBtnFace ...) as palette roles.
QPalette::ColorRole ColorRoleFromIdent(const std::string& ident);

// Property-table entries for Font.Charset, Font.Color, Font.Height,
// Font.Name and Font.Style of a class with a font; after each, changed(c).
using TFontAccess = TFont& (*)(TComponent&);
using TFontChanged = void (*)(TComponent&);
std::vector<TPropertyInfo> FontProperties(TFontAccess font, TFontChanged changed);

// Round(value * numerator / denominator), halves away from zero.
int ScaleValue(int value, int numerator, int denominator) noexcept;

// Owns a widget until Qt's parent-child ownership takes it over: a widget
// that is still alive when its holder dies is deleted with it.
template <class W>
class TWidgetHolder {
public:
    explicit TWidgetHolder(std::unique_ptr<W> widget) : widget_(widget.release()) {}
    TWidgetHolder(const TWidgetHolder&) = delete;
    TWidgetHolder& operator=(const TWidgetHolder&) = delete;
    ~TWidgetHolder() { std::unique_ptr<W> doomed(widget_.data()); }
    void reset() noexcept { std::unique_ptr<W> doomed(widget_.data()); }
    // The widget; raises when it is gone (its parent window was destroyed).
    W* get() const
    {
        W* widget = widget_.data();
        if (widget == nullptr)
            throw std::logic_error("widget already destroyed");
        return widget;
    }
    W* operator->() const { return get(); }

private:
    QPointer<W> widget_;
};

class TCustomForm;

class TControl : public TComponent {
public:
    // Place and size in pixels, relative to the parent's client area.
    int Left() const noexcept { return left_; }
    int Top() const noexcept { return top_; }
    int Width() const noexcept { return width_; }
    int Height() const noexcept { return height_; }
    void SetBounds(int left, int top, int width, int height);
    virtual void SetHeight(int height);

    int TabOrder() const noexcept { return tabOrder_; }
    bool TabStop() const noexcept { return tabStop_; }
    void SetTabStop(bool tabStop);

    TFont& Font() noexcept { return font_; }
    const TFont& Font() const noexcept { return font_; }
    bool ParentFont() const noexcept { return parentFont_; }
    void SetParentFont(bool parentFont);
    // Applies a changed Font; the control then no longer uses its parent's.
    void FontChanged();

    bool CanFocus() const;
    void SetFocus();

    QWidget* Widget() const { return widget_.get(); }
    TCustomForm* ParentForm() const noexcept { return parent_; }

    // The form's window is the parent widget.
    void SetParentComponent(TComponent* parent) override;

    static const TPropertyTable& ClassProperties();
    const TPropertyTable& Properties() const override { return ClassProperties(); }

    // Scales place, size and an own font at load (the form calls it).
    virtual void ScaleBy(int numerator, int denominator);

protected:
    TControl(TComponent* AOwner, std::unique_ptr<QWidget> widget);
    virtual void ApplyFont();

private:
    void ApplyBounds();

    TWidgetHolder<QWidget> widget_;
    TCustomForm* parent_ = nullptr;
    int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
    int tabOrder_ = -1;
    bool tabStop_ = true;
    TFont font_;
    bool parentFont_ = true;
};

