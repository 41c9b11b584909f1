#include "BoxRecorder.h"
#include "DodajSerwer.h"
#include "Error.h"
#include "INI.h"
#include "Konfiguracja.h"
#include "Szyfrator.h"
#include "TestFiles.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace {

const QString kKey = QString::fromUtf16(u"\x01" "A\x02" "bc\x03" "De\x04" "fgh\x05" "ij\u00E9klmno");

class DialogTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    TIni ini{dir.path()};
    BoxRecorder boxes;
    QWidget main;
    bool scramblerFails = false;  // the scrambler's key file cannot be made
    TFormDodajSerwer editor{ini,
                            [this](const QString& s) {
                                if (scramblerFails)
                                    throw TError(QStringLiteral("Unable to write to /nie/ma/velkor.key"));
                                return Szyfruj(kKey, s);
                            },
                            [](const QString& s) { return Deszyfruj(kKey, s); }, &main};
    TFormKonfiguracja konfig{ini, editor, [] { return QStringLiteral("/snd/balloon.wav"); }, &main};

    void SetUp() override { editor.SetOptionsDialog(&konfig); }
    void TearDown() override
    {
        editor.hide();
        konfig.hide();
    }

    void addServer(int slot, const QString& name)
    {
        const QString s = QString::number(slot);
        ini.WriteKey(s, "Nazwa", name);
        ini.WriteKey(s, "IP", "127.0.0.1:" + QString::number(8000 + slot));
        ini.WriteKey(s, "Login", "admin");
        ini.WriteKey(s, "Haslo", Szyfruj(kKey, "pass" + s));
        ini.WriteKey(s, "Uwagi", "");
        ini.WriteKey(s, "SSL", "0");
    }

    // Opens the editor without a nested loop, as the options dialog's buttons would.
    void openEditor(const QString& id)
    {
        editor.IDSerwera = id;
        editor.show();
        QCoreApplication::processEvents();
    }

    void fill(const QString& name, const QString& ip, const QString& login, const QString& pass)
    {
        editor.nazwa()->setText(name);
        editor.adres()->setText(ip);
        editor.login()->setText(login);
        editor.haslo()->setText(pass);
    }

    // Makes w's window the active one, as a user's click would, so that focus changes send their events.
    // (The offscreen platform does not activate again a window that was hidden and shown.)
    static void activate(QWidget* w)
    {
        QApplication::setActiveWindow(w->window());
        ASSERT_TRUE(QTest::qWaitForWindowActive(w->window()));
        ASSERT_EQ(QApplication::activeWindow(), w->window());
    }

    // Moves the keyboard focus to w, as Tab or a click would.
    static void focus(QWidget* w)
    {
        w->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(w->hasFocus());
    }

    // A key as the user presses it: it goes to whatever has the keyboard focus.
    static void press(Qt::Key key)
    {
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        QTest::keyClick(QApplication::focusWidget(), key);
    }

    QPushButton* button(QWidget& dialog, const QString& text) const
    {
        for (QPushButton* b : dialog.findChildren<QPushButton*>())
            if (b->text() == text)
                return b;
        ADD_FAILURE() << "no button " << text.toStdString();
        return nullptr;
    }

    QStringList listed() const
    {
        QStringList rows;
        for (int i = 0; i < konfig.LV1()->topLevelItemCount(); ++i)
            rows << konfig.LV1()->topLevelItem(i)->text(0) + "#" + konfig.LV1()->topLevelItem(i)->text(1);
        return rows;
    }
};

}  // namespace

struct CheckCase {
    const char* name;
    const char* ip;
    const char* login;
    const char* pass;
    const char* text;
    int focus;  // 0 name, 1 address, 2 login, 3 password
};

