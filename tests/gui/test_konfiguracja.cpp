/*
 * Drives the server editor and the options dialog as a user would and checks what they show, ask
 * and write. The fixture DialogTest builds both dialogs over one configuration file in a temporary
 * folder, with message boxes recorded and answered by a recorder instead of a person. A typical
 * test seeds the file, opens a dialog, changes controls, presses a button and then compares the
 * file, the recorded boxes and the focus. Order matters: the editor's IDSerwera is set before it
 * is shown, a window is activated before keys rely on its focus, and a timer is started before a
 * press that enters the editor's own event loop.
 */
#include "BoxRecorder.h"
#include "DodajSerwer.h"
#include "Error.h"
#include "INI.h"
#include "Konfiguracja.h"
#include "Reguly.h"
#include "Serwery.h"
#include "Szyfrator.h"
#include "TestFiles.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

// Readable QString values in failure messages.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// The literal is cut into pieces because a hex escape swallows every hex digit that follows it:
// "\x01A" in one piece would be a single character, not two. The fixture scrambles and unscrambles
// with this one key, and the tests call Szyfruj with it again to compare stored passwords, which
// relies on equal input giving equal output.
const QString kKey = QString::fromUtf16(u"\x01" "A\x02" "bc\x03" "De\x04" "fgh\x05" "ij\u00E9klmno");

// The order of the members is part of the design. The folder exists before ini takes its path, ini
// before the dialogs that refer to it, and main before both dialogs, which have it as parent.
// Destruction runs backwards, so the dialogs detach themselves from main before main deletes its
// children; declared the other way round, main would try to delete objects that are members here,
// not heap objects.
class DialogTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    TIni ini{dir.path()};
    BoxRecorder boxes;
    QWidget main;
    // Both flags are read at the moment a lambda is called, since the lambdas capture this. A test
    // can therefore let one save fail, clear the flag and press the same button again on the same
    // dialog.
    bool scramblerFails = false;    // the scrambler's key file cannot be made
    bool unscramblerFails = false;  // the key file is missing
    // The error texts end without a full stop, while the tests expect one in the box: "Brak pliku
    // klucza /app/velkor.key" is shown as "Brak pliku klucza /app/velkor.key." So the stop is
    // added on the way from the exception to the box.
    TFormDodajSerwer editor{ini,
                            [this](const QString& s) {
                                if (scramblerFails)
                                    throw TError(QStringLiteral("Unable to write to /nie/ma/velkor.key"));
                                return Szyfruj(kKey, s);
                            },
                            [this](const QString& s) {
                                if (unscramblerFails)
                                    throw TError(QStringLiteral("Brak pliku klucza /app/velkor.key"));
                                return Deszyfruj(kKey, s);
                            },
                            &main};
    // Gets no scrambler functions of its own, only the editor. The proxy tests show that the two
    // failure flags act on this dialog's proxy password as well. The lambda supplies the sound
    // path that shows when the configuration names none.
    TFormKonfiguracja konfig{ini, editor, [] { return QStringLiteral("/snd/balloon.wav"); }, &main};

    // The two dialogs refer to each other: konfig takes the editor in its constructor, so the link
    // back can be made only once both exist. The editor needs it to hide the options dialog while
    // it is open.
    void SetUp() override { editor.SetOptionsDialog(&konfig); }
    void TearDown() override
    {
        // The editor goes first, because closing it can bring the options dialog back to the
        // screen; hiding that one last leaves both hidden.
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
        // Must be set before show(), because the fields are loaded for this id as the dialog
        // appears. "0" asks for a new server, and a slot number such as "2" for the server stored
        // there.
        editor.IDSerwera = id;
        editor.show();
        QCoreApplication::processEvents();
    }

    // Sets just the four fields that a save insists on. Notes, SSL, the active box and the rules
    // keep what the opening of the editor loaded, so tests that care about those set them
    // separately.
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
        // A failed ASSERT returns from this helper alone, and the calling test carries on. That
        // also explains the void return type of these helpers, which the ASSERT macros require.
        ASSERT_TRUE(QTest::qWaitForWindowActive(w->window()));
        ASSERT_EQ(QApplication::activeWindow(), w->window());
    }

    // Moves the keyboard focus to w, as Tab or a click would.
    static void focus(QWidget* w)
    {
        // A widget gains the focus at once only if its window is the active one, otherwise
        // hasFocus() stays false. Tests therefore call activate() on the dialog before they use
        // this helper.
        w->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(w->hasFocus());
    }

    // A key as the user presses it: it goes to whatever has the keyboard focus.
    static void press(Qt::Key key)
    {
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        QTest::keyClick(QApplication::focusWidget(), key);
    }

    // Compares the whole caption exactly. Since it returns a value it cannot use ASSERT, so a
    // caption that is not found is recorded as a failure and null goes back to the caller.
    QPushButton* button(QWidget& dialog, const QString& text) const
    {
        for (QPushButton* b : dialog.findChildren<QPushButton*>())
            if (b->text() == text)
                return b;
        ADD_FAILURE() << "no button " << text.toStdString();
        return nullptr;
    }

    // The keys of a section in the order of the file.
    QStringList sectionKeys(const QString& section) const
    {
        // Reads the raw text of the file and not through ini, because the order of keys and the
        // absence of a key are what the callers check. A header line switches collecting on or
        // off, so just the lines between "[2]" and the next header count for section "2". The key
        // is what stands before the first '=', even if the value holds another one.
        QStringList keys;
        bool inside = false;
        for (const QString& line : QString::fromUtf8(ReadAll(ini.path())).split(u'\n')) {
            if (line.startsWith(u'['))
                inside = line == "[" + section + "]";
            else if (inside && line.contains(u'='))
                keys << line.section(u'=', 0, 0);
        }
        return keys;
    }

    // A keyring that remembers what it was asked.
    struct Keyring {
        std::map<QString, QString> held;
        // When false, a save is still recorded in saves, but held stays as it was, like a keyring
        // that refuses.
        bool saveAnswer = true;
        std::vector<QString> reads, deletes;
        std::vector<QStringList> saves;  // name, password, old name
    } keyring;

    // The three hooks capture this and work on the fixture's one keyring object, so a store handed
    // to the editor earlier sees later changes, also when a test replaces the contents with
    // keyring = {}.
    TPasswordStore keyringStore()
    {
        TPasswordStore store;
        store.readKeyring = [this](const QString& name) -> std::optional<QString> {
            // Recorded before the lookup, so that a question for an unknown name shows up too. A
            // name that is not held gives nullopt, which is different from a held but empty
            // password.
            keyring.reads.push_back(name);
            const auto it = keyring.held.find(name);
            if (it == keyring.held.end())
                return std::nullopt;
            return it->second;
        };
        store.saveKeyring = [this](const QString& name, const QString& password, const QString& oldName) {
            keyring.saves.push_back({name, password, oldName});
            if (!keyring.saveAnswer)
                return false;
            // The old entry goes before the new one is stored, because both names can be the same:
            // a save of ("alfa", "nowe", "alfa") would otherwise erase the password it had just
            // put in. An empty old name means a new server with nothing to move.
            if (!oldName.isEmpty())
                keyring.held.erase(oldName);
            keyring.held[name] = password;
            return true;
        };
        store.deleteKeyring = [this](const QString& name) {
            keyring.deletes.push_back(name);
            keyring.held.erase(name);
        };
        return store;
    }

    // Gives one string per row, the caption and the slot number from column 1 joined by '#', for
    // example "beta#3". Comparing these lists checks the sorting, the captions and which slot a
    // row stands for in one step.
    QStringList listed() const
    {
        QStringList rows;
        for (int i = 0; i < konfig.LV1()->topLevelItemCount(); ++i)
            rows << konfig.LV1()->topLevelItem(i)->text(0) + "#" + konfig.LV1()->topLevelItem(i)->text(1);
        return rows;
    }
};

}  // namespace

// One input that the editor must turn down. Each row breaks a single rule and leaves the other
// fields good, so the expected text and focus belong to that rule alone. The texts are UTF-8 and
// go through fromUtf8() before they are compared.
struct CheckCase {
    const char* name;
    const char* ip;
    const char* login;
    const char* pass;
    const char* text;
    int focus;  // 0 name, 1 address, 2 login, 3 password
};

// Names are compared without the blanks around them: " alfa " collides with the stored "alfa". A
// name made of blanks alone is not handled as an empty field but gets the "already saved" text, as
// the fourth row expects.
TEST_F(DialogTest, EditorRefusesEachFailingCheckWithItsTextAndFocus)
{
    addServer(1, "alfa");
    // The whole file is kept and compared as bytes at the end, so that a rewritten, reordered or
    // added key would show as well as a changed value.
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
        // The order must match the numbers in CheckCase::focus, which index this array.
        QWidget* fields[] = {editor.nazwa(), editor.adres(), editor.login(), editor.haslo()};
        // QWidget::focusWidget() tells which child of the window holds or would get the focus. It
        // works in an inactive window too, so no activate() is needed here.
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
    // Slots 1 and 3 are taken, which leaves a gap at 2. The new server has to land there and not
    // behind the last one at 4.
    addServer(1, "alfa");
    addServer(3, "gamma");
    openEditor("0");
    fill("Alfa", "192.0.2.7", " ", "tajne hasło");  // case differs: a new name; blanks are typed text
    editor.ssl()->setChecked(true);
    editor.uwagi()->setText("uwagi");
    editor.zapiszButton()->click();
    EXPECT_FALSE(editor.isVisible());
    EXPECT_EQ(editor.result(), QDialog::Accepted);
    // After a save IDSerwera holds the slot that was used, so it changes from "0" to "2" here.
    // Whoever opened the editor can learn from it where the new server went.
    EXPECT_EQ(editor.IDSerwera, "2");
    EXPECT_EQ(ini.ReadSrvKey("2", "Nazwa"), "Alfa");
    EXPECT_EQ(ini.ReadSrvKey("2", "IP"), "192.0.2.7");
    EXPECT_EQ(ini.ReadSrvKey("2", "Login"), " ");
    EXPECT_EQ(ini.ReadSrvKey("2", "Uwagi"), "uwagi");
    EXPECT_EQ(ini.ReadSrvKey("2", "SSL"), "1");
    const QString stored = ini.ReadSrvKey("2", "Haslo");
    EXPECT_NE(stored, "tajne hasło") << "never in clear";
    EXPECT_EQ(Deszyfruj(kKey, stored), "tajne hasło");
    // Looks for the plain ASCII start of the password, so the check does not depend on how the
    // file would encode the Polish letters after it.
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
    // Uwagi and SSL vanish from the file while the editor still holds the values it loaded. The
    // save must write from its fields and not skip keys whose controls were not touched.
    ini.DeleteKey("2", "SSL");
    editor.zapiszButton()->click();
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(editor.result(), QDialog::Accepted);
    EXPECT_EQ(ini.ReadKey("2", "SSL", "none"), "1");
    // The default "none" tells an existing empty key from a missing one. With "" as the default
    // both would look alike and the check would prove nothing.
    EXPECT_EQ(ini.ReadKey("2", "Uwagi", "none"), "");
    EXPECT_EQ(ini.ReadSrvKey("2", "Haslo"), Szyfruj(kKey, "pass2"));
    EXPECT_EQ(ini.ReadSrvKey("2", "Nazwa"), "beta");
    // Compares just the length: it comes out equal if the same keys and values are back, wherever
    // in the section the two restored keys were put.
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
    // There are five slots in total. Four are filled here, the first save takes slot 5, and the
    // second attempt finds no room.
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
    // A refused save leaves the id at "0", so the dialog still stands for a new server and no slot
    // is claimed. The check of section "6" makes sure that the count of slots has not simply
    // grown.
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
    // The key goes straight to the address field and not to a button, so what closes the dialog is
    // the Enter handling of the editor as a whole. The configuration starts empty, hence slot 1
    // for "delta".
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
    // Showing the editor is what hides the options dialog, and closing it brings that dialog back.
    // No nested loop is needed for either step.
    openEditor("0");
    EXPECT_FALSE(konfig.isVisible());
    editor.anulujButton()->click();
    EXPECT_TRUE(konfig.isVisible());
    // The return after the editor must not count as a fresh opening. If the dialog loaded its
    // settings again here, the typed folder would be replaced by the stored or default one.
    EXPECT_EQ(konfig.sciezka()->text(), "/unsaved/") << "unsaved contents are kept";
}

