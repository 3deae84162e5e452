// The least a Qt 6 program can do to show the program's window: a plain
// window captioned "Pallumo" with the same three widgets at the same places
// and in the same fonts, and nothing else (no layout reader, no database,
// no volume query). "Cancelar" closes it. The baseline for start-up time and
// memory.
//
//   bench_bareqt [DATABASE PASSWORD_FILE]
//
// With a database, it first loads libfbclient.so.2 and attaches as the
// program does (user name and password), and detaches once the window has
// closed: the floor of the program's memory.
#include "fbattach.h"

#include <QApplication>
#include <QFont>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <cstdio>
#include <exception>
#include <optional>

namespace {

class TBareWindow : public QWidget {
public:
    TBareWindow()
        : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                               Qt::WindowCloseButtonHint)
    {
        setWindowTitle(QStringLiteral("Pallumo"));
        setWindowIconText(QStringLiteral("Pallumo - Tovrin"));
        QFont font(QStringLiteral("Liberation Sans"));
        font.setPixelSize(11);
        setFont(font);
        setFixedSize(116, 114);

        auto* edit = new QLineEdit(QStringLiteral("00000000"), this);  // owned by the window
        QFont mono(QStringLiteral("Liberation Mono"));
        mono.setPixelSize(19);
        mono.setBold(true);
        edit->setFont(mono);
        edit->setReadOnly(true);
        edit->setFocusPolicy(Qt::ClickFocus);
        edit->setGeometry(8, 8, 97, 30);

        auto* apply = new QPushButton(QStringLiteral("Aplicar"), this);
        apply->setGeometry(8, 48, 97, 25);
        apply->setAutoDefault(true);
        auto* cancel = new QPushButton(QStringLiteral("Cancelar"), this);
        cancel->setGeometry(8, 80, 97, 25);
        cancel->setAutoDefault(true);
        connect(cancel, &QPushButton::clicked, this, &QWidget::close);
        apply->setFocus();
    }
};

}  // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);  // takes its own options out of argv
    if (argc != 1 && argc != 3) {
        std::fprintf(stderr, "usage: bench_bareqt [DATABASE PASSWORD_FILE]\n");
        return 2;
    }
    // Declared in this order so that the detach comes before the unload.
    std::optional<bench::TClientLibrary> library;
    std::optional<bench::TAttachment> attachment;
    if (argc == 3) {
        try {
            library.emplace();
            attachment.emplace(*library, argv[1], bench::ReadPassword(argv[2]));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_bareqt: %s\n", e.what());
            return 1;
        }
    }
    TBareWindow window;
    window.show();
    return QApplication::exec();
}