TEST_F(DialogTest, EditorRefusesEachFailingCheckWithItsTextAndFocus)
{
    addServer(1, "alfa");
    const QByteArray before = ReadAll(ini.path());
    const CheckCase cases[] = {
        {"", "10.0.0.1", "u", "p", "Proszę wpisać nazwę serwera", 0},
        {"alfa", "10.0.0.1", "u", "p", "Wpisana nazwa serwera już jest zapisana w konfiguracji. Proszę wybrać inną.", 0},
        {" alfa ", "10.0.0.1", "u", "p", "Wpisana nazwa serwera już jest zapisana w konfiguracji. Proszę wybrać inną.", 0},
        {"   ", "10.0.0.1", "u", "p", "Wpisana nazwa serwera już jest zapisana w konfiguracji. Proszę wybrać inną.", 0},
        {"beta", "", "u", "p", "Proszę podać adres IP serwera", 1},
        {"beta", "10.0.0.1", "", "p", "Proszę podać login", 2},
        {"beta", "10.0.0.1", "u", "", "Proszę podać hasło", 3},
    };
    for (const CheckCase& c : cases) {
        openEditor("0");
        EXPECT_EQ(editor.windowTitle(), "Dodawanie nowego serwera");
        fill(c.name, c.ip, c.login, c.pass);
        boxes.boxes.clear();
        editor.zapiszButton()->click();
        ASSERT_EQ(boxes.boxes.size(), 1u) << c.text;
        EXPECT_EQ(boxes.boxes[0].kind, Dialogs::Kind::Warning);
        EXPECT_EQ(boxes.boxes[0].text, QString::fromUtf8(c.text));
        QWidget* fields[] = {editor.nazwa(), editor.adres(), editor.login(), editor.haslo()};
        EXPECT_EQ(editor.focusWidget(), fields[c.focus]) << c.text;
        EXPECT_TRUE(editor.isVisible()) << "the dialog stays open";
        EXPECT_FALSE(editor.Zapis);
        EXPECT_EQ(editor.nazwa()->text(), QString(c.name)) << "what the user typed stays";
        // "Anuluj" afterwards closes at once, without checks.
        boxes.boxes.clear();
        editor.anulujButton()->click();
        EXPECT_FALSE(editor.isVisible());
        EXPECT_TRUE(boxes.boxes.empty());
        EXPECT_EQ(editor.result(), QDialog::Rejected);
    }
    EXPECT_EQ(ReadAll(ini.path()), before) << "nothing is written";
}

TEST_F(DialogTest, EditorSavesNewServersIntoTheLowestFreeSlot)
{
    addServer(1, "alfa");
    addServer(3, "gamma");
    openEditor("0");
    fill("Alfa", "192.0.2.7", " ", "tajne hasło");  // case differs: a new name; blanks are typed text
    editor.ssl()->setChecked(true);
    editor.uwagi()->setText("uwagi");
    editor.zapiszButton()->click();
    EXPECT_FALSE(editor.isVisible());
    EXPECT_EQ(editor.result(), QDialog::Accepted);
    EXPECT_EQ(editor.IDSerwera, "2");
    EXPECT_EQ(ini.ReadSrvKey("2", "Nazwa"), "Alfa");
    EXPECT_EQ(ini.ReadSrvKey("2", "IP"), "192.0.2.7");
    EXPECT_EQ(ini.ReadSrvKey("2", "Login"), " ");
    EXPECT_EQ(ini.ReadSrvKey("2", "Uwagi"), "uwagi");
    EXPECT_EQ(ini.ReadSrvKey("2", "SSL"), "1");
    const QString stored = ini.ReadSrvKey("2", "Haslo");
    EXPECT_NE(stored, "tajne hasło") << "never in clear";
    EXPECT_EQ(Deszyfruj(kKey, stored), "tajne hasło");
    EXPECT_FALSE(ReadAll(ini.path()).contains("tajne"));
}