TEST_F(DialogTest, OptionsWithoutConfigShowEveryDefault)
{
    // Calls the loading step directly, without showing the window. Many tests below do the same
    // when they need no focus or visible state, and pair it with OkClick() in place of the button.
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
    // Holds the furthest position reached so far. Each key is searched with the line break in
    // front, so a match is the start of a line. If "Sound=" stood before "SciezkaDzwiek=", its
    // position would be below this value and be reported; a missing key gives -1 and is reported
    // as well.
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

// Values out of range are pulled to the nearest limit on loading and written back that way: a
// TestTime of 30 becomes 60 and a Historia of 100 becomes 48. A style that is not in the list is
// kept as text, and "no" in Minimalizuj leaves the box clear, so OK writes "0".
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
    // The good values lie within the ranges and differ from the defaults 60, 10, 500 and 8. A box
    // that fell back to its default, instead of loading or staying as it was, would therefore be
    // noticed.
    const Number numbers[] = {{"TestTime", konfig.testTime(), 120},
                              {"RepeatTime", konfig.repeatTime(), 7},
                              {"ConnectTimeout", konfig.connectTimeout(), 700},
                              {"Historia", konfig.historia(), 3}};
    // Gives the first round something to hold on to. TestTime is the bad key there, so its box
    // must stay at 90 while the others load 7, 700 and 3, and OK then writes TestTime=90.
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
        // Taken right before the opening. From the second round on, the boxes show what the
        // previous round left, and a bad key must leave that number alone and not bring back 90 or
        // a default.
        for (const Number& n : numbers)
            shownBefore.push_back(n.box->value());
        boxes.boxes.clear();

        konfig.show();
        QCoreApplication::processEvents();
        // Each bad key gets its own box, so the row with TestTime and Historia expects two. The
        // loading goes on after the first one.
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
    // The file holds a valid value that differs from what is typed afterwards, so a stray write on
    // cancel would change the bytes.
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
    // A name made of white space counts as a free slot, just like a missing one, so slot 2 gives
    // no row and four of the five remain.
    ini.WriteKey("2", "Nazwa", " \t");
    addServer(3, "Alfa");
    addServer(4, "alfa");
    addServer(5, " zeta ");
    konfig.WczytajListeSerwerow();
    const QStringList rows = listed();
    ASSERT_EQ(rows.size(), 4);
    EXPECT_TRUE(rows.contains(" zeta #5")) << "captions as read, not stripped";
    // "Alfa" and "alfa" differ in case only, and their order among themselves is left open. What
    // is fixed is that both come before "beta", which a plain comparison by character code would
    // also have to meet.
    EXPECT_LT(rows.indexOf("alfa#4"), rows.indexOf("beta#1"));
    EXPECT_LT(rows.indexOf("Alfa#3"), rows.indexOf("beta#1"));
    // Nothing may be selected after a refill. "Edytuj" and "Usuń" act on the selected row, so a
    // row picked by the program could lead to the wrong server.
    EXPECT_TRUE(konfig.LV1()->selectedItems().isEmpty());
    EXPECT_TRUE(konfig.LV1()->isColumnHidden(1));
}

// Deletion works on the file at once and is not part of what OK saves. That is why the server is
// still gone after "Anuluj", unlike the changes to the options.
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
    // The next box is answered from this list. With "No" the server must survive, which is checked
    // before the second attempt is answered with "Yes".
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
    // Points the autostart folder into a temporary home, so that the entries made and removed here
    // do not touch those of the user who runs the tests.
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    const QString entry = home.filePath("autostart/VelkorMonitor.desktop");

    ini.WriteKey("0", "Autostart", "1");  // the box says on, but no entry exists
    konfig.FormShow();
    // AutorunOnStart keeps the state the box had when it was loaded. OK compares the box with it
    // and touches the desktop entry just when the two differ, so a stored "1" without an entry
    // does not create one.
    EXPECT_TRUE(konfig.AutorunOnStart);
    konfig.OkClick();
    EXPECT_FALSE(QFile::exists(entry)) << "unchanged box: the entry is left alone";

    // Three rounds follow: from on to off with no entry to remove, from off to on which creates
    // it, and from on to off which removes it. FormShow() before each of them sets the new
    // starting state; without it the comparison would use an old one.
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
    // The stored value is "0" by now, from the last round, so the box loads clear although an
    // entry exists. The file and not the desktop entry decides what the box shows.
    konfig.FormShow();
    EXPECT_FALSE(konfig.AutorunOnStart);
    konfig.OkClick();
    EXPECT_TRUE(QFile::exists(entry));
    qunsetenv("XDG_CONFIG_HOME");
}

TEST_F(DialogTest, BrowseFillsTheSoundFieldAndPlayIgnoresAnEmptyField)
{
    konfig.FormShow();
    // Answers the next file dialog. The dialog itself is recorded in boxes.files, separately from
    // the message boxes.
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
    // The keys go to a line edit, where a dialog would usually take Escape as cancel and Enter as
    // its default button. Here both must leave the window open and the typed text in place.
    QTest::keyClick(konfig.sciezka(), Qt::Key_Escape);
    QTest::keyClick(konfig.sciezka(), Qt::Key_Return);
    EXPECT_TRUE(konfig.isVisible());
    EXPECT_EQ(konfig.sciezka()->text(), "/zmienione/");
    EXPECT_FALSE(QFile::exists(ini.path())) << "nothing written";
}

TEST_F(DialogTest, EnterPressesTheFocusedButtonOfTheOptionsDialog)
{
    // Describes one button pressed with Enter. The expected list shows whether the button refilled
    // it: "beta" is added to the file after loading, so it is missing from the list unless the
    // file was read again.
    struct Case {
        const char* button;
        bool closes;
        QDialog::DialogCode result;  // when it closes
        const char* editorCaption;   // the editor opened with this caption; empty: it did not open
        QStringList listAfter;
        bool optionsWritten;
    };
    // With slots 1 and 3 taken, "Dodaj" puts "nowy" into slot 2 and refills the list, which is
    // sorted by name and not by slot. "Edytuj" is cancelled here and so refills nothing. "Usuń"
    // removes "alfa" and refills, which leaves "beta#3" alone.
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
        // The press below does not return while the editor is open, so the code that works the
        // editor has to be waiting beforehand. The timer fires inside the editor's loop, or in
        // processEvents() after the press when the button opened no editor; in that case the
        // handler finds it hidden and returns.
        QTimer inEditor;
        inEditor.setSingleShot(true);
        QObject::connect(&inEditor, &QTimer::timeout, [&] {
            if (!editor.isVisible())
                return;
            caption = editor.windowTitle();
            // "0" marks the editor opened by "Dodaj", which is filled in and saved. For "Edytuj"
            // the id is a slot and the editor is cancelled, so that case must leave the list as it
            // was.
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
        // Buttons that do not close the dialog leave it open. Hiding it makes the show() of the
        // next round a real opening that loads the new file.
        konfig.hide();
    }
}

TEST_F(DialogTest, EnterPressesTheFocusedButtonOfTheEditorAndZapiszFromAField)
{
    // The values index the widgets array further down, so both must keep the same order.
    enum Target { Nazwa, Ssl, Uwagi, Zapisz, Anuluj };
    struct Case {
        const char* what;
        std::vector<Target> focusPath;  // the focus goes through these; Enter on the last
        bool saved;
    };
    // The last two rows move the focus over several widgets, to see that the button Enter presses
    // follows the focus. After a visit to "Anuluj", Enter in the name field must save again, and
    // "Anuluj" reached by way of "Zapisz" must cancel.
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
    // A trace for TestTime: "950" stays visible while typed, becomes 900 when the focus leaves,
    // and Down gives 895. Then "5" becomes 60, Up gives 65, Down gives 60 and a second Down stays
    // there. Historia is emptied instead of typed too low, which also ends at its minimum, 0.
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
    // Selects the old text and removes it before typing, because otherwise the new digits would be
    // added to the number already shown. The keys go to whatever holds the focus, which may be a
    // part inside the spin box.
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
        // Moving to another field is what ends the input. Until then the box keeps the text as
        // typed, even when it lies outside the range.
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
    // Typing into the next box took the focus from the one before, so three boxes are already
    // limited. The last one still has the focus, and its "480" must reach the file as 48 all the
    // same.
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
    // Opens the list, reads its current row and closes it again. An invalid index means that
    // nothing is highlighted and gives an empty string, as expected for a style that is not among
    // the entries.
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
    // The match is exact, including case: "velkor" is shown as stored but highlights nothing,
    // while a missing key shows and highlights the default "Velkor". Known and unknown styles
    // alternate so that a highlight left over from the round before would be caught.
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
        // OkClick() closed the dialog, and the next round moves the focus around in it. It has to
        // be visible and active again for that.
        konfig.show();
        QCoreApplication::processEvents();
        activate(&konfig);
    }

    // Down in the open list goes to the entry after the one shown.
    ini.WriteKey("0", "Styl", "Sky");
    konfig.FormShow();
    focus(styl);
    // With "Sky" highlighted, one step down is "Tablet Light". If the list opened without its
    // current row set, Down would start from elsewhere and choose another style.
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
    // Covers a new server and an existing one. The first round saves "nowy" into slot 1, since
    // slot 2 is taken, and the second renames the server in slot 2.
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
        // Name and address were valid and could have been written before the password was found to
        // fail. Equal bytes show that the scrambling comes before the first key is written, so a
        // failure leaves no half-saved server.
        EXPECT_EQ(ReadAll(ini.path()), before) << "not one key written";

        // Once the scrambler works, the same save writes the whole server.
        scramblerFails = false;
        editor.zapiszButton()->click();
        EXPECT_FALSE(editor.isVisible());
        EXPECT_EQ(editor.result(), QDialog::Accepted);
        // Read after the successful save: for the new server it has changed from "0" to the slot
        // that was used, and for the edited one it is still "2".
        const QString slot = editor.IDSerwera;
        EXPECT_EQ(ini.ReadSrvKey(slot, "Nazwa"), c.name);
        EXPECT_EQ(ini.ReadSrvKey(slot, "IP"), "10.0.0.9");
        EXPECT_EQ(Deszyfruj(kKey, ini.ReadSrvKey(slot, "Haslo")), "nowe hasło");
        EXPECT_EQ(ini.ReadSrvKey(slot, "SSL"), "0");
    }
}

TEST_F(DialogTest, DesktopSettingsShowAsStoredAndStayUntouchedByOk)
{
    struct Case {
        const char* powiadomienia;  // nullptr: no key
        const char* keyring;
        const char* od;
        const char* doKonca;
        bool native, keyringOn, quiet;
        const char* shownOd;  // what the time fields show; nullptr: not looked at
        const char* shownDo;
        const char* powiadomieniaAfter;  // after "OK" with nothing touched; nullptr: still no key
        const char* keyringAfter;
    };
    // Notifications are on unless the key is "0", and the keyring is off unless it is "1", so
    // "tak" shows as on for one and off for the other, and OK writes "1" and "0". Quiet hours need
    // two valid HH:mm times that differ: "7:00", "24:00" or 23:15 to 23:15 leave them off. Those
    // two keys stay as stored, even when they are no times, and missing keys are not added.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, true, false, false, nullptr, nullptr, nullptr, nullptr},
        {"1", "1", "22:00", "06:30", true, true, true, "22:00", "06:30", "1", "1"},
        {"0", "0", "", "", false, false, false, nullptr, nullptr, "0", "0"},
        {"tak", "tak", "23:15", "23:15", true, false, false, "23:15", "23:15", "1", "0"},
        {"", "", "7:00", "06:00", true, false, false, nullptr, "06:00", "1", "0"},
        {nullptr, nullptr, "24:00", "00:60", true, false, false, nullptr, nullptr, nullptr, nullptr},
        {nullptr, nullptr, "23:00", nullptr, true, false, false, "23:00", nullptr, nullptr, nullptr},
        {nullptr, nullptr, "00:00", "23:59", true, false, true, "00:00", "23:59", nullptr, nullptr},
        {nullptr, nullptr, "21:30", "05:00", true, false, true, "21:30", "05:00", nullptr, nullptr},
    };
    // A null pointer leaves the key out of the file altogether, which is a different case from the
    // empty string in the rows.
    auto store = [this](const char* key, const char* value) {
        if (value)
            ini.WriteKey("0", key, QString::fromUtf8(value));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.od ? c.od : "-") + " " + (c.doKonca ? c.doKonca : "-"));
        QFile::remove(ini.path());
        ini.WriteKey("0", "Sciezka", "/logi/");
        store("Powiadomienia", c.powiadomienia);
        store("Keyring", c.keyring);
        store("CiszaOd", c.od);
        store("CiszaDo", c.doKonca);
        // The same dialog loads every row, so each loading must also reset what the row before had
        // switched on.
        konfig.FormShow();
        EXPECT_EQ(konfig.powiadomienia()->isChecked(), c.native);
        EXPECT_EQ(konfig.keyring()->isChecked(), c.keyringOn);
        EXPECT_EQ(konfig.ciszaNocna()->isChecked(), c.quiet);
        EXPECT_EQ(konfig.ciszaOd()->isEnabled(), c.quiet);
        EXPECT_EQ(konfig.ciszaDo()->isEnabled(), c.quiet);
        if (c.shownOd) {
            EXPECT_EQ(konfig.ciszaOd()->time().toString("HH:mm"), c.shownOd);
        }
        if (c.shownDo) {
            EXPECT_EQ(konfig.ciszaDo()->time().toString("HH:mm"), c.shownDo);
        }
        konfig.OkClick();
        EXPECT_EQ(ini.ReadKey("0", "Sciezka", ""), "/logi/");
        auto after = [this](const char* key) { return ini.ReadKey("0", key, "(brak)"); };
        EXPECT_EQ(after("Powiadomienia"), c.powiadomieniaAfter ? c.powiadomieniaAfter : "(brak)");
        EXPECT_EQ(after("Keyring"), c.keyringAfter ? c.keyringAfter : "(brak)");
        EXPECT_EQ(after("CiszaOd"), c.od ? c.od : "(brak)") << "quiet hours stay as stored";
        EXPECT_EQ(after("CiszaDo"), c.doKonca ? c.doKonca : "(brak)");
    }
}

