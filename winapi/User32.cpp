// MessageBoxA on Qt Widgets.
#include "Windows.h"

#include "MessageDialog.h"

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QString>

namespace {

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

    TMessageDialog box(BoxIcon(uType), lpCaption, lpText);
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