TEST_F(DialogTest, EditingWithoutChangesSavesTheSameKeys)
{
    addServer(2, "beta");
    ini.WriteKey("2", "SSL", "1");
    openEditor("2");
    EXPECT_EQ(editor.windowTitle(), "Edycja danych serwera");
    EXPECT_EQ(editor.nazwa()->text(), "beta");
    EXPECT_EQ(editor.haslo()->text(), "pass2");
    EXPECT_EQ(editor.haslo()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(editor.ssl()->isChecked());
    const QByteArray before = ReadAll(ini.path());
    // Keys removed behind the dialog's back come back: the save writes all six.
    ini.DeleteKey("2", "Uwagi");
    ini.DeleteKey("2", "SSL");
    editor.zapiszButton()->click();
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(editor.result(), QDialog::Accepted);
    EXPECT_EQ(ini.ReadKey("2", "SSL", "none"), "1");
    EXPECT_EQ(ini.ReadKey("2", "Uwagi", "none"), "");
    EXPECT_EQ(ini.ReadSrvKey("2", "Haslo"), Szyfruj(kKey, "pass2"));
    EXPECT_EQ(ini.ReadSrvKey("2", "Nazwa"), "beta");
    EXPECT_EQ(ReadAll(ini.path()).size(), before.size());

    // A blank added to its own name is "already used": the stripped name is the server's own.
    openEditor("2");
    editor.nazwa()->setText("beta ");
    editor.zapiszButton()->click();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_TRUE(boxes.boxes[0].text.startsWith("Wpisana nazwa serwera"));
    editor.anulujButton()->click();
}

TEST_F(DialogTest, EditorFillsTheLastSlotAndRefusesASixthServer)
{
    for (int s = 1; s <= 4; ++s)
        addServer(s, "srv" + QString::number(s));
    openEditor("0");
    fill("piaty", "10.0.0.5", "u", "p");
    editor.zapiszButton()->click();
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(editor.result(), QDialog::Accepted);
    EXPECT_EQ(editor.IDSerwera, "5");
    EXPECT_EQ(ini.ReadSrvKey("5", "Nazwa"), "piaty");

    const QByteArray before = ReadAll(ini.path());
    openEditor("0");
    fill("szosty", "10.0.0.6", "u", "p");
    editor.zapiszButton()->click();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].kind, Dialogs::Kind::Warning);
    EXPECT_TRUE(boxes.boxes[0].text.contains("zajęte")) << boxes.boxes[0].text.toStdString();
    EXPECT_TRUE(editor.isVisible());
    EXPECT_EQ(editor.focusWidget(), editor.nazwa());
    EXPECT_EQ(editor.IDSerwera, "0");
    EXPECT_EQ(ReadAll(ini.path()), before);
    EXPECT_EQ(ini.ReadKey("6", "Nazwa", "none"), "none");
    editor.anulujButton()->click();
    EXPECT_FALSE(editor.isVisible());
}

TEST_F(DialogTest, EnterSavesAndEscapeCancels)
{
    openEditor("0");
    fill("delta", "10.0.0.4", "u", "p");
    QTest::keyClick(editor.adres(), Qt::Key_Return);
    EXPECT_FALSE(editor.isVisible());
    EXPECT_EQ(ini.ReadSrvKey("1", "Nazwa"), "delta");

    openEditor("0");
    fill("epsilon", "10.0.0.5", "u", "p");
    QTest::keyClick(editor.haslo(), Qt::Key_Escape);
    EXPECT_FALSE(editor.isVisible());
    EXPECT_EQ(editor.result(), QDialog::Rejected);
    EXPECT_TRUE(ini.IsSrvNameFree("epsilon"));
}

TEST_F(DialogTest, EditorHidesTheOptionsDialogWhileOpen)
{
    konfig.show();
    QCoreApplication::processEvents();
    konfig.tabs()->setCurrentIndex(1);
    konfig.sciezka()->setText("/unsaved/");
    openEditor("0");
    EXPECT_FALSE(konfig.isVisible());
    editor.anulujButton()->click();
    EXPECT_TRUE(konfig.isVisible());
    EXPECT_EQ(konfig.sciezka()->text(), "/unsaved/") << "unsaved contents are kept";
}

TEST_F(DialogTest, OptionsWithoutConfigShowEveryDefault)
{
    konfig.FormShow();
    EXPECT_EQ(konfig.LV1()->topLevelItemCount(), 0);
    EXPECT_EQ(konfig.sciezka()->text(), "/velkor-monit-log/");
    EXPECT_EQ(konfig.testTime()->value(), 60);
    EXPECT_EQ(konfig.repeatTime()->value(), 10);
    EXPECT_EQ(konfig.connectTimeout()->value(), 500);
    EXPECT_EQ(konfig.historia()->value(), 8);
    EXPECT_TRUE(konfig.sound()->isChecked());
    EXPECT_EQ(konfig.sciezkaDzwiek()->text(), "/snd/balloon.wav");
    EXPECT_EQ(konfig.styl()->currentText(), "Velkor");
    EXPECT_TRUE(konfig.minimalizuj()->isChecked());
    EXPECT_FALSE(konfig.autostart()->isChecked());
    EXPECT_FALSE(QFile::exists(ini.path())) << "showing writes nothing";
    konfig.OkClick();
    // The ten keys in their order.
    const QString file = QString::fromUtf8(ReadAll(ini.path()));
    qsizetype at = 0;
    for (const char* key : {"Sciezka=", "TestTime=", "RepeatTime=", "ConnectTimeout=", "Minimalizuj=", "SciezkaDzwiek=",
                            "Sound=", "Styl=", "Autostart=", "Historia="}) {
        const qsizetype next = file.indexOf(QString("\n") + key);
        EXPECT_GE(next, 0) << key;
        if (next < at)
            ADD_FAILURE() << key << " out of order";
        at = std::max(at, next);
    }
}