TEST_F(DialogTest, AFileFromBeforeTheDesktopSettingsStaysByteForByte)
{
    // The ten older keys with their default values, plus CAFile, in the order in which the dialog
    // writes them. Since OK rewrites these, the file can stay identical only if the values and the
    // order agree.
    const std::pair<const char*, const char*> keys[] = {
        {"Sciezka", "/velkor-monit-log/"}, {"TestTime", "60"}, {"RepeatTime", "10"}, {"ConnectTimeout", "500"},
        {"Minimalizuj", "1"}, {"SciezkaDzwiek", "/snd/balloon.wav"}, {"Sound", "1"}, {"Styl", "Velkor"},
        {"Autostart", "0"}, {"Historia", "8"}, {"CAFile", ""}};
    for (const auto& [key, value] : keys)
        ini.WriteKey("0", key, value);
    addServer(1, "alfa");
    const QByteArray before = ReadAll(ini.path());
    // Counts the calls of the keyring switch. A box ticked and cleared again is no change, so the
    // hook that would move the passwords must not run.
    int switched = 0;
    konfig.SetKeyringSwitch([&switched](bool) {
        ++switched;
        return true;
    });
    konfig.show();
    QCoreApplication::processEvents();
    // Controls changed and changed back count as untouched.
    konfig.powiadomienia()->setChecked(false);
    konfig.powiadomienia()->setChecked(true);
    konfig.keyring()->setChecked(true);
    konfig.keyring()->setChecked(false);
    konfig.ciszaNocna()->setChecked(true);
    // The start time stays moved to 20:00, but the quiet hours end up off as they were loaded.
    // With the box clear, a changed time alone does not lead to a write.
    konfig.ciszaOd()->setTime(QTime(20, 0));
    konfig.ciszaNocna()->setChecked(false);
    konfig.okButton()->click();
    EXPECT_EQ(konfig.result(), QDialog::Accepted);
    EXPECT_EQ(switched, 0);
    EXPECT_EQ(ReadAll(ini.path()), before);
}

TEST_F(DialogTest, DesktopSettingsAreWrittenWhenChanged)
{
    struct Case {
        const char* what;
        QStringList stored;  // "key=value" in section "0"
        std::function<void()> change;
        QStringList after;  // "key=value", or "key" for a key that is not there
    };
    auto quiet = [this](bool on, QTime od, QTime doKonca) {
        konfig.ciszaNocna()->setChecked(on);
        konfig.ciszaOd()->setTime(od);
        konfig.ciszaDo()->setTime(doKonca);
    };
    // An expected entry without '=' means that the key must be absent, so each row also shows
    // which keys a change leaves alone. "CiszaOd=" stands for an empty value: switching quiet
    // hours off empties both keys and does not remove them. In the last row the box is clear,
    // because 25:00 is no time, so the new end time is not written and the odd value stays.
    const Case cases[] = {
        {"the balloon always", {}, [this] { konfig.powiadomienia()->setChecked(false); },
         {"Powiadomienia=0", "Keyring", "CiszaOd", "CiszaDo"}},
        {"system notifications again", {"Powiadomienia=0"}, [this] { konfig.powiadomienia()->setChecked(true); },
         {"Powiadomienia=1", "Keyring", "CiszaOd"}},
        {"keyring on, nobody to move the passwords", {}, [this] { konfig.keyring()->setChecked(true); },
         {"Keyring=1", "Powiadomienia", "CiszaOd"}},
        {"quiet hours set", {}, [&] { quiet(true, QTime(23, 30), QTime(5, 45)); },
         {"CiszaOd=23:30", "CiszaDo=05:45", "Powiadomienia", "Keyring"}},
        {"quiet hours across noon", {}, [&] { quiet(true, QTime(8, 0), QTime(16, 5)); },
         {"CiszaOd=08:00", "CiszaDo=16:05"}},
        {"quiet hours off", {"CiszaOd=22:00", "CiszaDo=06:00"}, [this] { konfig.ciszaNocna()->setChecked(false); },
         {"CiszaOd=", "CiszaDo="}},
        {"only the end moved", {"CiszaOd=22:00", "CiszaDo=06:00"}, [this] { konfig.ciszaDo()->setTime(QTime(7, 15)); },
         {"CiszaOd=22:00", "CiszaDo=07:15"}},
        {"a time that was none replaced", {"CiszaOd=25:00", "CiszaDo=06:00"},
         [&] { quiet(true, QTime(21, 0), QTime(6, 0)); }, {"CiszaOd=21:00", "CiszaDo=06:00"}},
        {"a time that was none kept while the times alone change", {"CiszaOd=25:00", "CiszaDo=06:00"},
         [this] { konfig.ciszaDo()->setTime(QTime(9, 0)); }, {"CiszaOd=25:00", "CiszaDo=06:00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(ini.path());
        // Splits at the first '=': part 0 is the key, and everything from part 1 on is the value,
        // which is empty for "CiszaOd=".
        for (const QString& kv : c.stored)
            ini.WriteKey("0", kv.section(u'=', 0, 0), kv.section(u'=', 1));
        konfig.FormShow();
        c.change();
        konfig.OkClick();
        for (const QString& kv : c.after) {
            if (kv.contains(u'=')) {
                EXPECT_EQ(ini.ReadKey("0", kv.section(u'=', 0, 0), "(brak)"), kv.section(u'=', 1)) << kv.toStdString();
            } else {
                EXPECT_EQ(ini.ReadKey("0", kv, "(brak)"), "(brak)") << kv.toStdString();
            }
        }
    }

    // All changed at once: after the ten keys and CAFile, in this order.
    QFile::remove(ini.path());
    konfig.FormShow();
    konfig.powiadomienia()->setChecked(false);
    konfig.keyring()->setChecked(true);
    quiet(true, QTime(22, 0), QTime(6, 0));
    konfig.OkClick();
    // The order is checked in the raw file. The four desktop keys come last, so an older file
    // grows at the end of its section and its existing lines stay where they are.
    EXPECT_EQ(sectionKeys("0"), QStringList({"Sciezka", "TestTime", "RepeatTime", "ConnectTimeout", "Minimalizuj",
                                             "SciezkaDzwiek", "Sound", "Styl", "Autostart", "Historia", "CAFile",
                                             "Powiadomienia", "Keyring", "CiszaOd", "CiszaDo"}));
}

TEST_F(DialogTest, KeyringSwitchRunsBeforeTheKeyAndItsFailureKeepsTheKey)
{
    // What the hook does when it is called: report success, report failure, or throw. A throw
    // keeps the key like a plain failure, but also shows its text in a box.
    enum Answer { Moved, Failed, Throws };
    struct Case {
        const char* stored;  // nullptr: no key
        std::optional<bool> box;  // set before OK; nullopt: left as loaded
        Answer answer;
        std::vector<bool> calls;
        const char* after;  // nullptr: still no key
    };
    // The key follows the box only after the hook has succeeded. With no key, a tick and Failed,
    // the key stays absent; with "1", a cleared box and Moved, it becomes "0". Rows with an empty
    // list of calls are those where the box ends as it was loaded, and there the prepared answer
    // plays no part.
    const Case cases[] = {
        {nullptr, true, Moved, {true}, "1"},
        {nullptr, true, Failed, {true}, nullptr},
        {"1", false, Moved, {false}, "0"},
        {"1", false, Failed, {false}, "1"},
        {"1", false, Throws, {false}, "1"},
        {"0", true, Failed, {true}, "0"},
        {"1", std::nullopt, Moved, {}, "1"},
        {nullptr, std::nullopt, Moved, {}, nullptr},
        {"1", true, Failed, {}, "1"},  // ticked as loaded: no change
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored ? c.stored : "-") + " answer " + std::to_string(c.answer));
        QFile::remove(ini.path());
        if (c.stored)
            ini.WriteKey("0", "Keyring", c.stored);
        std::vector<bool> calls;
        QString keyAtCall = "(nie wołano)";
        QString sciezkaAtCall;
        // Notes what the file says at the moment of the call. The lambda refers to variables of
        // this round and stays in the dialog until the next round replaces it, so OK may be
        // pressed only while they exist.
        konfig.SetKeyringSwitch([&](bool on) {
            calls.push_back(on);
            keyAtCall = ini.ReadKey("0", "Keyring", "(brak)");
            sciezkaAtCall = ini.ReadKey("0", "Sciezka", "(brak)");
            if (c.answer == Throws)
                throw TError(QStringLiteral("Pęk kluczy nie odpowiada"));
            return c.answer == Moved;
        });
        konfig.FormShow();
        if (c.box)
            konfig.keyring()->setChecked(*c.box);
        konfig.sciezka()->setText("/nowa/");
        konfig.powiadomienia()->setChecked(false);
        konfig.ciszaNocna()->setChecked(true);
        boxes.boxes.clear();
        konfig.OkClick();
        EXPECT_EQ(calls, c.calls);
        if (!c.calls.empty()) {
            EXPECT_EQ(keyAtCall, c.stored ? c.stored : "(brak)") << "called before the key is written";
            // The new folder is already in the file when the hook runs, while Keyring still has
            // its old value. The ordinary options are thus stored before the passwords are moved,
            // and a failure of the move cannot lose them.
            EXPECT_EQ(sciezkaAtCall, "/nowa/");
        }
        EXPECT_EQ(ini.ReadKey("0", "Keyring", "(brak)"), c.after ? c.after : "(brak)");
        // The other keys are written all the same.
        EXPECT_EQ(ini.ReadKey("0", "Sciezka", ""), "/nowa/");
        EXPECT_EQ(ini.ReadKey("0", "Powiadomienia", ""), "0");
        // Only the box was ticked, so the written hours are the ones the time fields show by
        // themselves, 22:00 to 06:00.
        EXPECT_EQ(ini.ReadKey("0", "CiszaOd", ""), "22:00");
        EXPECT_EQ(ini.ReadKey("0", "CiszaDo", ""), "06:00");
        // A failed or throwing switch does not stop OK: the dialog closes as accepted and just the
        // Keyring key is left as it was.
        EXPECT_EQ(konfig.result(), QDialog::Accepted);
        if (c.answer == Throws) {
            ASSERT_EQ(boxes.boxes.size(), 1u);
            EXPECT_EQ(boxes.boxes[0].text, QString::fromUtf8("Pęk kluczy nie odpowiada."));
        } else {
            EXPECT_TRUE(boxes.boxes.empty());
        }
        konfig.ciszaNocna()->setChecked(false);
    }
}

