// The program's form, created from its real stored layout on the offscreen
// platform: what it shows, where the keys lead and what they click, the
// read-only edit, and the close request.
#include "uTovrin.h"

#include "Forms.h"
#include "Windows.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QtTest>

#include <memory>
#include <string>

#include <sys/statfs.h>

// Makes the key list type known to Qt's meta-type system, through which QTest stores the "keys"
// column and QFETCH takes it back out.
Q_DECLARE_METATYPE(QList<QKeyCombination>)

class FormTest : public QObject {
    Q_OBJECT

private slots:
    // QTest calls this before each test function and again before each data row, so every row of
    // keys() starts with a new application, a new form and an empty click record.
    void init()
    {
        application_ = std::make_unique<TApplication>();
        application_->SetTitle("Pallumo - Tovrin");
        application_->CreateForm(fmTOVRIN);
        // Count the clicks. "Cancelar" then runs its own handler; the apply
        // command is driven end to end against a real server elsewhere.
        for (TButton* button : {fmTOVRIN->Button1, fmTOVRIN->Button2}) {
            // The stored handler is copied before OnClick is replaced, since the lambda becomes
            // the button's only handler. Button1's own handler is therefore not run here; a click
            // on it leaves only its name.
            TNotifyEvent handler = button->OnClick;
            const bool run = button == fmTOVRIN->Button2;
            button->OnClick = [this, handler, run](TObject* sender) {
                clicked_ += static_cast<TButton*>(sender)->Name() + " ";
                if (run)
                    handler(sender);
            };
        }
        clicked_.clear();
        fmTOVRIN->Show();
        // Keys are sent to QApplication::focusWidget(), which is null while no window is active,
        // so the tests must not start before this wait has succeeded.
        QVERIFY(QTest::qWaitForWindowActive(fmTOVRIN->Window()));
    }

    void cleanup()
    {
        // The application goes first; the checks after it then show that its destruction left no
        // window or popup on the screen for the next row.
        application_.reset();
        QVERIFY(fmTOVRIN == nullptr || Application == nullptr);
        for (QWidget* w : QApplication::topLevelWidgets())
            QVERIFY2(!w->isVisible(), qPrintable(w->windowTitle()));
    }

    void windowAndControls()
    {
        QWidget* window = fmTOVRIN->Window();
        QCOMPARE(window->windowTitle(), QStringLiteral("Pallumo"));
        QCOMPARE(window->windowIconText(), QStringLiteral("Pallumo - Tovrin"));
        QCOMPARE(window->size(), QSize(116, 114));
        // Equal minimum and maximum sizes mean that the user cannot resize the window.
        QCOMPARE(window->minimumSize(), window->maximumSize());
        QCOMPARE(fmTOVRIN->edSERIALNUM->Widget()->geometry(), QRect(8, 8, 97, 30));
        QCOMPARE(fmTOVRIN->Button1->Widget()->geometry(), QRect(8, 48, 97, 25));
        QCOMPARE(fmTOVRIN->Button2->Widget()->geometry(), QRect(8, 80, 97, 25));
        QCOMPARE(fmTOVRIN->Button1->Caption(), std::string("Aplicar"));
        QCOMPARE(fmTOVRIN->Button2->Caption(), std::string("Cancelar"));
        QVERIFY(fmTOVRIN->edSERIALNUM->ReadOnly());
    }

    void editShowsTheVolumeSerialText()
    {
        // The root file system's own serial, whatever the length of its label.
        struct statfs root {};
        QCOMPARE(::statfs("/", &root), 0);
        // The first word of the file system id is expected as eight upper-case hex digits, padded
        // on the left: 0x1a2b3c becomes "001A2B3C".
        const auto serial = static_cast<DWORD>(root.f_fsid.__val[0]);
        const std::string expected = QString::number(serial, 16).toUpper().rightJustified(8, '0').toStdString();
        QCOMPARE(fmTOVRIN->edSERIALNUM->Text(), expected);
        // Asking for drive "C" must lead to the root file system as well.
        QCOMPARE(fmTOVRIN->GetVolumeSerial("C"), expected);
    }