TEST_F(DialogTest, OptionsOkWritesTheKeysClampedAndUnknownStylesUnchanged)
{
    ini.WriteKey("0", "TestTime", "30");
    ini.WriteKey("0", "Historia", "100");
    ini.WriteKey("0", "Styl", "Moj styl");
    ini.WriteKey("0", "Minimalizuj", "no");
    konfig.FormShow();
    EXPECT_EQ(konfig.testTime()->value(), 60);
    EXPECT_EQ(konfig.historia()->value(), 48);
    EXPECT_EQ(konfig.styl()->currentText(), "Moj styl");
    EXPECT_FALSE(konfig.minimalizuj()->isChecked());
    // Typing into the style box changes nothing.
    QTest::keyClicks(konfig.styl()->lineEdit(), "xyz");
    EXPECT_EQ(konfig.styl()->currentText(), "Moj styl");
    konfig.OkClick();
    EXPECT_EQ(konfig.result(), QDialog::Accepted);
    EXPECT_EQ(ini.ReadKey("0", "TestTime", ""), "60");
    EXPECT_EQ(ini.ReadKey("0", "Historia", ""), "48");
    EXPECT_EQ(ini.ReadKey("0", "Styl", ""), "Moj styl");
    EXPECT_EQ(ini.ReadKey("0", "Minimalizuj", ""), "0");
    EXPECT_EQ(ini.ReadKey("0", "Sound", ""), "1");
    EXPECT_EQ(ini.ReadKey("0", "SciezkaDzwiek", ""), "/snd/balloon.wav");
}

TEST_F(DialogTest, ABadNumberLeavesOnlyItsOwnBoxAsItWas)
{
    struct Case {
        QStringList bad;  // keys stored as text that does not convert
        const char* value;
    };
    const Case cases[] = {
        {{"TestTime"}, "sześćdziesiąt"},
        {{"RepeatTime"}, "dziesięć"},
        {{"ConnectTimeout"}, ""},
        {{"Historia"}, "8h"},
        {{"TestTime", "Historia"}, "x"},
    };
    struct Number {
        const char* key;
        QSpinBox* box;
        int stored;  // when the key is good
    };
    const Number numbers[] = {{"TestTime", konfig.testTime(), 120},
                              {"RepeatTime", konfig.repeatTime(), 7},
                              {"ConnectTimeout", konfig.connectTimeout(), 700},
                              {"Historia", konfig.historia(), 3}};
    EXPECT_EQ(konfig.testTime()->value(), 90) << "shown before the first load";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bad.join(",").toStdString());
        QFile::remove(ini.path());
        ini.WriteKey("0", "Sciezka", "/logi/");
        for (const Number& n : numbers)
            ini.WriteKey("0", n.key, c.bad.contains(n.key) ? QString::fromUtf8(c.value) : QString::number(n.stored));
        ini.WriteKey("0", "Sound", "0");
        ini.WriteKey("0", "Styl", "Sky");
        ini.WriteKey("0", "Autostart", "1");
        ini.WriteKey("0", "CAFile", "/etc/velkor/ca.pem");
        std::vector<int> shownBefore;
        for (const Number& n : numbers)
            shownBefore.push_back(n.box->value());
        boxes.boxes.clear();

        konfig.show();
        QCoreApplication::processEvents();
        ASSERT_EQ(boxes.boxes.size(), static_cast<size_t>(c.bad.size()));
        for (const Dialogs::Box& box : boxes.boxes) {
            EXPECT_EQ(box.title, "VelkorMonitor");
            EXPECT_EQ(box.text, "'" + QString::fromUtf8(c.value) + "' is not a valid integer value.");
        }
        EXPECT_TRUE(konfig.isVisible()) << "the dialog opens all the same";
        for (size_t i = 0; i < std::size(numbers); ++i) {
            const Number& n = numbers[i];
            EXPECT_EQ(n.box->value(), c.bad.contains(n.key) ? shownBefore[i] : n.stored) << n.key;
        }
        // Every other control shows what is stored.
        EXPECT_EQ(konfig.sciezka()->text(), "/logi/");
        EXPECT_FALSE(konfig.sound()->isChecked());
        EXPECT_EQ(konfig.styl()->currentText(), "Sky");
        EXPECT_TRUE(konfig.autostart()->isChecked());
        EXPECT_TRUE(konfig.AutorunOnStart);
        EXPECT_EQ(konfig.caFile()->text(), "/etc/velkor/ca.pem");

        konfig.okButton()->click();
        EXPECT_EQ(ini.ReadKey("0", "CAFile", "gone"), "/etc/velkor/ca.pem") << "OK keeps what it showed";
        EXPECT_EQ(ini.ReadKey("0", "Styl", ""), "Sky");
        for (const Number& n : numbers)
            EXPECT_EQ(ini.ReadKey("0", n.key, ""), QString::number(n.box->value())) << "OK replaces the bad value";
    }
}