TEST_F(DialogTest, InactiveServersAreMarkedInTheList)
{
    addServer(1, "beta");
    // Only "0" makes a server inactive. "1", a missing key and the unknown value "nie" all count
    // as active, as the rows of beta, alfa, gamma and delta show.
    ini.WriteKey("1", "Aktywny", "0");
    addServer(2, "alfa");
    ini.WriteKey("2", "Aktywny", "1");
    addServer(3, "gamma");
    addServer(4, "delta");
    ini.WriteKey("4", "Aktywny", "nie");
    addServer(5, "ab");
    ini.WriteKey("5", "Aktywny", "0");
    konfig.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(listed(), QStringList({QString::fromUtf8("ab (wyłączony)#5"), "alfa#2",
                                     QString::fromUtf8("beta (wyłączony)#1"), "delta#4", "gamma#3"}))
        << "sorted by name";

    // A double-click on the marked row edits that server, under its own name.
    QString name;
    bool active = true;
    QTimer inEditor;
    inEditor.setSingleShot(true);
    // Runs inside the editor that the double-click opens. It notes the name and the active box as
    // loaded, then ticks the box and saves, so one visit checks both the loading and the effect on
    // the list.
    QObject::connect(&inEditor, &QTimer::timeout, [&] {
        if (!editor.isVisible())
            return;
        name = editor.nazwa()->text();
        active = editor.aktywny()->isChecked();
        editor.aktywny()->setChecked(true);
        editor.zapiszButton()->click();
    });
    inEditor.start(0);
    QTreeWidget* lv = konfig.LV1();
    QTreeWidgetItem* row = lv->topLevelItem(2);
    lv->setCurrentItem(row);
    // visualItemRect() gives coordinates of the viewport, and that is why the mouse events below
    // are sent to the viewport and not to the list.
    const QPoint at = lv->visualItemRect(row).center();
    QTest::mouseClick(lv->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(lv->viewport(), Qt::LeftButton, {}, at);
    QCoreApplication::processEvents();
    // The name must come from the stored server and not from the caption, or the editor would show
    // and save "beta (wyłączony)" as the name.
    EXPECT_EQ(name, "beta");
    EXPECT_FALSE(active);
    EXPECT_EQ(ini.ReadSrvKey("1", "Nazwa"), "beta");
    EXPECT_EQ(ini.ReadSrvKey("1", "Aktywny"), "1");
    EXPECT_EQ(listed(), QStringList({QString::fromUtf8("ab (wyłączony)#5"), "alfa#2", "beta#1", "delta#4", "gamma#3"}));

    // "Usuń" on a marked row removes that server.
    lv->setCurrentItem(lv->topLevelItem(0));
    boxes.answers = {QMessageBox::Yes};
    konfig.UsunClick();
    EXPECT_EQ(ini.ReadKey("5", "Nazwa", "gone"), "gone");
    EXPECT_EQ(listed(), QStringList({"alfa#2", "beta#1", "delta#4", "gamma#3"}));
}

TEST_F(DialogTest, OpenOnServersPageFocusesDodajOnce)
{
    addServer(1, "alfa");
    konfig.show();
    QCoreApplication::processEvents();
    konfig.tabs()->setCurrentIndex(1);
    konfig.hide();

    // The dialog was left on page 1, so the jump to page 0 can only come from this request. It is
    // made while the dialog is hidden and takes effect at the next show().
    konfig.OpenOnServersPage();
    konfig.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(konfig.tabs()->currentIndex(), 0);
    EXPECT_EQ(konfig.focusWidget(), konfig.dodajButton());
    // Enter opens the editor for a new server.
    activate(&konfig);
    QString caption;
    QTimer inEditor;
    inEditor.setSingleShot(true);
    // Waits for the nested loop of the editor, as the press of Enter below does not return until
    // it is closed.
    QObject::connect(&inEditor, &QTimer::timeout, [&] {
        caption = editor.windowTitle();
        editor.anulujButton()->click();
    });
    inEditor.start(0);
    press(Qt::Key_Return);
    EXPECT_EQ(caption, "Dodawanie nowego serwera");

    // Only once: the next openings show the page last shown, the list focused on "Serwery".
    konfig.tabs()->setCurrentIndex(1);
    konfig.hide();
    konfig.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(konfig.tabs()->currentIndex(), 1);
    konfig.tabs()->setCurrentIndex(0);
    konfig.hide();
    // The page is "Serwery" again, this time without a request. The focus on the list and not on
    // "Dodaj" shows that the request was used up by the first opening.
    konfig.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(konfig.focusWidget(), konfig.LV1());
}

TEST_F(DialogTest, EditorAktywnyBox)
{
    struct Case {
        const char* id;      // "0": a new server, which goes into slot 1
        const char* stored;  // Aktywny in the slot that is saved; nullptr: no key
        bool shown;
        bool saved;          // the box when "Zapisz" is pressed
        const char* after;   // nullptr: still no key
    };
    // The key is written when the box is clear or when a key exists already; an active server
    // without the key stays without it. "nie" shows as active and becomes "1". The last row is the
    // reason for the second rule: the free slot still holds "0", the new server starts as active,
    // and without writing "1" it would be inactive.
    const Case cases[] = {
        {"2", nullptr, true, true, nullptr},
        {"2", "0", false, false, "0"},
        {"2", "1", true, true, "1"},
        {"2", "nie", true, true, "1"},
        {"2", nullptr, true, false, "0"},
        {"2", "0", false, true, "1"},
        {"0", nullptr, true, true, nullptr},
        {"0", nullptr, true, false, "0"},
        {"0", "0", true, true, "1"},  // a free slot that kept the key of a removed server
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + (c.stored ? c.stored : "-") + (c.saved ? " on" : " off"));
        QFile::remove(ini.path());
        addServer(2, "beta");
        // Slot 2 is taken by "beta" and slot 1 is free, so a new server goes to 1. A leftover key
        // for the new server must therefore be planted there.
        const QString slot = QString(c.id) == "0" ? "1" : c.id;
        if (c.stored)
            ini.WriteKey(slot, "Aktywny", c.stored);
        openEditor(c.id);
        EXPECT_EQ(editor.aktywny()->isChecked(), c.shown);
        if (QString(c.id) == "0")
            fill("nowy", "10.0.0.1", "u", "p");
        editor.aktywny()->setChecked(c.saved);
        editor.zapiszButton()->click();
        ASSERT_FALSE(editor.isVisible());
        EXPECT_EQ(editor.IDSerwera, slot);
        EXPECT_EQ(ini.ReadKey(slot, "Aktywny", "(brak)"), c.after ? c.after : "(brak)");
        QStringList order = {"Nazwa", "IP", "Login", "Haslo", "Uwagi", "SSL"};
        if (c.after)
            order << "Aktywny";
        // The order is not checked for a new server over a leftover key: there Aktywny was in the
        // section before the other keys were written. For slot 2 it was added after the six keys
        // of addServer(), so it stands last as expected.
        if (!c.stored || QString(c.id) == "2") {
            EXPECT_EQ(sectionKeys(slot), order);
        }
    }
    // Tab goes through it after the notes, then the client certificate, the server's rules and the
    // connection test (the file button between them), before "Zapisz".
    openEditor("0");
    activate(&editor);
    focus(editor.uwagi());
    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), editor.aktywny());
    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), editor.certyfikatKlienta());
    // Two steps, because the file button lies between the certificate and its password.
    press(Qt::Key_Tab);
    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), editor.hasloCertyfikatu());
    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), editor.pomijaj());
    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), editor.logBezZmian());
    EXPECT_EQ(editor.pomijaj()->toPlainText(), "") << "Tab leaves the pattern box, typing nothing";
    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), editor.sprawdzButton());
    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), editor.zapiszButton());
    editor.anulujButton()->click();
}

TEST_F(DialogTest, EditorLoadsEverythingButThePasswordWithoutItsKey)
{
    addServer(2, "beta");
    ini.WriteKey("2", "Uwagi", "notatka");
    ini.WriteKey("2", "SSL", "1");
    ini.WriteKey("2", "Aktywny", "0");
    addServer(3, "gamma");
    // Opens another server first, so that "pass3" is in the password field. If the failure below
    // left the field alone, that password would show for "beta" and could be saved under it.
    openEditor("3");
    EXPECT_EQ(editor.haslo()->text(), "pass3");
    editor.anulujButton()->click();

    unscramblerFails = true;
    QStringList atBox;
    // Takes a snapshot of the fields at the moment the box appears, while the dialog is still
    // loading. The later checks alone could not tell whether the other fields were filled before
    // or after the message.
    boxes.onBox = [&](const Dialogs::Box&) {
        atBox = {editor.nazwa()->text(), editor.adres()->text(), editor.login()->text(), editor.haslo()->text(),
                 editor.uwagi()->text(), editor.ssl()->isChecked() ? "SSL" : "-",
                 editor.aktywny()->isChecked() ? "aktywny" : "-", editor.NazwaSerweraStart};
    };
    openEditor("2");
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].kind, Dialogs::Kind::Critical);
    EXPECT_EQ(boxes.boxes[0].title, "VelkorMonitor");
    EXPECT_EQ(boxes.boxes[0].text, "Brak pliku klucza /app/velkor.key.");
    EXPECT_EQ(atBox, QStringList({"beta", "127.0.0.1:8002", "admin", "", "notatka", "SSL", "-", "beta"}))
        << "shown after every other field has loaded";
    EXPECT_TRUE(editor.isVisible());
    EXPECT_EQ(editor.haslo()->text(), "");
    EXPECT_EQ(editor.focusWidget(), editor.nazwa());

    // The password is asked for; once typed, the server saves as usual.
    boxes.onBox = nullptr;
    boxes.boxes.clear();
    // The empty field is handled like one the user left empty: the save asks for the password and
    // does not store an empty one. The scrambler still works here, so the newly typed password can
    // be saved.
    editor.zapiszButton()->click();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, QString::fromUtf8("Proszę podać hasło"));
    editor.haslo()->setText("nowe");
    editor.zapiszButton()->click();
    EXPECT_FALSE(editor.isVisible());
    EXPECT_EQ(ini.ReadSrvKey("2", "Haslo"), Szyfruj(kKey, "nowe"));
    EXPECT_EQ(ini.ReadSrvKey("2", "SSL"), "1");
    EXPECT_EQ(ini.ReadSrvKey("2", "Aktywny"), "0");
    EXPECT_EQ(ini.ReadSrvKey("2", "Uwagi"), "notatka");
}

TEST_F(DialogTest, EditorKeepsPasswordsInTheKeyring)
{
    ini.WriteKey("0", "Keyring", "1");
    editor.SetPasswordStore(keyringStore());
    scramblerFails = true;  // the keyring's way never needs the key file
    unscramblerFails = true;

    openEditor("0");
    fill("alfa", "10.0.0.1", "u", "sekret");
    editor.zapiszButton()->click();
    EXPECT_FALSE(editor.isVisible());
    ASSERT_EQ(keyring.saves.size(), 1u);
    // The third part is the old name, which is empty for a new server because there is no entry to
    // move.
    EXPECT_EQ(keyring.saves[0], QStringList({"alfa", "sekret", ""}));
    EXPECT_EQ(ini.ReadKey("1", "Haslo", "(brak)"), "");
    // In the configuration the password is replaced by this mark. Haslo stays as an empty key, so
    // the usual six keys are present and HasloKeyring follows them.
    EXPECT_EQ(ini.ReadSrvKey("1", "HasloKeyring"), "1");
    EXPECT_EQ(sectionKeys("1"), QStringList({"Nazwa", "IP", "Login", "Haslo", "Uwagi", "SSL", "HasloKeyring"}));
    EXPECT_FALSE(ReadAll(ini.path()).contains("sekret"));

    // Editing: the password comes from the keyring.
    openEditor("1");
    EXPECT_EQ(keyring.reads, std::vector<QString>({"alfa"}));
    EXPECT_EQ(editor.haslo()->text(), "sekret");
    EXPECT_TRUE(boxes.boxes.empty());
    // Renamed: the old name goes along so that the entry moves.
    editor.nazwa()->setText("alfa nowa");
    editor.zapiszButton()->click();
    ASSERT_EQ(keyring.saves.size(), 2u);
    // The stored name is the key of the keyring entry, so a rename has to move it. This is done by
    // the one save with both names, and therefore no separate delete is expected.
    EXPECT_EQ(keyring.saves[1], QStringList({"alfa nowa", "sekret", "alfa"}));
    EXPECT_EQ(ini.ReadSrvKey("1", "Nazwa"), "alfa nowa");
    EXPECT_TRUE(keyring.deletes.empty());

    // The keyring refuses: the dialog stays open, nothing is written, the hook has spoken.
    keyring.saveAnswer = false;
    const QByteArray before = ReadAll(ini.path());
    // The notes are changed along with the password, so equal bytes afterwards show that the
    // keyring is asked before anything goes to the file.
    openEditor("1");
    editor.haslo()->setText("inne");
    editor.uwagi()->setText("zmiana");
    editor.zapiszButton()->click();
    EXPECT_TRUE(editor.isVisible());
    EXPECT_FALSE(editor.Zapis);
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(ReadAll(ini.path()), before);
    editor.anulujButton()->click();
    EXPECT_FALSE(editor.isVisible());
    EXPECT_EQ(editor.result(), QDialog::Rejected);

    // A keyring without the password: an empty field, no box.
    keyring.held.clear();
    openEditor("1");
    EXPECT_EQ(editor.haslo()->text(), "");
    EXPECT_TRUE(boxes.boxes.empty());
    editor.anulujButton()->click();
}