    // Each row gives the keys in order, the control that has the focus afterwards and the names
    // clicked, each followed by a space. The "at start" row sends no key and so fixes the starting
    // point of the others: Button1.
    void keys_data()
    {
        QTest::addColumn<QList<QKeyCombination>>("keys");
        QTest::addColumn<QString>("focus");
        QTest::addColumn<QString>("clicked");
        using K = QKeyCombination;
        const auto none = Qt::NoModifier;
        QTest::newRow("at start") << QList<K>{} << "Button1" << "";
        QTest::newRow("Enter") << QList<K>{K(none, Qt::Key_Return)} << "Button1" << "Button1 ";
        // The keypad's Enter arrives with KeypadModifier set, which must not count as a modifier
        // the way Shift, Ctrl and Alt do in the rows below.
        QTest::newRow("keypad Enter") << QList<K>{K(Qt::KeypadModifier, Qt::Key_Enter)} << "Button1"
                                      << "Button1 ";
        QTest::newRow("Space") << QList<K>{K(none, Qt::Key_Space)} << "Button1" << "Button1 ";
        QTest::newRow("Shift+Enter") << QList<K>{K(Qt::ShiftModifier, Qt::Key_Return)} << "Button1" << "";
        QTest::newRow("Ctrl+Enter") << QList<K>{K(Qt::ControlModifier, Qt::Key_Return)} << "Button1" << "";
        QTest::newRow("Alt+Enter") << QList<K>{K(Qt::AltModifier, Qt::Key_Return)} << "Button1" << "";
        QTest::newRow("Tab") << QList<K>{K(none, Qt::Key_Tab)} << "Button2" << "";
        // Two Tabs lead back to Button1, so tabbing goes round the two buttons and leaves out the
        // edit; only the arrow keys reach it.
        QTest::newRow("Tab Tab") << QList<K>{K(none, Qt::Key_Tab), K(none, Qt::Key_Tab)} << "Button1" << "";
        QTest::newRow("Shift+Tab") << QList<K>{K(Qt::ShiftModifier, Qt::Key_Backtab)} << "Button2" << "";
        QTest::newRow("Ctrl+Tab") << QList<K>{K(Qt::ControlModifier, Qt::Key_Tab)} << "Button1" << "";
        QTest::newRow("Tab Enter") << QList<K>{K(none, Qt::Key_Tab), K(none, Qt::Key_Return)} << "Button2"
                                   << "Button2 ";
        QTest::newRow("Down") << QList<K>{K(none, Qt::Key_Down)} << "Button2" << "";
        QTest::newRow("Right") << QList<K>{K(none, Qt::Key_Right)} << "Button2" << "";
        QTest::newRow("Up") << QList<K>{K(none, Qt::Key_Up)} << "edSERIALNUM" << "";
        QTest::newRow("Left") << QList<K>{K(none, Qt::Key_Left)} << "edSERIALNUM" << "";
        QTest::newRow("Down Down") << QList<K>{K(none, Qt::Key_Down), K(none, Qt::Key_Down)} << "edSERIALNUM"
                                   << "";
        // Only the final focus is fixed here: two Downs reach the edit, as in the row above, and
        // after the four further keys the focus must be there again.
        QTest::newRow("Down Down Down Up Right Left")
            << QList<K>{K(none, Qt::Key_Down), K(none, Qt::Key_Down), K(none, Qt::Key_Down),
                        K(none, Qt::Key_Up), K(none, Qt::Key_Right), K(none, Qt::Key_Left)}
            << "edSERIALNUM" << "";
        // Though Tab does not stop at the edit, the edit keeps its place in the order: from it Tab
        // goes on to Button1 and Shift+Tab goes back to Button2.
        QTest::newRow("Up Tab") << QList<K>{K(none, Qt::Key_Up), K(none, Qt::Key_Tab)} << "Button1" << "";
        QTest::newRow("Up Shift+Tab") << QList<K>{K(none, Qt::Key_Up), K(Qt::ShiftModifier, Qt::Key_Backtab)}
                                      << "Button2" << "";
        QTest::newRow("Up Enter") << QList<K>{K(none, Qt::Key_Up), K(none, Qt::Key_Return)} << "edSERIALNUM"
                                  << "";
        QTest::newRow("Alt+Down") << QList<K>{K(Qt::AltModifier, Qt::Key_Down)} << "Button1" << "";
        QTest::newRow("Alt+Up") << QList<K>{K(Qt::AltModifier, Qt::Key_Up)} << "Button1" << "";
        // Escape does not stand for "Cancelar", and the initial letters of the two captions are no
        // shortcuts: these rows expect no click.
        QTest::newRow("Esc") << QList<K>{K(none, Qt::Key_Escape)} << "Button1" << "";
        QTest::newRow("Alt+A") << QList<K>{K(Qt::AltModifier, Qt::Key_A)} << "Button1" << "";
        QTest::newRow("Alt+C") << QList<K>{K(Qt::AltModifier, Qt::Key_C)} << "Button1" << "";
    }

