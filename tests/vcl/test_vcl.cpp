// The user-interface layer on the offscreen platform: forms read from their
// layout into widgets, scaling, placement, the error texts, the close
// request, failures during creation and the teardown order.
#include "Forms.h"
#include "StdCtrls.h"
#include "System.h"
#include "Windows.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Builds small forms through a fresh TApplication for each test and checks the Qt widgets, message
// boxes and texts that result. CreateForm fills a sample form from its layout, connecting fields
// and handlers by name through BindField and FindMethod. Destructors and the creation handler
// append to this journal, which is how tests see the order of events; init empties it. A message
// box blocks its caller, so OnNextMessageBox has to be armed before the call that brings the box
// up.
std::vector<std::string> journal;

// A non-visual component that records its end.
class TProbe : public TComponent {
public:
    VCL_DECLARE_CLASS(TProbe)
    explicit TProbe(TComponent* AOwner) : TComponent(AOwner) {}
    ~TProbe() override { journal.push_back("destroy " + Name()); }
};

// Records the end of its controls too.
class TfmSAMPLE : public TForm {
public:
    VCL_DECLARE_CLASS(TfmSAMPLE)
    explicit TfmSAMPLE(TComponent* AOwner) : TForm(AOwner)
    {
        // The lambda uses the journal alone and not the form, so it holds good however late in the
        // form's destruction the window goes.
        QObject::connect(Window(), &QObject::destroyed, [] { journal.push_back("destroy window"); });
    }
    ~TfmSAMPLE() override
    {
        for (int i = 0; i < ComponentCount(); ++i)
            if (dynamic_cast<TControl*>(Components(i)) != nullptr)
                controls.push_back(Components(i)->Name());
    }

    TEdit* edText = nullptr;
    TButton* btFirst = nullptr;
    TButton* btLast = nullptr;
    TProbe* Probe1 = nullptr;
    int lastClicks = 0;
    std::string textAtCreate;
    std::function<void()> onCreate;
    std::vector<std::string> controls;

    void FormCreate(TObject*)
    {
        // Takes down what the edit held and whether it was still loading at this moment; a
        // creation event sent before the layout had been read would leave another text.
        textAtCreate = edText->Text() + (edText->Loading() ? " loading" : " loaded");
        journal.push_back("create");
        if (onCreate)
            onCreate();
    }
    void LastClick(TObject*) { ++lastClicks; }

    void BindField(const std::string& name, TComponent* component) override
    {
        // The list holds pointers to members, not to one object's fields, so a single static copy
        // serves each instance, those of TfmLARGE included.
        static const std::vector<TFieldInfo<TfmSAMPLE>> fields = {
            Field("edText", &TfmSAMPLE::edText),
            Field("btFirst", &TfmSAMPLE::btFirst),
            Field("btLast", &TfmSAMPLE::btLast),
            Field("Probe1", &TfmSAMPLE::Probe1),
        };
        BindPublishedField(*this, fields, name, component);
    }
    TNotifyEvent FindMethod(const std::string& name) override
    {
        static const std::vector<TMethodInfo<TfmSAMPLE>> methods = {
            {"FormCreate", &TfmSAMPLE::FormCreate},
            {"LastClick", &TfmSAMPLE::LastClick},
        };
        return FindPublishedMethod(*this, methods, name);
    }
};

// Inherits the fields and handlers of TfmSAMPLE; its own class name gives it its own layout, with
// a 22-pixel window font.
class TfmLARGE : public TfmSAMPLE {
public:
    VCL_DECLARE_CLASS(TfmLARGE)
    using TfmSAMPLE::TfmSAMPLE;
};

// Its layout has a bad value for edText.Width, so reading it fails. The destructor of a derived
// class runs only if its constructor has finished, so the journal entry also shows that the layout
// is read after construction.
class TfmBROKEN : public TForm {
public:
    VCL_DECLARE_CLASS(TfmBROKEN)
    using TForm::TForm;
    ~TfmBROKEN() override { journal.push_back("destroy form"); }
};

