// The standard controls: a single-line edit and a push button.
#pragma once

#include "Controls.h"

#include <string>

class QLineEdit;
class QPushButton;

class TEdit : public TControl {
public:
    VCL_DECLARE_CLASS(TEdit)
    explicit TEdit(TComponent* AOwner);

    // The text as 8-bit (Latin-1) characters.
    std::string Text() const;
    void SetText(const std::string& text);
    bool ReadOnly() const;
    void SetReadOnly(bool readOnly);
    // The height follows the font: its line height and the sunken border.
    bool AutoSize() const noexcept { return autoSize_; }
    void SetAutoSize(bool autoSize);
    // Reached by an arrow key, Tab or a right click, the edit selects its
    // whole text; a left click puts the caret where it was clicked.
    bool AutoSelect() const noexcept { return autoSelect_; }

    QLineEdit* LineEdit() const;

    static const TPropertyTable& ClassProperties();
    const TPropertyTable& Properties() const override { return ClassProperties(); }
    void Loaded() override;

    // Height of an edit with the given font: line height plus 2 x 2 pixels
    // of sunken border at the top and at the bottom.
    static int AutoSizeHeight(const QFont& font);

protected:
    void ApplyFont() override;

private:
    void AdjustHeight();

    bool autoSize_ = true;
    bool autoSelect_ = true;
};

class TButton : public TControl {
public:
    VCL_DECLARE_CLASS(TButton)
    explicit TButton(TComponent* AOwner);

    std::string Caption() const;
    void SetCaption(const std::string& caption);
    // As a mouse click on the button.
    void Click();

    QPushButton* PushButton() const;

    TNotifyEvent OnClick;

    static const TPropertyTable& ClassProperties();
    const TPropertyTable& Properties() const override { return ClassProperties(); }
};

// Makes TEdit and TButton known to the layout reader.
void RegisterStdControls();