TEST_F(DialogTest, CancelWritesNothing)
{
    ini.WriteKey("0", "TestTime", "120");
    const QByteArray before = ReadAll(ini.path());
    konfig.show();
    QCoreApplication::processEvents();
    konfig.testTime()->setValue(300);
    konfig.sciezka()->setText("/inna/");
    konfig.anulujButton()->click();
    EXPECT_EQ(konfig.result(), QDialog::Rejected);
    EXPECT_EQ(ReadAll(ini.path()), before);
}

TEST_F(DialogTest, ServerListIsSortedAndSkipsFreeSlots)
{
    addServer(1, "beta");
    ini.WriteKey("2", "Nazwa", " \t");
    addServer(3, "Alfa");
    addServer(4, "alfa");
    addServer(5, " zeta ");
    konfig.WczytajListeSerwerow();
    const QStringList rows = listed();
    ASSERT_EQ(rows.size(), 4);
    EXPECT_TRUE(rows.contains(" zeta #5")) << "captions as read, not stripped";
    EXPECT_LT(rows.indexOf("alfa#4"), rows.indexOf("beta#1"));
    EXPECT_LT(rows.indexOf("Alfa#3"), rows.indexOf("beta#1"));
    EXPECT_TRUE(konfig.LV1()->selectedItems().isEmpty());
    EXPECT_TRUE(konfig.LV1()->isColumnHidden(1));
}

TEST_F(DialogTest, DeleteAsksAndStaysDeletedAfterCancel)
{
    addServer(3, "jedyny");
    konfig.show();
    QCoreApplication::processEvents();
    // No row selected: nothing is asked.
    konfig.UsunClick();
    konfig.EdytujClick();
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_FALSE(editor.isVisible());

    konfig.LV1()->topLevelItem(0)->setSelected(true);
    boxes.answers = {QMessageBox::No};
    konfig.UsunClick();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, QString::fromUtf8("Czy usunąć wybrany serwer z listy?"));
    EXPECT_EQ(boxes.boxes[0].kind, Dialogs::Kind::Confirmation);
    EXPECT_EQ(ini.ReadSrvKey("3", "Nazwa"), "jedyny");

    boxes.answers = {QMessageBox::Yes};
    konfig.UsunClick();
    EXPECT_EQ(konfig.LV1()->topLevelItemCount(), 0);
    konfig.anulujButton()->click();
    EXPECT_EQ(ini.ReadKey("3", "Nazwa", "gone"), "gone");
}