TEST_F(DialogTest, EditorChoosesBetweenKeyringAndScrambledPassword)
{
    struct Case {
        const char* keyringSetting;  // nullptr: no key
        bool saveHook;
        bool toKeyring;
    };
    // The keyring is used for saving only when the setting is "1" and a save hook exists. Each
    // other row falls back to the scrambled password in the file, as does "tak", which is not "1".
    const Case cases[] = {
        {"1", true, true}, {"0", true, false}, {nullptr, true, false}, {"tak", true, false}, {"1", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.keyringSetting ? c.keyringSetting : "-") + (c.saveHook ? " hook" : " no hook"));
        QFile::remove(ini.path());
        if (c.keyringSetting)
            ini.WriteKey("0", "Keyring", c.keyringSetting);
        addServer(1, "alfa");
        ini.WriteKey("1", "Haslo", "");
        ini.WriteKey("1", "HasloKeyring", "1");
        // Also restores saveAnswer to true, since the whole struct is reset to its initial values.
        keyring = {};
        keyring.held["alfa"] = "stare";
        TPasswordStore store = keyringStore();
        if (!c.saveHook)
            store.saveKeyring = nullptr;
        editor.SetPasswordStore(store);

        openEditor("1");
        // Where the password is read from depends on the mark of the server, not on the current
        // setting: all five rows find "stare" in the keyring, even with the setting off.
        EXPECT_EQ(editor.haslo()->text(), "stare");
        editor.haslo()->setText("nowe");
        editor.zapiszButton()->click();
        ASSERT_FALSE(editor.isVisible());
        if (c.toKeyring) {
            // Old and new name are the same here, as the server is not renamed. The store has to
            // cope with that and keep the new password.
            EXPECT_EQ(keyring.saves, std::vector<QStringList>({{"alfa", "nowe", "alfa"}}));
            EXPECT_EQ(ini.ReadSrvKey("1", "Haslo"), "");
            EXPECT_EQ(ini.ReadSrvKey("1", "HasloKeyring"), "1");
            EXPECT_TRUE(keyring.deletes.empty());
        } else {
            EXPECT_TRUE(keyring.saves.empty());
            EXPECT_EQ(ini.ReadSrvKey("1", "Haslo"), Szyfruj(kKey, "nowe"));
            // When the password goes back into the file, the mark must go with it. If it stayed,
            // the next opening would look in the keyring and miss the new password.
            EXPECT_EQ(ini.ReadKey("1", "HasloKeyring", "(brak)"), "(brak)");
            EXPECT_EQ(keyring.deletes, std::vector<QString>({"alfa"})) << "the keyring's copy is forgotten";
        }
    }
}

TEST_F(DialogTest, DeletingAServerForgetsItsKeyringPassword)
{
    addServer(1, "alfa");
    ini.WriteKey("1", "Haslo", "");
    ini.WriteKey("1", "HasloKeyring", "1");
    ini.WriteKey("1", "Aktywny", "0");
    addServer(2, "beta");
    editor.SetPasswordStore(keyringStore());
    konfig.show();
    QCoreApplication::processEvents();
    QTreeWidget* lv = konfig.LV1();
    // The row of "alfa" carries the mark for an inactive server, so the later check also proves
    // that the keyring is asked with the stored name and not with the caption.
    ASSERT_EQ(listed(), QStringList({QString::fromUtf8("alfa (wyłączony)#1"), "beta#2"}));

    lv->setCurrentItem(lv->topLevelItem(0));
    boxes.answers = {QMessageBox::No};
    konfig.UsunClick();
    EXPECT_TRUE(keyring.deletes.empty());
    boxes.answers = {QMessageBox::Yes};
    konfig.UsunClick();
    EXPECT_EQ(keyring.deletes, std::vector<QString>({"alfa"})) << "by the server's name";
    EXPECT_EQ(ini.ReadKey("1", "Nazwa", "gone"), "gone");

    lv->setCurrentItem(lv->topLevelItem(0));
    boxes.answers = {QMessageBox::Yes};
    konfig.UsunClick();
    // The count is still 1 from "alfa". "beta" has no HasloKeyring key, so its removal must not
    // reach the keyring.
    EXPECT_EQ(keyring.deletes.size(), 1u) << "a scrambled password needs no keyring";
    EXPECT_EQ(konfig.LV1()->topLevelItemCount(), 0);
}

// An address that would send the download, with the server's password, to another host or path,
// or forge lines in the event pane, is refused with what is wrong in it; the dialog stays open on
// the address and nothing is written.
TEST_F(DialogTest, EditorRefusesAnAddressThatWouldTakeTheDownloadElsewhere)
{
    addServer(1, "alfa");
    const QByteArray before = ReadAll(ini.path());
    // Shared by two rows: whatever stands in front of the '@', a login or a whole host, the answer
    // is the same and points to the fields meant for login and password.
    const QString at = QString::fromUtf8("Adres IP serwera nie może zawierać znaku „@”: login i hasło wpisz w polach "
                                         "„Login” i „Hasło”.");
    // A blank at the end is refused like one in the middle and not quietly removed. CR LF and a
    // lone LF give the same text about the end of a line, while a tab falls under control
    // characters.
    struct Case {
        QString ip;
        QString text;
    } cases[] = {
        {"jan:tajne@10.0.0.1", at},
        {"10.0.0.1@evil.example", at},
        {"10.0.0.1#x", QString::fromUtf8("Adres IP serwera nie może zawierać znaku „#”.")},
        {"10.0.0.1?x", QString::fromUtf8("Adres IP serwera nie może zawierać znaku „?”.")},
        {"10.0.0.1 x", QString::fromUtf8("Adres IP serwera nie może zawierać spacji.")},
        {"10.0.0.1 ", QString::fromUtf8("Adres IP serwera nie może zawierać spacji.")},
        {"10.0.0.1\r\nx", QString::fromUtf8("Adres IP serwera nie może zawierać końca wiersza.")},
        {"10.0.0.1\nx", QString::fromUtf8("Adres IP serwera nie może zawierać końca wiersza.")},
        {"10.0.0.1\tx", QString::fromUtf8("Adres IP serwera nie może zawierać znaków sterujących.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip.toStdString());
        openEditor("0");
        fill("beta", c.ip, "u", "p");
        boxes.boxes.clear();
        editor.zapiszButton()->click();
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].kind, Dialogs::Kind::Warning);
        EXPECT_EQ(boxes.boxes[0].text, c.text);
        EXPECT_FALSE(boxes.boxes[0].text.contains("tajne")) << "the box does not repeat the password";
        EXPECT_EQ(editor.focusWidget(), editor.adres());
        EXPECT_TRUE(editor.isVisible()) << "the dialog stays open";
        EXPECT_FALSE(editor.Zapis);
        EXPECT_EQ(editor.adres()->text(), c.ip) << "what the user typed stays";
        editor.anulujButton()->click();
        EXPECT_FALSE(editor.isVisible());
    }
    EXPECT_EQ(ReadAll(ini.path()), before) << "nothing is written";

    // Editing a server whose hand-written address has one: refused too, until it is put right.
    ini.WriteKey("1", "IP", "10.0.0.1#x");
    openEditor("1");
    boxes.boxes.clear();
    editor.zapiszButton()->click();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_TRUE(editor.isVisible());
    editor.adres()->setText("10.0.0.1:8080/velkor");  // a port and a path are what they always were
    boxes.boxes.clear();
    editor.zapiszButton()->click();
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_FALSE(editor.isVisible());
    EXPECT_EQ(ini.ReadSrvKey("1", "IP"), "10.0.0.1:8080/velkor");
}

// The remote folder likewise: OK is refused with what is wrong, on the page that shows the folder,
// and the dialog writes nothing until it is put right.
TEST_F(DialogTest, OptionsRefuseARemoteFolderThatWouldTakeTheDownloadElsewhere)
{
    // The first three rows fail because there is no '/' at the start, and this is reported ahead
    // of other faults: "@evil.example/" gets this text and not the one about '@'.
    const QString root = QString::fromUtf8("Ścieżka zdalna musi zaczynać się od znaku „/”.");
    struct Case {
        QString path;
        QString text;
    } cases[] = {
        {"", root},
        {"logi/", root},
        {"@evil.example/", root},
        {"/lo gi/", QString::fromUtf8("Ścieżka zdalna nie może zawierać spacji (wpisz ją jako %20).")},
        {"/logi#/", QString::fromUtf8("Ścieżka zdalna nie może zawierać znaku „#” (wpisz go jako %23).")},
        {"/logi?/", QString::fromUtf8("Ścieżka zdalna nie może zawierać znaku „?” (wpisz go jako %3F).")},
        {"/@evil.example/", QString::fromUtf8("Ścieżka zdalna nie może zawierać znaku „@” (wpisz go jako %40).")},
        {"/logi/\r\n", QString::fromUtf8("Ścieżka zdalna nie może zawierać końca wiersza.")},
        {"/logi/\nx/", QString::fromUtf8("Ścieżka zdalna nie może zawierać końca wiersza.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        QFile::remove(ini.path());
        konfig.show();
        QCoreApplication::processEvents();
        // Starts on the other page, so the check for page 1 shows that the refusal itself turned
        // to the folder. The focus would be of no use on a hidden page.
        konfig.tabs()->setCurrentIndex(0);
        konfig.sciezka()->setText(c.path);
        boxes.boxes.clear();
        konfig.okButton()->click();
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].kind, Dialogs::Kind::Warning);
        EXPECT_EQ(boxes.boxes[0].text, c.text);
        EXPECT_TRUE(konfig.isVisible()) << "the dialog stays open";
        EXPECT_EQ(konfig.tabs()->currentIndex(), 1) << "on the page of the folder";
        EXPECT_EQ(konfig.focusWidget(), konfig.sciezka());
        EXPECT_EQ(konfig.sciezka()->text(), c.path) << "what the user typed stays";
        EXPECT_FALSE(QFile::exists(ini.path())) << "nothing written";
        // Closes the refused dialog, so that the next show() loads afresh and the bad text of this
        // row does not carry over.
        konfig.hide();
    }

    // Put right (a blank as %20): written.
    konfig.show();
    QCoreApplication::processEvents();
    konfig.sciezka()->setText("/lo%20gi/");
    boxes.boxes.clear();
    konfig.okButton()->click();
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_FALSE(konfig.isVisible());
    EXPECT_EQ(konfig.result(), QDialog::Accepted);
    // The escape is stored as typed and not turned back into a blank.
    EXPECT_EQ(ini.ReadKey("0", "Sciezka", ""), "/lo%20gi/");
}

namespace {

// The proxy variables of the environment, cleared for a test and put back as they were.
class ProxyEnvironment {
public:
    ProxyEnvironment()
    {
        for (const char* name : kNames) {
            // Keeps nullopt for a variable that was not set. Without that difference the
            // destructor would have to set it to an empty value, and a variable that is set but
            // empty could not be told from a missing one.
            saved_.push_back({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
            qunsetenv(name);
        }
    }
    ~ProxyEnvironment()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                qputenv(name, *value);
            else
                qunsetenv(name);
        }
    }
    // A copy would hold the same saved values and restore them a second time when it ends, perhaps
    // in the middle of a test that still uses the variables.
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

    // Empties the variables between the cases of one test without touching the saved values, so
    // the original environment still comes back at the end.
    static void clear()
    {
        for (const char* name : kNames)
            qunsetenv(name);
    }

private:
    // Both spellings are listed, because on systems with case-sensitive names they are separate
    // variables and either could leak into a test.
    static constexpr const char* kNames[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                             "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY"};
    std::vector<std::pair<const char*, std::optional<QByteArray>>> saved_;
};

}  // namespace

