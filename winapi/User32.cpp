// MessageBoxA on Qt Widgets.
#include "Windows.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>
#include <QString>

namespace {

// The program's texts are 8-bit (Latin-1); CR LF and a lone CR break the
// line as on Windows.
QString BoxText(LPCSTR text)
{
    QString result = QString::fromLatin1(text != nullptr ? text : "");
    result.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    result.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return result;
}

QMessageBox::Icon BoxIcon(UINT style)
{
    switch (style & MB_ICONMASK) {
    case MB_ICONHAND:
        return QMessageBox::Critical;
    case MB_ICONQUESTION:
        return QMessageBox::Question;
    case MB_ICONEXCLAMATION:
        return QMessageBox::Warning;
    case MB_ICONASTERISK:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

}  // namespace

int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
    (void)hWnd;  // the program passes no owner window
    if (QApplication::instance() == nullptr)
        return 0;

    QMessageBox box(BoxIcon(uType), QString::fromLatin1(lpCaption != nullptr ? lpCaption : ""),
                    BoxText(lpText), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.setEscapeButton(QMessageBox::Ok);
    // The constructor makes the box application modal. Without an owner the
    // box blocks nothing unless the style asks for it.
    box.setWindowModality((uType & MB_MODEMASK) != 0 ? Qt::ApplicationModal : Qt::NonModal);

    // A nested loop of its own: the other windows' events go on being
    // delivered while the box is up; nested boxes unwind last in, first out.
    QEventLoop loop;
    QObject::connect(&box, &QMessageBox::finished, &loop, &QEventLoop::quit);
    box.show();
    box.raise();
    box.activateWindow();
    if (box.isVisible())
        loop.exec(QEventLoop::DialogExec);
    return IDOK;
}