TEST_F(DialogTest, AutostartFollowsTheBoxOnlyWhenItChanged)
{
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    const QString entry = home.filePath("autostart/VelkorMonitor.desktop");

    ini.WriteKey("0", "Autostart", "1");  // the box says on, but no entry exists
    konfig.FormShow();
    EXPECT_TRUE(konfig.AutorunOnStart);
    konfig.OkClick();
    EXPECT_FALSE(QFile::exists(entry)) << "unchanged box: the entry is left alone";

    konfig.FormShow();
    konfig.autostart()->setChecked(false);
    konfig.OkClick();
    konfig.FormShow();
    konfig.autostart()->setChecked(true);
    konfig.OkClick();
    EXPECT_TRUE(QFile::exists(entry));
    konfig.FormShow();
    konfig.autostart()->setChecked(false);
    konfig.OkClick();
    EXPECT_FALSE(QFile::exists(entry));

    // The other way round: an entry that the box does not show stays while the box is unchanged.
    ASSERT_TRUE(WriteAll(entry, "[Desktop Entry]\n"));
    konfig.FormShow();
    EXPECT_FALSE(konfig.AutorunOnStart);
    konfig.OkClick();
    EXPECT_TRUE(QFile::exists(entry));
    qunsetenv("XDG_CONFIG_HOME");
}