// No layout exists under this class's name, so CreateForm fails and the caller's pointer stays
// null.
class TfmMISSING : public TForm {
public:
    VCL_DECLARE_CLASS(TfmMISSING)
    using TForm::TForm;
};

class TfmFAILING : public TForm {
public:
    VCL_DECLARE_CLASS(TfmFAILING)
    using TForm::TForm;
    // Set before the throw, so a test can tell a handler that ran and failed from one never
    // called.
    bool created = false;
    TNotifyEvent FindMethod(const std::string& name) override
    {
        if (name == "FormCreate")
            return [this](TObject*) {
                created = true;
                throw Exception("Creation handler failed");
            };
        return {};
    }
};

// Runs check on the next message box that comes up (not one already up),
// then presses its OK. The watch ends with that box, or when the returned
// timer is deleted.
QPointer<QTimer> OnNextMessageBox(std::function<void(QMessageBox&)> check)
{
    // A box that is up already is in this snapshot and is passed over. That lets a check arm a
    // second watch for a box opened inside the one it is handling.
    QList<QWidget*> before = QApplication::topLevelWidgets();
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [timer, check, before] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box != nullptr && box->isVisible() && !before.contains(w)) {
                // Stopped before check runs: check may process events, and a timer still running
                // would find the same box and run check a second time.
                timer->stop();
                timer->deleteLater();
                check(*box);
                // Pressed only after check returns, so a box opened inside check must be gone
                // before this one can be.
                box->button(QMessageBox::Ok)->click();
                return;
            }
        }
    });
    timer->start(10);
    return timer;
}

}  // namespace

class VclTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        // Forms of the test before may be destroyed as late as its cleanup and write to the
        // journal then, so it has to be emptied here.
        journal.clear();
        application_ = std::make_unique<TApplication>();
        RegisterComponentClass<TProbe>();
        application_->SetTitle("Sample - Title");
    }

    void cleanup()
    {
        // A test may have destroyed it already; the reset then does nothing. Afterwards a hidden
        // window may remain but no visible one, and no message box at all, not even a hidden one.
        application_.reset();
        QVERIFY(Application == nullptr);
        // No window outlives its application object.
        for (QWidget* w : QApplication::topLevelWidgets())
            QVERIFY2(qobject_cast<QMessageBox*>(w) == nullptr && !w->isVisible(),
                     qPrintable(w->windowTitle()));
    }

    void layoutIsReadIntoWidgets()
    {
        TfmSAMPLE* form = nullptr;
        application_->CreateForm(form);
        QVERIFY(form != nullptr);
        QCOMPARE(application_->MainForm(), form);

        QWidget* window = form->Window();
        // The literal is split because a is a hexadecimal digit and would otherwise be read as
        // part of the escape.
        QCOMPARE(window->windowTitle(), QString::fromLatin1("Sample \xe7" "a"));
        QCOMPARE(window->windowIconText(), QStringLiteral("Sample - Title"));
        QCOMPARE(window->size(), QSize(116, 114));
        QCOMPARE(window->minimumSize(), QSize(116, 114));
        QCOMPARE(window->maximumSize(), QSize(116, 114));
        const Qt::WindowFlags flags = window->windowFlags();
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(!(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
        QVERIFY(!window->isVisible());
        QCOMPARE(window->font().family(), QStringLiteral("Liberation Sans"));
        QCOMPARE(window->font().pixelSize(), 11);

        QCOMPARE(form->edText->Widget()->parentWidget(), window);
        QCOMPARE(form->edText->Widget()->geometry(), QRect(8, 8, 97, 30));
        QCOMPARE(form->btFirst->Widget()->geometry(), QRect(8, 48, 97, 25));
        QCOMPARE(form->btLast->Widget()->geometry(), QRect(8, 80, 97, 25));
        QCOMPARE(form->edText->Text(), std::string("00000000"));
        QVERIFY(form->edText->ReadOnly());
        const QFont editFont = form->edText->Widget()->font();
        QCOMPARE(editFont.family(), QStringLiteral("Liberation Mono"));
        QCOMPARE(editFont.pixelSize(), 19);
        QVERIFY(editFont.bold());
        // Focus by click alone: the edit is no tab stop, and the tab list below has just the two
        // buttons.
        QCOMPARE(form->edText->Widget()->focusPolicy(), Qt::ClickFocus);
        QCOMPARE(form->btFirst->Caption(), std::string("First"));
        QCOMPARE(form->btFirst->Widget()->font().family(), QStringLiteral("Liberation Sans"));
        QVERIFY(form->Probe1 != nullptr);

        // Handlers bound by name; OnCreate once everything has been loaded.
        QCOMPARE(form->textAtCreate, std::string("00000000 loaded"));
        form->btLast->Click();
        QCOMPARE(form->lastClicks, 1);

        // The tab order follows TabOrder, not the order in the layout.
        std::vector<std::string> tabList;
        for (TControl* control : form->TabList())
            tabList.push_back(control->Name());
        QCOMPARE(tabList, (std::vector<std::string>{"btFirst", "btLast"}));
        QCOMPARE(form->btFirst->Widget()->nextInFocusChain(), form->btLast->Widget());
    }

    void editHeightFollowsItsFont()
    {
        // Liberation Mono bold at 19 pixels: line height 22 and the border.
        QFont font(QStringLiteral("Liberation Mono"));
        font.setPixelSize(19);
        font.setBold(true);
        QCOMPARE(TEdit::AutoSizeHeight(font), 30);
    }

    void scaleValue_data()
    {
        // The result is value * numerator / denominator, rounded to the nearest whole number, with
        // halves going away from zero. The row names tell the direction of the rounding: 30 * 17 /
        // 13 = 39.23 is "down" although the value grows.
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("numerator");
        QTest::addColumn<int>("denominator");
        QTest::addColumn<int>("expected");
        QTest::newRow("unchanged") << 97 << 13 << 13 << 97;
        QTest::newRow("double") << 116 << 26 << 13 << 232;
        QTest::newRow("down") << 30 << 17 << 13 << 39;    // 39.23
        QTest::newRow("up") << 25 << 17 << 13 << 33;      // 32.69
        QTest::newRow("half up") << 1 << 1 << 2 << 1;     // 0.5
        QTest::newRow("negative") << -19 << 17 << 13 << -25;  // -24.85
        // -0.5 becomes -1; adding a half and rounding down would give 0.
        QTest::newRow("negative half") << -1 << 1 << 2 << -1;
        QTest::newRow("zero") << 0 << 17 << 13 << 0;
    }

    void scaleValue()
    {
        QFETCH(int, value);
        QFETCH(int, numerator);
        QFETCH(int, denominator);
        QFETCH(int, expected);
        QCOMPARE(ScaleValue(value, numerator, denominator), expected);
    }

    void layoutScalesWithTheWindowFont()
    {
        TfmLARGE* form = nullptr;
        application_->CreateForm(form);
        const QFont windowFont = form->Window()->font();
        QCOMPARE(windowFont.pixelSize(), 22);
        // The height of a 0 in the window's font against 13 is the scale of the whole layout. It
        // is measured because it depends on the font: at 26, 97 would become 194 and 25 would
        // become 50.
        const int zero = QFontMetrics(windowFont).size(0, QStringLiteral("0")).height();
        // At 13 the scale would be 1, and the size checks below would pass without any scaling.
        QVERIFY(zero > 13);
        auto scaled = [zero](int v) { return ScaleValue(v, zero, 13); };
        QCOMPARE(form->Window()->size(), QSize(scaled(116), scaled(114)));
        QCOMPARE(form->btFirst->Widget()->geometry(),
                 QRect(scaled(8), scaled(48), scaled(97), scaled(25)));
        QCOMPARE(form->btLast->Widget()->geometry(),
                 QRect(scaled(8), scaled(80), scaled(97), scaled(25)));
        const QFont editFont = form->edText->Widget()->font();
        QCOMPARE(editFont.pixelSize(), scaled(19));
        // The edit's height follows its scaled font, not the stored height.
        QCOMPARE(form->edText->Widget()->geometry(),
                 QRect(scaled(8), scaled(8), scaled(97), TEdit::AutoSizeHeight(editFont)));
    }

    void centerPosition_data()
    {
        QTest::addColumn<QSize>("desktop");
        QTest::addColumn<QSize>("window");
        QTest::addColumn<QPoint>("expected");
        // Half of the room left over, rounded down: (1280 - 118) / 2 = 581 and (1024 - 135) / 2 =
        // 444.5, so 444.
        QTest::newRow("one screen") << QSize(1280, 1024) << QSize(118, 135) << QPoint(581, 444);
        QTest::newRow("rounded down") << QSize(1281, 1025) << QSize(118, 134) << QPoint(581, 445);
        // The desktop is one area of 3840 pixels, so the window lies across the edge between the
        // screens, from 1861 to 1979.
        QTest::newRow("two side by side") << QSize(2 * 1920, 1080) << QSize(118, 135)
                                          << QPoint(1861, 472);
        // (100 - 118) / 2 = -9 is raised to 0, so the left edge stays on the desktop.
        QTest::newRow("wider than the desktop") << QSize(100, 1024) << QSize(118, 135)
                                                << QPoint(0, 444);
        QTest::newRow("higher than the desktop") << QSize(1280, 100) << QSize(118, 135)
                                                 << QPoint(581, 0);
        QTest::newRow("same size") << QSize(118, 135) << QSize(118, 135) << QPoint(0, 0);
    }

    void centerPosition()
    {
        QFETCH(QSize, desktop);
        QFETCH(QSize, window);
        QFETCH(QPoint, expected);
        QCOMPARE(CenterPosition(desktop, window), expected);
    }

    void firstShowCentresAndFocusesTheFirstTabStop()
    {
        TfmSAMPLE* form = nullptr;
        application_->CreateForm(form);
        form->Show();
        QVERIFY(QTest::qWaitForWindowExposed(form->Window()));
        const QRect desktop = DesktopRect();
        QCOMPARE(form->Window()->frameGeometry().topLeft(),
                 CenterPosition(desktop.size(), form->Window()->frameGeometry().size()));
        // Focus comes with later events, so this waits for it. The edit above the button is passed
        // over, being no tab stop.
        QTRY_COMPARE(QApplication::focusWidget(), form->btFirst->Widget());
    }

    void errorDisplayText_data()
    {
        // Byte arrays, because a message may hold 8-bit characters that are not UTF-8.
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("expected");
        // The rows fit one rule: a full stop is added when the last byte is greater than the full
        // stop itself. The slash is one above it and gets one; the hyphen is one below and does
        // not.
        QTest::newRow("letter") << QByteArray("Failed") << QByteArray("Failed.");
        QTest::newRow("full stop") << QByteArray("Failed.") << QByteArray("Failed.");
        QTest::newRow("exclamation") << QByteArray("Failed!") << QByteArray("Failed!");
        QTest::newRow("hyphen") << QByteArray("a -") << QByteArray("a -");
        QTest::newRow("slash") << QByteArray("a/") << QByteArray("a/.");
        QTest::newRow("digit") << QByteArray("Code 5") << QByteArray("Code 5.");
        QTest::newRow("line break") << QByteArray("a\r\n") << QByteArray("a\r\n");
        // The last byte counts as 231 here; as a signed character it would be negative and get no
        // full stop.
        QTest::newRow("8-bit") << QByteArray("a\xe7") << QByteArray("a\xe7.");
        QTest::newRow("empty") << QByteArray("") << QByteArray("");
    }

    void errorDisplayText()
    {
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, expected);
        QCOMPARE(QByteArray::fromStdString(ErrorDisplayText(message.toStdString())), expected);
    }

    void startupErrorText_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray head = "Exception EIBClientError in module tovrin at 0001A2B0.\r\n";
        QTest::newRow("no full stop")
            << QByteArray("InterBase library gds32.dll not found in the path. Please install "
                          "InterBase to use this functionality")
            << head + "InterBase library gds32.dll not found in the path. Please install "
                      "InterBase to use this functionality.\r\n";
        QTest::newRow("full stop") << QByteArray("Failed.") << head + "Failed.\r\n";
        // Unlike in the error box, a message gets its full stop after ! and - too; in these rows
        // only an existing one or an empty message prevents it.
        QTest::newRow("exclamation") << QByteArray("Failed!") << head + "Failed!.\r\n";
        QTest::newRow("hyphen") << QByteArray("a -") << head + "a -.\r\n";
        QTest::newRow("empty") << QByteArray("") << head + "\r\n";
        // The whole text is cut to 1023 bytes. The head takes 56, so 967 of the 2000 letters
        // remain, and the closing full stop and line break are lost.
        QTest::newRow("cut") << QByteArray(2000, 'x')
                             << (head + QByteArray(2000, 'x')).left(1023);
    }

    void startupErrorText()
    {
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, expected);
        QCOMPARE(QByteArray::fromStdString(
                     StartupErrorText("EIBClientError", "tovrin", 0x1A2B0, message.toStdString())),
                 expected);
    }

    void closeRequestEndsTheLoopOnce()
    {
        TfmSAMPLE* form = nullptr;
        application_->CreateForm(form);
        QTimer::singleShot(0, [&] {
            // Both requests are made before the loop gets to either of them; the second must
            // neither end the program at once nor hide the window.
            form->Close();
            form->Window()->close();  // the close box: the same request
            QVERIFY(!application_->Terminated());  // posted, not yet taken
            QVERIFY(form->Window()->isVisible());
        });
        application_->Run();
        QVERIFY(application_->Terminated());
        QVERIFY(form->Window()->isVisible());  // hidden only at teardown
        QCOMPARE(Application->MainForm(), form);
    }

    void closeRequestDuringNestedBoxWaitsForIt()
    {
        TfmSAMPLE* form = nullptr;
        application_->CreateForm(form);
        bool boxReturned = false;
        bool stillUp = false;
        QTimer::singleShot(0, [&] {
            // Queued before the box opens, so it fires in the box's own event loop.
            QTimer::singleShot(0, [&] { form->Close(); });
            OnNextMessageBox([&](QMessageBox& box) {
                // The request was taken while the box is up; the box stays.
                QTRY_VERIFY(application_->Terminated());
                stillUp = box.isVisible();
            });
            MessageBoxA(nullptr, "Waiting", "Pallumo", MB_ICONINFORMATION);
            // Reached only when the box has been dismissed. Run must not return before that, or
            // the check after it fails.
            boxReturned = true;
        });
        application_->Run();
        QVERIFY(boxReturned);
        QVERIFY(stillUp);
    }

    void failureInCreationDestroysThePartlyBuiltForm()
    {
        TfmBROKEN* form = nullptr;
        QVERIFY_THROWS_EXCEPTION(EReadError, application_->CreateForm(form));
        QVERIFY(form == nullptr);
        QCOMPARE(application_->ComponentCount(), 0);
        QCOMPARE(application_->MainForm(), nullptr);
        // Compared before the second attempt below, which adds another entry.
        QCOMPARE(journal, std::vector<std::string>{"destroy form"});
        try {
            application_->CreateForm(form);
            QFAIL("no failure");
        } catch (const EReadError& e) {
            QCOMPARE(QByteArray::fromStdString(e.Message()),
                     QByteArray("Error reading edText.Width: Invalid property value"));
        }
    }

    void missingLayout()
    {
        TfmMISSING* form = nullptr;
        try {
            application_->CreateForm(form);
            QFAIL("no failure");
        } catch (const EResNotFound& e) {
            QCOMPARE(QByteArray::fromStdString(e.Message()),
                     QByteArray("Resource TFMMISSING not found"));
        }
        QVERIFY(form == nullptr);
    }

    void failureInOnCreateIsShownAndCreationGoesOn()
    {
        QString text, caption;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        // Armed first: CreateForm returns only after the box has been closed.
        OnNextMessageBox([&](QMessageBox& box) {
            text = box.text();
            caption = box.windowTitle();
            icon = box.icon();
        });
        TfmFAILING* form = nullptr;
        application_->CreateForm(form);
        QVERIFY(form != nullptr && form->created);
        QCOMPARE(text, QStringLiteral("Creation handler failed."));
        QCOMPARE(caption, QStringLiteral("Sample - Title"));
        QCOMPARE(icon, QMessageBox::Critical);
        QCOMPARE(application_->MainForm(), form);
    }

    void errorDisplayIsModalForTheMainWindow()
    {
        TfmSAMPLE* form = nullptr;
        application_->CreateForm(form);
        form->Show();
        bool windowBlocked = false;
        Qt::WindowModality modality = Qt::NonModal;
        OnNextMessageBox([&](QMessageBox& box) {
            modality = box.windowModality();
            windowBlocked = QApplication::activeModalWidget() == &box &&
                            box.parentWidget() == form->Window();
        });
        application_->Deliver([] { throw Exception("Lost"); });
        QCOMPARE(modality, Qt::WindowModal);
        QVERIFY(windowBlocked);
        // A silent abort shows nothing.
        bool shown = false;
        QPointer<QTimer> watch = OnNextMessageBox([&](QMessageBox&) { shown = true; });
        // No box is expected, so the watch would go on after the test with a reference to its
        // local variable shown. The guard ends it, also when a check returns early; the pointer is
        // null if a box did come up and the timer has been deleted.
        const auto endWatch = qScopeGuard([watch] {
            if (watch) {
                watch->stop();
                watch->deleteLater();
            }
        });
        application_->Deliver([] { throw EAbort("silent"); });
        // No wait is needed: with a box up, Deliver would have returned only after the watch had
        // set shown and pressed OK.
        QVERIFY(!shown);
    }

    void teardownOrder()
    {
        TfmSAMPLE* form = nullptr;
        application_->CreateForm(form);
        application_.reset();
        // The window goes before the non-visual component, so Probe1 is last.
        QCOMPARE(journal, (std::vector<std::string>{"create", "destroy window", "destroy Probe1"}));
    }

    void messageBoxWithoutOwnerLeavesWindowsUsable()
    {
        QWidget window;
        QPushButton* button = new QPushButton(QStringLiteral("Press"), &window);
        int presses = 0;
        connect(button, &QPushButton::clicked, [&] { ++presses; });
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        std::vector<std::string> order;
        OnNextMessageBox([&](QMessageBox& box) {
            QCOMPARE(box.text(), QStringLiteral("    First line \nsecond"));
            QCOMPARE(box.windowTitle(), QStringLiteral("Pallumo"));
            QCOMPARE(box.icon(), QMessageBox::Information);
            QCOMPARE(box.windowModality(), Qt::NonModal);
            QCOMPARE(box.buttons().size(), 1);
            // No window is blocked while this box is up, so the button in the other window stays
            // usable.
            QVERIFY(QApplication::activeModalWidget() == nullptr);
            button->click();
            // A second box, nested: the inner one returns first.
            OnNextMessageBox([&](QMessageBox& inner) {
                QCOMPARE(inner.icon(), QMessageBox::Critical);
                QCOMPARE(inner.windowModality(), Qt::ApplicationModal);
                order.push_back("inner dismissed");
            });
            // The text is put together before push_back runs, so the inner check has made its
            // entry first.
            order.push_back("inner returned " +
                            std::to_string(MessageBoxA(nullptr, "Inner", "Pallumo",
                                                       MB_OK | MB_ICONSTOP | MB_TASKMODAL)));
        });
        const int result = MessageBoxA(nullptr, "    First line \r\nsecond", "Pallumo",
                                       MB_OK | MB_ICONINFORMATION);
        order.push_back("outer returned " + std::to_string(result));
        QCOMPARE(presses, 1);
        QCOMPARE(order, (std::vector<std::string>{"inner dismissed", "inner returned 1",
                                                  "outer returned 1"}));
    }

private:
    // Owns the forms created through it, so tests keep plain pointers and delete none.
    std::unique_ptr<TApplication> application_;
};

QTEST_MAIN(VclTest)
#include "test_vcl.moc"