TEST_F(DialogTest, ProxyRoundTripsThroughOkAndReopening)
{
    struct Case {
        int tryb;
        const char* adres;
        const char* login;
        const char* haslo;
    };
    const Case cases[] = {
        {2, "http://proxy.firma.local:3128", "jan", "tajne proxy ąę"},
        {2, "10.0.0.5:8080", "", ""},
        {2, "[fd00::5]:3128", "jan", "haslo-3"},
        {1, "http://proxy.firma.local:3128", "jan", "tajne1"},  // typed, then another way chosen: kept
        {0, "10.0.0.5:8080", "anna", "tajne0"},
    };
    const QStringList items = {"Bez proxy", QString::fromUtf8("Systemowe (zmienne środowiska)"), "Adres:"};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tryb) + " " + c.adres);
        QFile::remove(ini.path());
        // Gives a way that differs from the one to be chosen: 2 becomes 0, 1 becomes 2 and 0
        // becomes 1. OK therefore has to change the key in every case.
        ini.WriteKey("0", "Proxy", QString::number((c.tryb + 1) % 3));  // another way until now
        konfig.show();
        QCoreApplication::processEvents();
        EXPECT_EQ(konfig.proxyTryb()->count(), 3);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(konfig.proxyTryb()->itemText(i), items[i]);
        EXPECT_EQ(konfig.proxyAdres()->placeholderText(), "http://host:port");
        EXPECT_EQ(konfig.proxyHaslo()->echoMode(), QLineEdit::Password);
        const QString haslo = QString::fromUtf8(c.haslo);
        // The fields are enabled for the third way only, so it is chosen first, as a user would
        // have to do, and the way under test is set after the typing. What was typed must survive
        // the fields being disabled.
        konfig.proxyTryb()->setCurrentIndex(2);
        konfig.proxyAdres()->setText(c.adres);
        konfig.proxyLogin()->setText(c.login);
        konfig.proxyHaslo()->setText(haslo);
        konfig.proxyTryb()->setCurrentIndex(c.tryb);
        boxes.boxes.clear();
        konfig.okButton()->click();
        EXPECT_TRUE(boxes.boxes.empty());
        EXPECT_FALSE(konfig.isVisible());
        EXPECT_EQ(konfig.result(), QDialog::Accepted);

        EXPECT_EQ(ini.ReadKey("0", "Proxy", "(brak)"), QString::number(c.tryb));
        EXPECT_EQ(ini.ReadKey("0", "ProxyAdres", "(brak)"), c.adres);
        EXPECT_EQ(ini.ReadKey("0", "ProxyLogin", "(brak)"), *c.login ? c.login : "(brak)")
            << "an empty field over no key writes none";
        const QString stored = ini.ReadKey("0", "ProxyHaslo", "(brak)");
        if (haslo.isEmpty()) {
            EXPECT_EQ(stored, "(brak)");
        } else {
            EXPECT_NE(stored, haslo) << "never in clear";
            EXPECT_EQ(Deszyfruj(kKey, stored), haslo);
            EXPECT_FALSE(QString::fromUtf8(ReadAll(ini.path())).contains(haslo));
        }

        // Opened again: everything as saved.
        konfig.proxyTryb()->setCurrentIndex(c.tryb == 0 ? 1 : 0);
        konfig.proxyAdres()->setText("inny:1");
        konfig.proxyLogin()->clear();
        konfig.proxyHaslo()->setText("inne");
        konfig.show();
        QCoreApplication::processEvents();
        EXPECT_EQ(konfig.proxyTryb()->currentIndex(), c.tryb);
        EXPECT_EQ(konfig.proxyAdres()->text(), c.adres);
        EXPECT_EQ(konfig.proxyLogin()->text(), c.login);
        EXPECT_EQ(konfig.proxyHaslo()->text(), haslo);
        for (QLineEdit* field : {konfig.proxyAdres(), konfig.proxyLogin(), konfig.proxyHaslo()})
            EXPECT_EQ(field->isEnabled(), c.tryb == 2);
        // The hint belongs to the second way alone. isHidden() is used and not isVisible(), since
        // the latter would also be false while the hint's page is not in front.
        EXPECT_EQ(konfig.proxyPodpowiedz()->isHidden(), c.tryb != 1);

        // OK with nothing touched changes no proxy key.
        const QByteArray before = ReadAll(ini.path());
        konfig.okButton()->click();
        // The stored text stays the same when nothing was touched, so an untouched OK leaves the
        // file byte for byte as it was.
        EXPECT_EQ(ini.ReadKey("0", "ProxyHaslo", "(brak)"), stored);
        EXPECT_EQ(ReadAll(ini.path()), before);
    }
}

TEST_F(DialogTest, ProxyKeysOutsideTheirValuesShowNoProxy)
{
    struct Case {
        const char* stored;  // Proxy; nullptr: no key
        int shown;
        const char* after;  // Proxy after OK with nothing touched; nullptr: still no key
    };
    // Only 0, 1 and 2 are ways, and anything else means no proxy: "3", "tak" and "" are shown as 0
    // and written back as "0". Blanks around a number do no harm, as " 1 " is read as 1. A missing
    // key is shown as 0 too but is not added.
    const Case cases[] = {
        {nullptr, 0, nullptr}, {"0", 0, "0"},   {"1", 1, "1"},  {"3", 0, "0"},
        {"tak", 0, "0"},       {" 1 ", 1, "1"}, {"", 0, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(brak)");
        QFile::remove(ini.path());
        ini.WriteKey("0", "Sciezka", "/logi/");
        if (c.stored)
            ini.WriteKey("0", "Proxy", c.stored);
        // What an earlier opening showed does not stay.
        konfig.proxyTryb()->setCurrentIndex(2);
        konfig.proxyAdres()->setText("stary:1");
        konfig.proxyLogin()->setText("stary");
        konfig.proxyHaslo()->setText("stare");
        konfig.FormShow();
        EXPECT_TRUE(boxes.boxes.empty());
        EXPECT_EQ(konfig.proxyTryb()->currentIndex(), c.shown);
        if (c.shown == 0) {
            EXPECT_EQ(konfig.proxyTryb()->currentText(), "Bez proxy");
        }
        for (QLineEdit* field : {konfig.proxyAdres(), konfig.proxyLogin(), konfig.proxyHaslo()}) {
            EXPECT_EQ(field->text(), "");
            EXPECT_FALSE(field->isEnabled());
        }
        EXPECT_EQ(konfig.proxyPodpowiedz()->isHidden(), c.shown != 1);
        konfig.OkClick();
        EXPECT_EQ(ini.ReadKey("0", "Proxy", "(brak)"), c.after ? c.after : "(brak)");
        // The fields are empty and no such keys exist, so OK must not add empty ones.
        for (const char* key : {"ProxyAdres", "ProxyLogin", "ProxyHaslo"})
            EXPECT_EQ(ini.ReadKey("0", key, "(brak)"), "(brak)") << key;
    }
}

TEST_F(DialogTest, ProxyAddressIsKeptWhenAnotherWayIsChosenAndAnEmptyPasswordIsWritten)
{
    ini.WriteKey("0", "Proxy", "2");
    ini.WriteKey("0", "ProxyAdres", "http://proxy:3128");
    ini.WriteKey("0", "ProxyLogin", "jan");
    ini.WriteKey("0", "ProxyHaslo", Szyfruj(kKey, "stare"));
    konfig.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(konfig.proxyHaslo()->text(), "stare");
    // Choosing no proxy disables the fields but keeps their contents, so the address, login and
    // password are written back as they were.
    konfig.proxyTryb()->setCurrentIndex(0);
    EXPECT_FALSE(konfig.proxyAdres()->isEnabled());
    EXPECT_FALSE(konfig.proxyHaslo()->isEnabled());
    konfig.okButton()->click();
    EXPECT_EQ(ini.ReadKey("0", "Proxy", ""), "0");
    EXPECT_EQ(ini.ReadKey("0", "ProxyAdres", ""), "http://proxy:3128");
    EXPECT_EQ(ini.ReadKey("0", "ProxyLogin", ""), "jan");
    EXPECT_EQ(ini.ReadKey("0", "ProxyHaslo", ""), Szyfruj(kKey, "stare"));

    konfig.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(konfig.proxyAdres()->text(), "http://proxy:3128");
    konfig.proxyTryb()->setCurrentIndex(2);
    EXPECT_TRUE(konfig.proxyHaslo()->isEnabled());
    konfig.proxyHaslo()->clear();
    konfig.proxyLogin()->clear();
    konfig.okButton()->click();
    EXPECT_EQ(ini.ReadKey("0", "Proxy", ""), "2");
    // An emptied field is written as an empty value here, because the key exists. Over a missing
    // key the same empty field would add nothing, and the default "(brak)" is what tells the two
    // apart.
    EXPECT_EQ(ini.ReadKey("0", "ProxyLogin", "(brak)"), "");
    EXPECT_EQ(ini.ReadKey("0", "ProxyHaslo", "(brak)"), "") << "an empty field writes an empty password";
}

TEST_F(DialogTest, ProxyRefusesAnAddressItCannotUse)
{
    const QString form = QString::fromUtf8("Adres proxy musi mieć postać http://host:port lub host:port");
    struct Case {
        QString adres;
        QString text;
    } cases[] = {
        {"", QString::fromUtf8("Proszę podać adres proxy")},
        {"https://x:1", form + QString::fromUtf8(" (proxy „https://” nie jest obsługiwane).")},
        {"ftp://x", form + QString::fromUtf8(" (proxy „ftp://” nie jest obsługiwane).")},
        {"socks5://h:1080", form + QString::fromUtf8(" (proxy „socks5://” nie jest obsługiwane).")},
        {"a b:1", QString::fromUtf8("Adres proxy nie może zawierać spacji.")},
        {"h:1 ", QString::fromUtf8("Adres proxy nie może zawierać spacji.")},
        {"h:1\r\n", QString::fromUtf8("Adres proxy nie może zawierać końca wiersza.")},
        {"h:1\nx", QString::fromUtf8("Adres proxy nie może zawierać końca wiersza.")},
        {"h:1\tx", QString::fromUtf8("Adres proxy nie może zawierać znaków sterujących.")},
        {"http://jan:tajne@h:1", QString::fromUtf8("Adres proxy nie może zawierać znaku „@”: login i hasło wpisz w "
                                                   "polach „Login proxy” i „Hasło proxy”.")},
        {"http://h", form + "."},
        {"h", form + "."},
        {"h:", form + "."},
        {"h:0", form + "."},
        {"h:65536", form + "."},
        {"h:80/sciezka", form + "."},
        {":3128", form + "."},
        {"://h:1", form + "."},
        {"[::1]", form + "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.adres.toStdString());
        QFile::remove(ini.path());
        konfig.show();
        QCoreApplication::processEvents();
        konfig.tabs()->setCurrentIndex(0);
        konfig.proxyTryb()->setCurrentIndex(2);
        konfig.proxyAdres()->setText(c.adres);
        // The same word as in the row with a login inside the address, so one check shows that the
        // box repeats neither the typed address nor the password field.
        konfig.proxyHaslo()->setText("tajne");
        boxes.boxes.clear();
        konfig.okButton()->click();
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].kind, Dialogs::Kind::Warning);
        EXPECT_EQ(boxes.boxes[0].text, c.text);
        EXPECT_FALSE(boxes.boxes[0].text.contains("tajne")) << "the box does not repeat the password";
        EXPECT_TRUE(konfig.isVisible()) << "the dialog stays open";
        EXPECT_EQ(konfig.tabs()->currentIndex(), 1) << "on the page of the proxy";
        EXPECT_EQ(konfig.focusWidget(), konfig.proxyAdres());
        EXPECT_EQ(konfig.proxyAdres()->text(), c.adres) << "what the user typed stays";
        EXPECT_FALSE(QFile::exists(ini.path())) << "nothing written";
        // The same text with another way chosen is not looked at.
        konfig.proxyTryb()->setCurrentIndex(0);
        // The address is checked only when it is going to be used. With no proxy chosen, OK stores
        // the text unchanged, even if it would be refused otherwise, and leaves the key out when
        // the text is empty.
        konfig.okButton()->click();
        EXPECT_EQ(konfig.result(), QDialog::Accepted);
        EXPECT_FALSE(konfig.isVisible());
        EXPECT_EQ(ini.ReadKey("0", "ProxyAdres", "(brak)"), c.adres.isEmpty() ? "(brak)" : c.adres);
    }

    // The scheme may be in capitals and a single '/' may follow the port. Both are stored as typed
    // and not tidied up.
    for (const char* good : {"http://proxy.firma.local:3128", "HTTP://proxy:8080/", "10.0.0.5:8080", "[::1]:3128",
                             "proxy_1.firma:65535"}) {
        SCOPED_TRACE(good);
        QFile::remove(ini.path());
        konfig.show();
        QCoreApplication::processEvents();
        konfig.proxyTryb()->setCurrentIndex(2);
        konfig.proxyAdres()->setText(good);
        boxes.boxes.clear();
        konfig.okButton()->click();
        EXPECT_TRUE(boxes.boxes.empty());
        EXPECT_EQ(konfig.result(), QDialog::Accepted);
        EXPECT_EQ(ini.ReadKey("0", "ProxyAdres", ""), good);
        EXPECT_EQ(ini.ReadKey("0", "Proxy", ""), "2");
    }
}

TEST_F(DialogTest, CancelWritesNoProxyKey)
{
    ini.WriteKey("0", "Proxy", "1");
    ini.WriteKey("0", "ProxyAdres", "http://proxy:3128");
    const QByteArray before = ReadAll(ini.path());
    konfig.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(konfig.proxyTryb()->currentIndex(), 1);
    // The stored way is 1 with an address. All four controls are changed before "Anuluj", so any
    // one of them reaching the file would alter its bytes.
    konfig.proxyTryb()->setCurrentIndex(2);
    konfig.proxyAdres()->setText("10.0.0.9:8080");
    konfig.proxyLogin()->setText("jan");
    konfig.proxyHaslo()->setText("tajne");
    konfig.anulujButton()->click();
    EXPECT_EQ(konfig.result(), QDialog::Rejected);
    EXPECT_EQ(ReadAll(ini.path()), before);
}

