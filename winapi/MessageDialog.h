// A message box as Windows shows one: an 8-bit text whose CR LF breaks the
// line, one OK button, and Ctrl+C copying its caption, text and button to
// the clipboard.
#pragma once

#include <QMessageBox>

class TMessageDialog : public QMessageBox {
public:
    TMessageDialog(QMessageBox::Icon icon, const char* caption, const char* text,
                   QWidget* owner = nullptr);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