TEST_F(DialogTest, BrowseFillsTheSoundFieldAndPlayIgnoresAnEmptyField)
{
    konfig.FormShow();
    boxes.fileAnswers = {"/dzwieki/alarm.wav"};
    konfig.BrowseSoundClick();
    ASSERT_EQ(boxes.files.size(), 1u);
    EXPECT_EQ(boxes.files[0].defaultSuffix, "wav");
    EXPECT_EQ(konfig.sciezkaDzwiek()->text(), "/dzwieki/alarm.wav");
    konfig.sciezkaDzwiek()->clear();
    konfig.PlaySoundClick();
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(DialogTest, EscapeAndEnterDoNotCloseTheOptionsDialog)
{
    konfig.show();
    QCoreApplication::processEvents();
    konfig.tabs()->setCurrentIndex(1);
    konfig.sciezka()->setText("/zmienione/");
    QTest::keyClick(konfig.sciezka(), Qt::Key_Escape);
    QTest::keyClick(konfig.sciezka(), Qt::Key_Return);
    EXPECT_TRUE(konfig.isVisible());
    EXPECT_EQ(konfig.sciezka()->text(), "/zmienione/");
    EXPECT_FALSE(QFile::exists(ini.path())) << "nothing written";
}

TEST_F(DialogTest, EnterPressesTheFocusedButtonOfTheOptionsDialog)
{
    struct Case {
        const char* button;
        bool closes;
        QDialog::DialogCode result;  // when it closes
        const char* editorCaption;   // the editor opened with this caption; empty: it did not open
        QStringList listAfter;
        bool optionsWritten;
    };
    const Case cases[] = {
        {"OK", true, QDialog::Accepted, "", {"alfa#1"}, true},
        {"Anuluj", true, QDialog::Rejected, "", {"alfa#1"}, false},
        {"Dodaj", false, QDialog::Rejected, "Dodawanie nowego serwera", {"alfa#1", "beta#3", "nowy#2"}, false},
        {"Edytuj", false, QDialog::Rejected, "Edycja danych serwera", {"alfa#1"}, false},
        {"Usuń", false, QDialog::Rejected, "", {"beta#3"}, false},
        {"Odśwież", false, QDialog::Rejected, "", {"alfa#1", "beta#3"}, false},
    };
    for (const Case& c : cases) {
        const QString name = QString::fromUtf8(c.button);
        SCOPED_TRACE(c.button);
        QFile::remove(ini.path());
        addServer(1, "alfa");
        konfig.show();
        QCoreApplication::processEvents();
        activate(&konfig);
        konfig.LV1()->setCurrentItem(konfig.LV1()->topLevelItem(0));
        konfig.sciezka()->setText("/zmienione/");
        ini.WriteKey("3", "Nazwa", "beta");  // behind the dialog's back: only a refill shows it
        boxes.boxes.clear();
        boxes.answers = {QMessageBox::Yes};
        // The editor runs its own loop: look at it from inside and save a new server or cancel.
        QString caption;
        QTimer inEditor;
        inEditor.setSingleShot(true);
        QObject::connect(&inEditor, &QTimer::timeout, [&] {
            if (!editor.isVisible())
                return;
            caption = editor.windowTitle();
            if (editor.IDSerwera == "0") {
                fill("nowy", "10.0.0.2", "u", "p");
                editor.zapiszButton()->click();
            } else {
                editor.anulujButton()->click();
            }
        });
        inEditor.start(0);

        focus(button(konfig, name));
        press(Qt::Key_Return);
        QCoreApplication::processEvents();

        EXPECT_EQ(caption, QString::fromUtf8(c.editorCaption));
        EXPECT_EQ(konfig.isVisible(), !c.closes);
        if (c.closes) {
            EXPECT_EQ(konfig.result(), c.result);
        }
        EXPECT_EQ(listed(), c.listAfter);
        EXPECT_EQ(ini.ReadKey("0", "Sciezka", "none"), c.optionsWritten ? "/zmienione/" : "none");
        EXPECT_EQ(boxes.boxes.size(), name == "Usuń" ? 1u : 0u) << "only Usuń asks";
        konfig.hide();
    }
}

TEST_F(DialogTest, EnterPressesTheFocusedButtonOfTheEditorAndZapiszFromAField)
{
    enum Target { Nazwa, Ssl, Uwagi, Zapisz, Anuluj };
    struct Case {
        const char* what;
        std::vector<Target> focusPath;  // the focus goes through these; Enter on the last
        bool saved;
    };
    const Case cases[] = {
        {"Zapisz", {Zapisz}, true},
        {"Anuluj", {Anuluj}, false},
        {"Uwagi", {Uwagi}, true},
        {"SSL", {Ssl}, true},
        {"Anuluj, then back in the name field", {Anuluj, Nazwa}, true},
        {"Zapisz, then Anuluj", {Zapisz, Anuluj}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(ini.path());
        openEditor("0");
        activate(&editor);
        fill("nowy", "10.0.0.2", "u", "p");
        QWidget* widgets[] = {editor.nazwa(), editor.ssl(), editor.uwagi(), editor.zapiszButton(),
                              editor.anulujButton()};
        for (Target t : c.focusPath)
            focus(widgets[t]);
        press(Qt::Key_Return);
        EXPECT_FALSE(editor.isVisible());
        EXPECT_EQ(editor.result(), c.saved ? QDialog::Accepted : QDialog::Rejected);
        EXPECT_EQ(ini.ReadSrvKey("1", "Nazwa"), c.saved ? "nowy" : "");
        EXPECT_TRUE(boxes.boxes.empty());
        editor.hide();
    }
}

TEST_F(DialogTest, SpinBoxesClampWhatIsTypedWhenTheyLoseTheFocus)
{
    struct Case {
        QSpinBox* box;
        const char* key;
        int min, max, step;
        const char* above;  // typed beyond the maximum
        const char* below;  // typed below the minimum, or no number at all
    };
    const Case cases[] = {
        {konfig.testTime(), "TestTime", 60, 900, 5, "950", "5"},
        {konfig.repeatTime(), "RepeatTime", 5, 30, 1, "31", "2"},
        {konfig.connectTimeout(), "ConnectTimeout", 200, 1000, 100, "5000", "50"},
        {konfig.historia(), "Historia", 0, 48, 1, "480", ""},
    };
    konfig.show();
    QCoreApplication::processEvents();
    activate(&konfig);
    konfig.tabs()->setCurrentIndex(1);
    auto type = [](QSpinBox* box, const char* text) {
        focus(box);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        press(Qt::Key_Backspace);
        QTest::keyClicks(QApplication::focusWidget(), text);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        type(c.box, c.above);
        EXPECT_EQ(c.box->text(), c.above) << "no digit is refused";
        focus(konfig.sciezka());
        EXPECT_EQ(c.box->value(), c.max);
        EXPECT_EQ(c.box->text(), QString::number(c.max));
        focus(c.box);
        press(Qt::Key_Down);
        EXPECT_EQ(c.box->value(), c.max - c.step);

        type(c.box, c.below);
        focus(konfig.sciezka());
        EXPECT_EQ(c.box->value(), c.min);
        focus(c.box);
        press(Qt::Key_Up);
        EXPECT_EQ(c.box->value(), c.min + c.step);
        press(Qt::Key_Down);
        press(Qt::Key_Down);
        EXPECT_EQ(c.box->value(), c.min) << "the range ends at the minimum";
    }
    // What is typed counts when OK is pressed straight after, also with the focus still in the box.
    for (const Case& c : cases)
        type(c.box, c.above);
    konfig.okButton()->click();
    for (const Case& c : cases)
        EXPECT_EQ(ini.ReadKey("0", c.key, ""), QString::number(c.max)) << c.key;
}

TEST_F(DialogTest, StyleListHighlightsTheEntryItShows)
{
    konfig.show();
    QCoreApplication::processEvents();
    activate(&konfig);
    konfig.tabs()->setCurrentIndex(1);
    QComboBox* styl = konfig.styl();
    auto highlighted = [styl] {
        styl->showPopup();
        const QModelIndex current = styl->view()->currentIndex();
        styl->hidePopup();
        return current.isValid() ? styl->itemText(current.row()) : QString();
    };
    struct Case {
        const char* stored;  // nullptr: no key
        const char* highlighted;
    };
    const Case cases[] = {
        {"Sky", "Sky"},
        {"Moj styl", ""},
        {"Tablet Light", "Tablet Light"},
        {"velkor", ""},
        {nullptr, "Velkor"},
        {"Windows10", "Windows10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(missing)");
        if (c.stored)
            ini.WriteKey("0", "Styl", c.stored);
        else
            ini.DeleteKey("0", "Styl");
        const QString shown = c.stored ? QString(c.stored) : QString("Velkor");
        konfig.FormShow();
        EXPECT_EQ(styl->currentText(), shown);
        EXPECT_EQ(highlighted(), c.highlighted);
        // Passing through the list with the keyboard changes nothing.
        focus(styl);
        focus(konfig.sciezka());
        EXPECT_EQ(styl->currentText(), shown);
        konfig.OkClick();
        EXPECT_EQ(ini.ReadKey("0", "Styl", ""), shown) << "written back unchanged";
        konfig.show();
        QCoreApplication::processEvents();
        activate(&konfig);
    }

    // Down in the open list goes to the entry after the one shown.
    ini.WriteKey("0", "Styl", "Sky");
    konfig.FormShow();
    focus(styl);
    styl->showPopup();
    QTest::keyClick(styl->view(), Qt::Key_Down);
    QTest::keyClick(styl->view(), Qt::Key_Return);
    EXPECT_EQ(styl->currentText(), "Tablet Light");
    konfig.OkClick();
    EXPECT_EQ(ini.ReadKey("0", "Styl", ""), "Tablet Light");
}

TEST_F(DialogTest, EditorWritesNothingWhenTheScramblerFails)
{
    addServer(2, "beta");
    struct Case {
        const char* id;
        const char* name;
    };
    const Case cases[] = {{"0", "nowy"}, {"2", "beta zmieniona"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const QByteArray before = ReadAll(ini.path());
        openEditor(c.id);
        fill(c.name, "10.0.0.9", "admin", "nowe hasło");
        scramblerFails = true;
        boxes.boxes.clear();
        editor.zapiszButton()->click();
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].kind, Dialogs::Kind::Critical);
        EXPECT_EQ(boxes.boxes[0].text, "Unable to write to /nie/ma/velkor.key.");
        EXPECT_TRUE(editor.isVisible()) << "the dialog stays open";
        EXPECT_FALSE(editor.Zapis);
        EXPECT_EQ(editor.IDSerwera, c.id);
        EXPECT_EQ(ReadAll(ini.path()), before) << "not one key written";

        // Once the scrambler works, the same save writes the whole server.
        scramblerFails = false;
        editor.zapiszButton()->click();
        EXPECT_FALSE(editor.isVisible());
        EXPECT_EQ(editor.result(), QDialog::Accepted);
        const QString slot = editor.IDSerwera;
        EXPECT_EQ(ini.ReadSrvKey(slot, "Nazwa"), c.name);
        EXPECT_EQ(ini.ReadSrvKey(slot, "IP"), "10.0.0.9");
        EXPECT_EQ(Deszyfruj(kKey, ini.ReadSrvKey(slot, "Haslo")), "nowe hasło");
        EXPECT_EQ(ini.ReadSrvKey(slot, "SSL"), "0");
    }
}
