// The program's start with a form whose stored layout cannot be read: the
// start-up error box and exit status 1. With TOVRIN_TEST_REPORT_BOX set, the
// box that comes up is described on stdout and dismissed.
#include "Forms.h"
#include "StdCtrls.h"
#include "System.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

class TfmBROKEN : public TForm {
public:
    VCL_DECLARE_CLASS(TfmBROKEN)
    using TForm::TForm;
};

TfmBROKEN* fmBROKEN = nullptr;

namespace {

void ReportMessageBoxes()
{
    if (std::getenv("TOVRIN_TEST_REPORT_BOX") == nullptr)
        return;
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box == nullptr || !box->isVisible())
                continue;
            std::printf("caption=%s\nicon=%d\nmodality=%d\nbuttons=%d\nforms visible=%d\ntext=%s",
                        box->windowTitle().toLatin1().constData(), static_cast<int>(box->icon()),
                        static_cast<int>(box->windowModality()),
                        static_cast<int>(box->buttons().size()),
                        fmBROKEN != nullptr && fmBROKEN->Window()->isVisible() ? 1 : 0,
                        box->text().toLatin1().constData());
            std::fflush(stdout);
            box->button(QMessageBox::Ok)->click();
        }
    });
    timer->start(20);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(ReportMessageBoxes)

int main(int argc, char* argv[])
{
    return RunProgram(argc, argv, [] {
        Application->Initialize();
        Application->SetTitle("Pallumo - Tovrin");
        Application->CreateForm(fmBROKEN);
        Application->Run();
    });
}