TEST_F(DialogTest, ProxyPasswordThatCannotBeUnscrambledShowsEmpty)
{
    ini.WriteKey("0", "Proxy", "2");
    ini.WriteKey("0", "ProxyAdres", "http://proxy:3128");
    ini.WriteKey("0", "ProxyLogin", "jan");
    ini.WriteKey("0", "ProxyHaslo", Szyfruj(kKey, "stare"));
    ini.WriteKey("0", "TestTime", "120");
    // Set after the password was scrambled and stored, so the value in the file is good and just
    // the reading of it fails.
    unscramblerFails = true;
    konfig.show();
    QCoreApplication::processEvents();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].kind, Dialogs::Kind::Critical);
    EXPECT_EQ(boxes.boxes[0].text, "Brak pliku klucza /app/velkor.key.");
    EXPECT_EQ(konfig.proxyHaslo()->text(), "");
    EXPECT_EQ(konfig.proxyAdres()->text(), "http://proxy:3128") << "everything else loads";
    EXPECT_EQ(konfig.proxyLogin()->text(), "jan");
    EXPECT_EQ(konfig.proxyTryb()->currentIndex(), 2);
    EXPECT_EQ(konfig.testTime()->value(), 120);
    konfig.okButton()->click();
    EXPECT_EQ(konfig.result(), QDialog::Accepted);
    // The default "(brak)" shows that the key is present and empty: OK writes the field as it is
    // shown.
    EXPECT_EQ(ini.ReadKey("0", "ProxyHaslo", "(brak)"), "") << "the field was empty";
    EXPECT_EQ(ini.ReadKey("0", "ProxyAdres", ""), "http://proxy:3128");
}

TEST_F(DialogTest, ProxyPasswordThatCannotBeScrambledWritesNothing)
{
    ini.WriteKey("0", "TestTime", "120");
    const QByteArray before = ReadAll(ini.path());
    konfig.show();
    QCoreApplication::processEvents();
    konfig.proxyTryb()->setCurrentIndex(2);
    konfig.proxyAdres()->setText("proxy:3128");
    konfig.proxyHaslo()->setText("nowe");
    // A second change, unrelated to the proxy. It must not reach the file either, which shows that
    // the password is scrambled before any option is written.
    konfig.testTime()->setValue(300);
    scramblerFails = true;
    boxes.boxes.clear();
    konfig.okButton()->click();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].kind, Dialogs::Kind::Critical);
    EXPECT_EQ(boxes.boxes[0].text, "Unable to write to /nie/ma/velkor.key.");
    EXPECT_TRUE(konfig.isVisible()) << "the dialog stays open";
    // The focus goes to the password, the field whose value could not be stored. The typed values
    // are still there, so the second OK below succeeds without typing anything again.
    EXPECT_EQ(konfig.focusWidget(), konfig.proxyHaslo());
    EXPECT_EQ(ReadAll(ini.path()), before) << "not one key written";

    scramblerFails = false;
    konfig.okButton()->click();
    EXPECT_FALSE(konfig.isVisible());
    EXPECT_EQ(Deszyfruj(kKey, ini.ReadKey("0", "ProxyHaslo", "")), "nowe");
    EXPECT_EQ(ini.ReadKey("0", "TestTime", ""), "300");
}

TEST_F(DialogTest, ProxyHintTellsWhatTheEnvironmentSaysWithoutPasswords)
{
    ProxyEnvironment environment;
    struct Case {
        std::vector<std::pair<const char*, const char*>> set;
        const char* shown;
    };
    // For https the lower-case name wins over the upper-case one, and HTTP_PROXY in capitals is
    // left out, as the row with ALL_PROXY shows. The login is cut at the last '@':
    // "jan:se@kr/et@h:2" becomes "h:2", although the password contains '@' and '/'. no_proxy is
    // shown along with a proxy but does not count as one. Line breaks in a value appear as %0D%0A
    // and cannot start a new line of the hint.
    const Case cases[] = {
        {{{"https_proxy", "http://u:sekret@h:1"}}, "https_proxy = http://h:1"},
        {{}, "zmienne środowiska nie wskazują proxy"},
        {{{"no_proxy", "localhost"}}, "zmienne środowiska nie wskazują proxy"},
        {{{"HTTPS_PROXY", "jan:se@kr/et@h:2"}, {"http_proxy", "http://h:3"}, {"no_proxy", "localhost,.firma"}},
         "HTTPS_PROXY = h:2\nhttp_proxy = http://h:3\nno_proxy = localhost,.firma"},
        {{{"https_proxy", "http://h:4"}, {"HTTPS_PROXY", "http://inny:5"}, {"http_proxy", "http://h:4"}},
         "https_proxy = http://h:4\nhttp_proxy = http://h:4"},
        {{{"all_proxy", "http://a:b/c@h:6"}}, "all_proxy = http://h:6"},
        {{{"ALL_PROXY", "http://h:8"}, {"HTTP_PROXY", "http://nie:9"}}, "ALL_PROXY = http://h:8"},
        {{{"http_proxy", "http://h:7\r\nx"}}, "http_proxy = http://h:7%0D%0Ax"},
    };
    konfig.show();
    QCoreApplication::processEvents();
    konfig.tabs()->setCurrentIndex(1);
    QLabel* hint = konfig.proxyPodpowiedz();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        ProxyEnvironment::clear();
        for (const auto& [name, value] : c.set)
            qputenv(name, value);
        // Leaves the second way and comes back to it, because choosing it is what reads the
        // environment again after the variables have changed.
        konfig.proxyTryb()->setCurrentIndex(0);
        EXPECT_TRUE(hint->isHidden());
        konfig.proxyTryb()->setCurrentIndex(1);
        EXPECT_FALSE(hint->isHidden());
        EXPECT_TRUE(hint->isVisible());
        EXPECT_EQ(hint->text(), QString::fromUtf8(c.shown));
        // As plain text, a value from the environment that looks like markup is shown as it is and
        // not interpreted.
        EXPECT_EQ(hint->textFormat(), Qt::PlainText);
        // Parts of the logins and passwords from the cases above. The tool tip is searched as
        // well, since it is another place where the raw value could appear.
        for (const QString secret : {"sekret", "se@kr", "et@", "u:", "jan", "a:b"}) {
            EXPECT_FALSE(hint->text().contains(secret)) << secret.toStdString();
            EXPECT_FALSE(hint->toolTip().contains(secret)) << secret.toStdString();
        }
        for (QLineEdit* field : {konfig.proxyAdres(), konfig.proxyLogin(), konfig.proxyHaslo()})
            EXPECT_FALSE(field->isEnabled());
        konfig.proxyTryb()->setCurrentIndex(2);
        EXPECT_TRUE(hint->isHidden());
    }

    // Read anew when the dialog opens with "Systemowe" stored.
    konfig.hide();
    ini.WriteKey("0", "Proxy", "1");
    ProxyEnvironment::clear();
    qputenv("http_proxy", "http://nowy:8080");
    konfig.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(hint->text(), "http_proxy = http://nowy:8080");
    EXPECT_FALSE(hint->isHidden());
}

// The server's rules in the editor: the patterns as one key, one a line, blanks and blank lines
// left out; the hours of a log without change; both gone when emptied.
TEST_F(DialogTest, EditorRulesRoundTripThroughConfig)
{
    addServer(2, "beta");
    openEditor("2");
    EXPECT_EQ(editor.pomijaj()->toPlainText(), "");
    EXPECT_EQ(editor.logBezZmian()->value(), 0);
    EXPECT_EQ(editor.logBezZmian()->maximum(), 8760);
    // Five lines go in and three patterns come out: "test-*" loses its blanks, the empty line and
    // the one with a blank and a tab disappear, and so does the last line break. Blanks inside a
    // pattern are not the matter here.
    editor.pomijaj()->setPlainText("  test-*  \n\n re:^tmp\n \t \nkomunikat:brak*\n");
    editor.logBezZmian()->setValue(6);
    editor.zapiszButton()->click();
    EXPECT_TRUE(boxes.boxes.empty());
    ASSERT_FALSE(editor.isVisible());
    EXPECT_EQ(ini.ReadKey("2", "Pomijaj", "brak"), "test-*\nre:^tmp\nkomunikat:brak*");
    EXPECT_EQ(ini.ReadKey("2", "LogBezZmian", "brak"), "6");
    EXPECT_EQ(sectionKeys("2"), QStringList({"Nazwa", "IP", "Login", "Haslo", "Uwagi", "SSL", "Pomijaj", "LogBezZmian"}))
        << "one line each: the line breaks are escaped";

    // The monitor reads what the editor wrote.
    TSrvTable table;
    // Reads the file by the path the monitor uses and not through the editor. The index in the
    // table is the slot, so entry 2 must hold the patterns as separate items and the hours as a
    // number.
    WczytajDaneSerwerow(table, ini, TSystemClock());
    EXPECT_EQ(table[2].Pomijaj, QStringList({"test-*", "re:^tmp", "komunikat:brak*"}));
    EXPECT_EQ(table[2].LogBezZmian, 6);

    openEditor("2");
    EXPECT_EQ(editor.pomijaj()->toPlainText(), "test-*\nre:^tmp\nkomunikat:brak*");
    EXPECT_EQ(editor.logBezZmian()->value(), 6);
    editor.anulujButton()->click();

    // A new server starts without the rules of the last one edited.
    openEditor("0");
    EXPECT_EQ(editor.pomijaj()->toPlainText(), "");
    EXPECT_EQ(editor.logBezZmian()->value(), 0);
    editor.anulujButton()->click();

    // Emptied, the keys go.
    openEditor("2");
    // White space alone counts as no pattern and 0 as no limit. Both keys are then removed, not
    // written as empty or "0", and the section is back to its six keys.
    editor.pomijaj()->setPlainText(" \n\n");
    editor.logBezZmian()->setValue(0);
    editor.zapiszButton()->click();
    ASSERT_FALSE(editor.isVisible());
    EXPECT_EQ(ini.ReadKey("2", "Pomijaj", "brak"), "brak");
    EXPECT_EQ(ini.ReadKey("2", "LogBezZmian", "brak"), "brak");
    EXPECT_EQ(sectionKeys("2"), QStringList({"Nazwa", "IP", "Login", "Haslo", "Uwagi", "SSL"}));
}

TEST_F(DialogTest, EditorShowsAHandWrittenLimitAsTheMonitorTakesIt)
{
    // The range is 1 to 8760, and 0 means no limit. A value outside is not moved to the nearest
    // end, as Historia is in the options: "8761" and "-5" both show 0, just like text that is no
    // number.
    const std::pair<const char*, int> cases[] = {
        {"12", 12}, {" 8760 ", 8760}, {"1", 1}, {"0", 0}, {"8761", 0}, {"-5", 0}, {"6h", 0}, {"", 0},
    };
    addServer(1, "alfa");
    for (const auto& [stored, shown] : cases) {
        SCOPED_TRACE(stored);
        ini.WriteKey("1", "LogBezZmian", stored);
        openEditor("1");
        EXPECT_EQ(editor.logBezZmian()->value(), shown);
        editor.anulujButton()->click();
    }
}

// A pattern the monitor cannot use is refused with its line (blank lines count) and the reason;
// the focus goes to that line and nothing is written.
TEST_F(DialogTest, EditorRefusesAPatternItCannotUseWithItsLine)
{
    struct Case {
        const char* id;  // "0": a new server
        const char* text;
        int line;
        const char* bad;  // the pattern as checked
    };
    const Case cases[] = {
        {"2", "re:(", 1, "re:("},
        {"2", "ok-*\n\nre:", 3, "re:"},
        {"2", "test-*\nkomunikat:", 2, "komunikat:"},
        {"2", "a\nb\n\n   re:[a-  ", 4, "re:[a-"},
        {"2", "dobry\nre:(\nzdarzenie:", 2, "re:("},
        {"2", "urządzenie:re:a{2,1}", 1, "urządzenie:re:a{2,1}"},
        {"0", "\n\nzdarzenie:  ", 3, "zdarzenie:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QFile::remove(ini.path());
        addServer(2, "beta");
        const QByteArray before = ReadAll(ini.path());
        boxes.boxes.clear();
        openEditor(c.id);
        if (QString(c.id) == "0")
            fill("nowy", "10.0.0.1", "u", "p");
        editor.pomijaj()->setPlainText(QString::fromUtf8(c.text));
        editor.logBezZmian()->setValue(5);
        editor.zapiszButton()->click();
        // The reason is taken from the function that checks patterns, so this test fixes the line
        // number and the form of the message and not the wording of each reason. It must not be
        // empty, or the pattern would be a usable one.
        const QString reason = BladWzorca(QString::fromUtf8(c.bad));
        ASSERT_FALSE(reason.isEmpty());
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].kind, Dialogs::Kind::Warning);
        EXPECT_EQ(boxes.boxes[0].text, QStringLiteral("Pomijane wiersze, wiersz %1: ").arg(c.line) + reason);
        EXPECT_TRUE(editor.isVisible());
        EXPECT_FALSE(editor.Zapis);
        EXPECT_EQ(editor.focusWidget(), editor.pomijaj());
        // Blocks are counted from 0 and the message from 1, hence the difference.
        EXPECT_EQ(editor.pomijaj()->textCursor().blockNumber(), c.line - 1);
        EXPECT_EQ(ReadAll(ini.path()), before);
        editor.anulujButton()->click();
        EXPECT_FALSE(editor.isVisible());
        EXPECT_EQ(ReadAll(ini.path()), before);
    }
}

