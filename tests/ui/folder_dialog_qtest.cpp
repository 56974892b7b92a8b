// The hot-folder editor offscreen: the dialog's record and its folder check, the table's texts, and
// the tab's buttons over the working list.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>
#include <functional>

#include "app/fsutil.h"
#include "support/test_support.h"
#include "ui/folder_dialog.h"
#include "next_modal.h"

using namespace kestrel;
using app::Json;

namespace {

// Drives the hot-folder editor from three sides: the short texts of the table, the record a dialog
// returns, and the tab's add, change and remove over its working list. Folders are JSON records;
// the tab hands one to a dialog, and only an accepted dialog puts its record back into the list.
// Dialogs and warnings block their caller, so each test arms when_modal first and acts from inside
// the callback.
std::vector<std::string> keys(const Json& record) {
    std::vector<std::string> out;
    for (auto& [k, v] : record.items()) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

class FolderEditorTest : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void settings_column_shows_each_part_in_short() {
        // Every part differs from its default, so the text has to name each of them, in a fixed
        // order: orientation, copies, paper, scale.
        Json full{{"path", "/in"},
                  {"copies", 3},
                  {"paper", "A5"},
                  {"orientation", "horizontal"},
                  {"scale", "none"}};
        QCOMPARE(ui::folder_settings_text(full), QString("хориз., 3 копия, A5, Реален размер (1:1)"));
        ui::FoldersTab tab([] { return std::vector<std::string>{}; });
        // The second record has only a path and shows what the table says for absent keys; the
        // third turns the last two columns away from those defaults.
        tab.set_folders(
            {full, Json{{"path", "/only"}}, Json{{"path", "/d"}, {"after", "delete"}, {"enabled", false}}});
        auto* t = tab.table();
        QCOMPARE(t->rowCount(), 3);
        QCOMPARE(t->item(1, 0)->text(), QString("/only"));
        QCOMPARE(t->item(1, 1)->text(), QString("по подразбиране"));
        QCOMPARE(t->item(1, 2)->text(), QString("Впиши в листа"));
        QCOMPARE(t->item(1, 3)->text(), QString("→ Отпечатани"));
        QCOMPARE(t->item(1, 4)->text(), QString("да"));
        QCOMPARE(t->item(2, 3)->text(), QString("изтрий"));
        QCOMPARE(t->item(2, 4)->text(), QString("не"));
    }

    void the_dialog_stores_exactly_its_keys() {
        test::TempDir dir;
        // A record as someone might write it by hand: spaces around the path, a printer not in the
        // list, two keys the dialog does not keep, and an unknown scale.
        Json hand{{"path", "  " + app::path_text(dir.path()) + "  "},
                  {"printer", "Изчезнал"},
                  {"duplex", "long"},
                  {"color", "mono"},
                  {"paper", "A5"},
                  {"scale", "bogus"},
                  {"copies", 2}};
        ui::FolderDialog d(nullptr, {"Office", "Label"}, hand);
        QCOMPARE(d.printer_box()->currentText(), QString("Принтерът по подразбиране"));
        QCOMPARE(d.scale_box()->currentIndex(), 0);  // unknown key: the first item
        Json r = d.record();
        // duplex and color are gone, while after, enabled and orientation were added with their
        // defaults. The sorted list makes the comparison independent of key order.
        QCOMPARE(keys(r), (std::vector<std::string>{"after", "copies", "enabled", "orientation", "paper",
                                                    "path", "printer", "scale"}));
        QCOMPARE(r["path"].get<std::string>(), app::path_text(dir.path()));
        // The vanished printer is stored as an empty name, which goes with the default-printer
        // entry chosen above.
        QCOMPARE(r["printer"].get<std::string>(), std::string());
        QCOMPARE(r["copies"].get<int>(), 2);
        QCOMPARE(r["orientation"].get<std::string>(), std::string("vertical"));
        QCOMPARE(r["after"].get<std::string>(), std::string("move"));
        QCOMPARE(r["enabled"].get<bool>(), true);

        d.paper_box()->setCurrentText("");  // emptied: the key goes
        QVERIFY(!d.record().contains("paper"));
        d.paper_box()->setCurrentText(" 120x80 ");  // typed by hand: kept as typed, trimmed
        QCOMPARE(d.record()["paper"].get<std::string>(), std::string("120x80"));
        // Entry 0 is the default printer, so the given names start at 1: Office is 1 and Label is
        // 2.
        d.printer_box()->setCurrentIndex(2);
        QCOMPARE(d.record()["printer"].get<std::string>(), std::string("Label"));
    }

    void ok_refuses_a_path_that_is_not_a_folder() {
        test::TempDir dir;
        ui::FolderDialog d(nullptr, {}, Json{{"path", app::path_text(dir.path() / "nope")}});
        QString warned;
        // Closes whatever opened, message box or not, so accept can return; a wrong kind of window
        // then shows as an empty warning text.
        test::when_modal([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box) warned = box->text();
            w->close();
        });
        d.show();
        d.accept();
        QCOMPARE(warned, QString("Избери съществуваща папка."));
        // The refusal leaves the dialog open with its result unchanged, so the same dialog can be
        // corrected and accepted below.
        QVERIFY(d.isVisible());
        QCOMPARE(d.result(), int(QDialog::Rejected));
        d.path_field()->setText(QString::fromStdString(app::path_text(dir.path())));
        d.accept();
        QCOMPARE(d.result(), int(QDialog::Accepted));
    }

    void the_tab_adds_changes_and_removes_only_what_it_is_asked_to() {
        test::TempDir dir;
        ui::FoldersTab tab([] { return std::vector<std::string>{"Office"}; });
        tab.set_folders({Json{{"path", "/a"}}, Json{{"path", "/b"}}});
        // Leaves no current row, so remove, open and edit have nothing to act on and must return
        // without a dialog, which would block the test here.
        tab.table()->setCurrentCell(-1, -1);
        tab.remove_folder();
        tab.open_folder();
        tab.edit_folder(tab.table()->currentRow());  // no row: no dialog
        QCOMPARE(tab.folders().size(), std::size_t(2));

        // Add: the dialog filled and confirmed appends the record.
        test::when_modal([&](QWidget*) {
            auto* d = tab.open_dialog();
            d->path_field()->setText(QString::fromStdString(app::path_text(dir.path())));
            d->printer_box()->setCurrentIndex(1);
            d->copies_box()->setValue(4);
            d->accept();
        });
        // There is no row yet, so the index is -1. The true flag tells this call from the one
        // above, where -1 meant that nothing was selected.
        tab.edit_folder(-1, true);
        QCOMPARE(tab.folders().size(), std::size_t(3));
        QCOMPARE(tab.folders()[2]["printer"].get<std::string>(), std::string("Office"));
        QCOMPARE(tab.table()->item(2, 2)->text(), QString("вертик., 4 копия, Впиши в листа"));

        // Change, cancelled: nothing moves.
        test::when_modal([&](QWidget*) {
            // The dialog works on its own values: the 9 is dropped with it, and the stored record
            // still says 4.
            tab.open_dialog()->copies_box()->setValue(9);
            tab.open_dialog()->reject();
        });
        tab.edit_folder(2);
        QCOMPARE(tab.folders()[2]["copies"].get<int>(), 4);

        // Remove, without a question.
        tab.table()->setCurrentCell(0, 0);
        tab.remove_folder();
        QCOMPARE(tab.folders().size(), std::size_t(2));
        QCOMPARE(tab.folders()[0]["path"].get<std::string>(), std::string("/b"));
    }
};

QTEST_MAIN(FolderEditorTest)
#include "folder_dialog_qtest.moc"