    void keys()
    {
        QFETCH(QList<QKeyCombination>, keys);
        QFETCH(QString, focus);
        QFETCH(QString, clicked);
        // The focus widget is looked up anew for every key, because the key before may have moved
        // the focus.
        for (const QKeyCombination& key : keys)
            QTest::keyClick(QApplication::focusWidget(), key.key(), key.keyboardModifiers());
        QApplication::processEvents();
        QCOMPARE(FocusedControl(), focus);
        QCOMPARE(QString::fromStdString(clicked_), clicked);
        QVERIFY(fmTOVRIN->Window()->isVisible());
        // Only a row that clicks Button2 may have ended the application, as that is the one
        // handler that runs.
        QVERIFY(!application_->Terminated() || clicked.contains("Button2"));
        // The focused button is drawn as the default; in the edit none is.
        QCOMPARE(fmTOVRIN->Button1->PushButton()->isDefault(), focus == "Button1");
        QCOMPARE(fmTOVRIN->Button2->PushButton()->isDefault(), focus == "Button2");
        // Reached by an arrow key, the edit has its whole text selected.
        if (focus == "edSERIALNUM" && !keys.isEmpty() && keys.size() <= 2)
            QCOMPARE(Edit()->selectedText(), Edit()->text());
    }

    void leftClickPutsTheCaretAndEnterClicksNothing()
    {
        // The point lies well inside the text, so a caret beyond position 0 shows that the click
        // placed it, where an arrow key would have selected everything.
        QTest::mouseClick(Edit(), Qt::LeftButton, Qt::NoModifier, QPoint(50, 15));
        QCOMPARE(FocusedControl(), QStringLiteral("edSERIALNUM"));
        QVERIFY(!Edit()->hasSelectedText());
        QVERIFY(Edit()->cursorPosition() > 0);
        QVERIFY(!fmTOVRIN->Button1->PushButton()->isDefault());
        QTest::keyClick(Edit(), Qt::Key_Return);
        QCOMPARE(QString::fromStdString(clicked_), QString());
    }