TEST_F(DialogTest, EditorLeavesAFileWithoutRulesByteForByte)
{
    addServer(1, "alfa");
    addServer(2, "beta");
    // A key that none of the editor's controls tested here writes. It stands after the six usual
    // keys and must keep both its value and its place.
    ini.WriteKey("2", "Pin", "sha256//AAAA");
    const QByteArray before = ReadAll(ini.path());
    for (const QString id : {"1", "2"}) {
        SCOPED_TRACE(id.toStdString());
        openEditor(id);
        // Typed and taken back counts as untouched.
        editor.pomijaj()->setPlainText("test-*");
        editor.logBezZmian()->setValue(3);
        // Ends with blank lines and not with an empty text. Both mean no patterns, so the editor
        // must compare the cleaned patterns and not the raw text of the box.
        editor.pomijaj()->setPlainText("\n  \n");
        editor.logBezZmian()->setValue(0);
        editor.zapiszButton()->click();
        EXPECT_TRUE(boxes.boxes.empty());
        ASSERT_FALSE(editor.isVisible());
        EXPECT_EQ(ReadAll(ini.path()), before);
    }
}

namespace {

// The monitor's mutes and acknowledgements as the page "Reguły" sees them, with what it was asked.
struct FakeRules {
    std::vector<TWyciszenieUrzadzenia> mutes;
    std::vector<std::pair<QString, QString>> acks;
    std::vector<std::pair<QString, QString>> revoked, undone;
    int listings = 0;

    // The hooks refer to this object, so it has to live as long as the dialog may call them. The
    // lists can be changed from outside at any time, which is how a test imitates a mute that
    // arrives while the dialog is open.
    TRegulyHooks hooks()
    {
        TRegulyHooks h;
        h.wyciszenia = [this] {
            ++listings;
            return mutes;
        };
        h.odwolaj = [this](const QString& serwer, const QString& urzadzenie) {
            // Noted before the search, so a request with names that match nothing would be seen
            // too. The answer is whether anything was removed, taken from the count that
            // std::erase_if returns.
            revoked.emplace_back(serwer, urzadzenie);
            return std::erase_if(mutes, [&](const TWyciszenieUrzadzenia& w) {
                       return w.Serwer == serwer && w.Urzadzenie == urzadzenie;
                   }) > 0;
        };
        h.potwierdzenia = [this] { return acks; };
        h.cofnij = [this](const QString& serwer, const QString& urzadzenie) {
            undone.emplace_back(serwer, urzadzenie);
            return std::erase(acks, std::pair(serwer, urzadzenie)) > 0;
        };
        return h;
    }
};

// Joins all the columns of a row with '|', so one comparison covers the contents and their order.
// An empty cell stays visible: a device without a name gives "|alfa|do odwołania".
QStringList rows(const QTreeWidget* list)
{
    QStringList out;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QStringList cells;
        for (int c = 0; c < list->columnCount(); ++c)
            cells << list->topLevelItem(i)->text(c);
        out << cells.join(u'|');
    }
    return out;
}

void selectRow(QTreeWidget* list, int row)
{
    // Clears first, so that the given row is the only one selected. The row must exist, as
    // topLevelItem() gives null for an index out of range.
    list->clearSelection();
    list->topLevelItem(row)->setSelected(true);
}

}  // namespace

TEST_F(DialogTest, RulesPageListsMutesAndAcknowledgementsAndEndsThem)
{
    // Without hooks both lists stay empty and their buttons do nothing.
    konfig.FormShow();
    EXPECT_EQ(konfig.wyciszone()->topLevelItemCount(), 0);
    EXPECT_EQ(konfig.potwierdzone()->topLevelItemCount(), 0);
    EXPECT_FALSE(konfig.zakonczWyciszenieButton()->isEnabled());
    EXPECT_FALSE(konfig.cofnijPotwierdzenieButton()->isEnabled());

    FakeRules fake;
    // A mute names the server first and the device second, while the page shows the device first.
    // An end of 0 means until revoked and is shown as "do odwołania"; the other one is a day count
    // that must come out as the date and time it was made from.
    fake.mutes = {{"alfa", "czujnik-1", 0},
                  {"beta", "UPS", ToDayCount(QDateTime(QDate(2031, 5, 6), QTime(7, 8)))},
                  {"alfa", "", 0}};
    fake.acks = {{"alfa", "drukarka"}, {"gamma", "brama"}};
    konfig.SetRegulyHooks(fake.hooks());
    konfig.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(konfig.tabs()->tabText(konfig.tabs()->indexOf(konfig.regulyPage())), QString::fromUtf8("Reguły"));
    EXPECT_EQ(rows(konfig.wyciszone()),
              QStringList({QString::fromUtf8("czujnik-1|alfa|do odwołania"), "UPS|beta|2031-05-06 07:08",
                           QString::fromUtf8("|alfa|do odwołania")}));
    EXPECT_EQ(rows(konfig.potwierdzone()), QStringList({"drukarka|alfa", "brama|gamma"}));
    // The lists are filled now, but the buttons depend on the selection and not on whether there
    // are rows.
    EXPECT_FALSE(konfig.zakonczWyciszenieButton()->isEnabled()) << "nothing selected";

    selectRow(konfig.wyciszone(), 1);
    ASSERT_TRUE(konfig.zakonczWyciszenieButton()->isEnabled());
    konfig.zakonczWyciszenieButton()->click();
    EXPECT_EQ(fake.revoked, (std::vector<std::pair<QString, QString>>{{"beta", "UPS"}}));
    EXPECT_EQ(rows(konfig.wyciszone()),
              QStringList({QString::fromUtf8("czujnik-1|alfa|do odwołania"), QString::fromUtf8("|alfa|do odwołania")}));
    EXPECT_FALSE(konfig.zakonczWyciszenieButton()->isEnabled());

    // After "beta" has gone, row 1 is the mute without a device name. The empty name must be
    // passed on as it is and not be taken for "nothing selected".
    selectRow(konfig.wyciszone(), 1);  // a device without a name is one too
    konfig.zakonczWyciszenieButton()->click();
    EXPECT_EQ(fake.revoked.back(), (std::pair<QString, QString>("alfa", "")));
    EXPECT_EQ(konfig.wyciszone()->topLevelItemCount(), 1);

    selectRow(konfig.potwierdzone(), 0);
    ASSERT_TRUE(konfig.cofnijPotwierdzenieButton()->isEnabled());
    konfig.cofnijPotwierdzenieButton()->click();
    EXPECT_EQ(fake.undone, (std::vector<std::pair<QString, QString>>{{"alfa", "drukarka"}}));
    EXPECT_EQ(rows(konfig.potwierdzone()), QStringList({"brama|gamma"}));
    EXPECT_EQ(fake.revoked.size(), 2u) << "each button its own hook";

    // A mute that came while the dialog was open shows when the page is turned to, and at the next opening.
    fake.mutes.push_back({"delta", "kamera", 0});
    // The page is already in front, so it has to be left and entered again: turning to it is what
    // asks the hooks for the current lists.
    konfig.tabs()->setCurrentIndex(0);
    konfig.tabs()->setCurrentWidget(konfig.regulyPage());
    EXPECT_EQ(konfig.wyciszone()->topLevelItemCount(), 2);
    fake.acks.push_back({"delta", "kamera"});
    konfig.hide();
    konfig.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(rows(konfig.potwierdzone()), QStringList({"brama|gamma", "kamera|delta"}));
    EXPECT_TRUE(ReadAll(ini.path()).isEmpty()) << "mutes and acknowledgements are not config.ini's";
}

// Removes the first line that starts with prefix.
static QByteArray withoutLine(const QByteArray& file, const QByteArray& prefix)
{
    // Works on bytes and leaves the other lines as they are, so the result is exactly the file
    // that is expected after one key has been deleted. If no line starts with the prefix, the file
    // comes back unchanged.
    QList<QByteArray> lines = file.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (lines[i].startsWith(prefix)) {
            lines.removeAt(i);
            // Stops at the first match, as the same key can stand in several sections. Callers put
            // the start of the value into the prefix to reach the right one, for example
            // "LogBezZmian=6" and not the "LogBezZmian=12" of another server.
            break;
        }
    return lines.join('\n');
}

TEST_F(DialogTest, RulesPageListsServerRulesAndItsButtonsDeleteExactlyTheirKey)
{
    // The names are chosen so that their order differs from that of the slots: "alfa" is in slot 3
    // and "omega" in slot 1. A button that took the row number for the slot would delete the key
    // of another server.
    addServer(1, "omega");
    ini.WriteKey("1", "Pomijaj", "komunikat:brak*");
    addServer(2, "beta");  // no rules: no row
    addServer(3, "alfa");
    ini.WriteKey("3", "Pomijaj", "test-*\nre:^tmp");
    ini.WriteKey("3", "LogBezZmian", "6");
    addServer(4, "gamma");
    ini.WriteKey("4", "LogBezZmian", "12");
    addServer(5, "delta");  // nothing the monitor would use: no row
    ini.WriteKey("5", "Pomijaj", "\n \n");
    ini.WriteKey("5", "LogBezZmian", "0");
    konfig.show();
    QCoreApplication::processEvents();
    QTreeWidget* list = konfig.regulySerwerow();
    // The patterns are joined by commas on one row and the limit is shown in hours. A rule that
    // the server does not have appears as a dash, while a server with neither rule has no row.
    EXPECT_EQ(rows(list), QStringList({QString::fromUtf8("alfa|test-*, re:^tmp|6 h"), QString::fromUtf8("gamma|—|12 h"),
                                       QString::fromUtf8("omega|komunikat:brak*|—")}));
    EXPECT_FALSE(konfig.usunPomijanieButton()->isEnabled());
    EXPECT_FALSE(konfig.wylaczLimitButton()->isEnabled());

    // Each button only where its rule is.
    selectRow(list, 1);
    EXPECT_FALSE(konfig.usunPomijanieButton()->isEnabled());
    EXPECT_TRUE(konfig.wylaczLimitButton()->isEnabled());
    selectRow(list, 2);
    EXPECT_TRUE(konfig.usunPomijanieButton()->isEnabled());
    EXPECT_FALSE(konfig.wylaczLimitButton()->isEnabled());
    QByteArray before = ReadAll(ini.path());
    // Calls the handler directly, past the disabled button. The selected server "omega" has no
    // limit, so the handler itself must also leave the file alone.
    konfig.WylaczLimitClick();
    EXPECT_EQ(ReadAll(ini.path()), before);

    // "Wyłącz limit" at once, without asking.
    selectRow(list, 0);
    // Selecting "alfa", which has both rules, enables the button. A disabled one would ignore
    // click() and the checks below would fail without saying why.
    ASSERT_TRUE(konfig.wylaczLimitButton()->isEnabled());
    konfig.wylaczLimitButton()->click();
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(ReadAll(ini.path()), withoutLine(before, "LogBezZmian=6"));
    EXPECT_EQ(rows(list), QStringList({QString::fromUtf8("alfa|test-*, re:^tmp|—"), QString::fromUtf8("gamma|—|12 h"),
                                       QString::fromUtf8("omega|komunikat:brak*|—")}));

    // "Usuń pomijanie" asks first: typed patterns are not lost by a slip.
    before = ReadAll(ini.path());
    // The list was filled again after the limit was removed, so the row has to be selected anew.
    // "alfa" keeps its row because its patterns are still there.
    selectRow(list, 0);
    boxes.answers = {QMessageBox::No};
    konfig.usunPomijanieButton()->click();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].kind, Dialogs::Kind::Confirmation);
    EXPECT_TRUE(boxes.boxes[0].text.contains(QString::fromUtf8("„alfa”"))) << boxes.boxes[0].text.toStdString();
    EXPECT_EQ(ReadAll(ini.path()), before);
    boxes.answers = {QMessageBox::Yes};
    konfig.usunPomijanieButton()->click();
    const QByteArray expected = withoutLine(before, "Pomijaj=test-*");
    // Guards the comparison that follows: had the prefix matched no line, both files would be
    // equal and the check would compare with the wrong one.
    ASSERT_NE(expected, before);
    EXPECT_EQ(ReadAll(ini.path()), expected);
    EXPECT_EQ(ini.ReadKey("3", "Pomijaj", "brak"), "brak");
    EXPECT_EQ(ini.ReadKey("1", "Pomijaj", "brak"), "komunikat:brak*");
    EXPECT_EQ(rows(list), QStringList({QString::fromUtf8("gamma|—|12 h"), QString::fromUtf8("omega|komunikat:brak*|—")}))
        << "a server without rules leaves the list";

    // A server's rules saved by the editor show when the page is turned to.
    konfig.tabs()->setCurrentIndex(0);
    // Written past the dialog, like a save from elsewhere. Page 0 was turned to first, so that
    // going back to the rules page fills the list again and "beta" comes out on top.
    ini.WriteKey("2", "LogBezZmian", "1");
    konfig.tabs()->setCurrentWidget(konfig.regulyPage());
    EXPECT_EQ(rows(list).first(), QString::fromUtf8("beta|—|1 h"));
}
