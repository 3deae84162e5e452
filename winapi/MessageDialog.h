// A message box as Windows shows one: an 8-bit text whose CR LF breaks the
// line, one OK button, and Ctrl+C copying its caption, text and button to
// the clipboard.
#pragma once

#include <QMessageBox>

class TMessageDialog : public QMessageBox {
public:
    TMessageDialog(QMessageBox::Icon icon, const char* caption, const char* text,
                   QWidget* owner = nullptr);
    ~TMessageDialog() override;
    TMessageDialog(const TMessageDialog&) = delete;
    TMessageDialog& operator=(const TMessageDialog&) = delete;

    // For the end of the session: hides every box that is up and takes it
    // from its owner window, whose destruction would otherwise free it. The
    // boxes live on in the frames that show them, whose loops never resume.
    static void EndAll() noexcept;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