    void rightClickSelectsAllAndOpensTheMenu()
    {
        const QPoint at(50, 15);
        // The press and the menu request are sent separately because QTest's press does not bring
        // a context menu event with it. The selection must already be there after the press alone.
        QTest::mousePress(Edit(), Qt::RightButton, Qt::NoModifier, at);
        QCOMPARE(FocusedControl(), QStringLiteral("edSERIALNUM"));
        QCOMPARE(Edit()->selectedText(), Edit()->text());
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, Edit()->mapToGlobal(at));
        QApplication::sendEvent(Edit(), &event);
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY(menu != nullptr);
        // The standard menu of a read-only edit: copy, but no change.
        QStringList enabled;
        // The text is cut down to the plain name: "&Copy\tCtrl+C" loses the ampersand, then all
        // from the tab on, and leaves "Copy".
        for (QAction* action : menu->actions())
            if (action->isEnabled() && !action->isSeparator())
                enabled << action->text().remove(QLatin1Char('&')).section(QLatin1Char('\t'), 0, 0);
        // (Select All is off too: everything is selected already.)
        QCOMPARE(enabled, QStringList{QStringLiteral("Copy")});
        menu->close();
        QTest::mouseRelease(Edit(), Qt::RightButton, Qt::NoModifier, at);
        QCOMPARE(Edit()->selectedText(), Edit()->text());
    }

    void editCopiesButNeverChanges()
    {
        const QString text = Edit()->text();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);  // into the edit, all selected
        QTest::keyClick(Edit(), Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
        QTest::keyClick(Edit(), Qt::Key_Home);
        // From the start of the text, two Shift+Right select two characters, so a serial of
        // "001A2B3C" must put "00" on the clipboard.
        QTest::keyClick(Edit(), Qt::Key_Right, Qt::ShiftModifier);
        QTest::keyClick(Edit(), Qt::Key_Right, Qt::ShiftModifier);
        QTest::keyClick(Edit(), Qt::Key_Insert, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), text.left(2));

        // The clipboard gets a text other than the edit's own, so that a paste that went through
        // would be noticed.
        QGuiApplication::clipboard()->setText(QStringLiteral("pasted"));
        QTest::keyClicks(Edit(), QStringLiteral("12ab"));
        QTest::keyClick(Edit(), Qt::Key_V, Qt::ControlModifier);
        QTest::keyClick(Edit(), Qt::Key_X, Qt::ControlModifier);
        QTest::keyClick(Edit(), Qt::Key_Delete);
        QTest::keyClick(Edit(), Qt::Key_Backspace);
        QTest::keyClick(Edit(), Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(Edit()->text(), text);
        QCOMPARE(fmTOVRIN->edSERIALNUM->Text(), text.toStdString());
    }

    void closeRequestsEndTheLoopOnce()
    {
        // Queued before Run(), the timer fires once the loop is running. Both requests come from
        // the same callback, so the second arrives before the loop has returned from the first.
        QTimer::singleShot(0, [] {
            fmTOVRIN->Button2->Click();       // "Cancelar"
            fmTOVRIN->Window()->close();      // the close box
        });
        application_->Run();
        QVERIFY(application_->Terminated());
        QCOMPARE(QString::fromStdString(clicked_), QStringLiteral("Button2 "));
    }

private:
    QLineEdit* Edit() const { return fmTOVRIN->edSERIALNUM->LineEdit(); }

    // Gives the control's stored name rather than the widget, so that a failed comparison reads
    // well; "none" when the focus is on none of the three.
    static QString FocusedControl()
    {
        QWidget* focused = QApplication::focusWidget();
        // The casts give the list a single element type, which the differing control classes would
        // not.
        for (TControl* control : {static_cast<TControl*>(fmTOVRIN->edSERIALNUM),
                                  static_cast<TControl*>(fmTOVRIN->Button1),
                                  static_cast<TControl*>(fmTOVRIN->Button2)})
            if (control->Widget() == focused)
                return QString::fromStdString(control->Name());
        return QStringLiteral("none");
    }

    // Made by init() and destroyed by cleanup(); the QApplication from QTEST_MAIN lives on through
    // all tests.
    std::unique_ptr<TApplication> application_;
    // Names in click order with a space after each: two clicks on Button1 give "Button1 Button1 ",
    // so repeated clicks show up.
    std::string clicked_;
};

QTEST_MAIN(FormTest)
#include "test_form.moc"
