/*
 * Each box enters itself in a shared list when built and leaves it when destroyed, which is how
 * EndAll finds the boxes without their creators' help. The list has no lock, so boxes must be
 * made, ended and destroyed on one thread.
 */
#include "MessageDialog.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPushButton>

#include <algorithm>
#include <vector>

namespace {

// The boxes that exist, on the main thread.
std::vector<TMessageDialog*>& Boxes()
{
    static std::vector<TMessageDialog*> boxes;
    return boxes;
}

// The program's texts are 8-bit (Latin-1); CR LF and a lone CR break the
// line as on Windows.
QString BoxText(const char* text)
{
    QString result = QString::fromLatin1(text != nullptr ? text : "");
    // Pairs go first: the other way round, "a\r\nb" would become "a\n\nb" and show an empty line.
    result.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    result.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return result;
}

}  // namespace

TMessageDialog::TMessageDialog(QMessageBox::Icon icon, const char* caption, const char* text,
                               QWidget* owner)
    : QMessageBox(icon, QString::fromLatin1(caption != nullptr ? caption : ""), BoxText(text),
                  QMessageBox::Ok, owner)
{
    // Without this Qt may take a text with tags for rich text and not show it as written.
    setTextFormat(Qt::PlainText);
    setEscapeButton(QMessageBox::Ok);
    Boxes().push_back(this);
}

TMessageDialog::~TMessageDialog()
{
    std::vector<TMessageDialog*>& boxes = Boxes();
    boxes.erase(std::remove(boxes.begin(), boxes.end(), this), boxes.end());
}

void TMessageDialog::EndAll() noexcept
{
    // Hiding and detaching destroy no box, so the list stays unchanged during the loop.
    for (TMessageDialog* box : Boxes()) {
        box->hide();
        // setParent without flags would reset the window flags, so the present ones are passed on.
        if (box->parentWidget() != nullptr)
            box->setParent(nullptr, box->windowFlags());
    }
}

void TMessageDialog::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Copy)) {
        const QString rule = QStringLiteral("---------------------------\n");
        QString copied = rule + windowTitle() + '\n' + rule + text() + '\n' + rule;
        // The '&' that marks a shortcut letter is dropped: "&OK" is copied as "OK".
        if (QAbstractButton* ok = button(QMessageBox::Ok))
            copied += ok->text().remove('&') + '\n' + rule;
        QGuiApplication::clipboard()->setText(copied);
        event->accept();
        return;
    }
    QMessageBox::keyPressEvent(event);
}
