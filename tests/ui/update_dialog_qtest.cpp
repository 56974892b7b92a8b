// The question a verified update asks: its text for an ordinary and a mandatory version and for one
// without a version, the changelog as details, and the two buttons with their roles.
// With KESTREL_SHOTS set to a folder, each box is also saved there as a picture.
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

#include "keep_picture.h"
#include "ui/update_dialog.h"

using namespace kestrel;

class UpdateDialogTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void text_names_the_version_and_whether_it_is_mandatory() {
        struct Case {
            app::Json offer;
            const char* first_line;
        };
        for (const auto& c :
             {Case{{{"version", "2.4.0"}}, "Има нова версия 2.4.0."},
              Case{{{"version", "2.4.0"}, {"mandatory", true}}, "Има нова версия 2.4.0 (задължителна)."},
              Case{{{"version", ""}}, "Има нова версия ?."},
              Case{app::Json::object(), "Има нова версия ?."}}) {
            QString text = ui::update_text(c.offer);
            QCOMPARE(text.section('\n', 0, 0), QString::fromUtf8(c.first_line));
            QVERIFY(text.contains("„По-късно“"));
        }
    }

    void box_offers_update_now_and_later_with_the_changelog_as_details() {
        std::unique_ptr<QMessageBox> box(
            ui::make_update_box({{"version", "2.4.0"}, {"changelog", "• по-бърз печат на етикети"}}));
        auto* now = box->findChild<QPushButton*>("update_now");
        auto* later = box->findChild<QPushButton*>("later");
        QVERIFY(now && later);
        QCOMPARE(now->text(), QString("Обнови сега"));
        QCOMPARE(later->text(), QString("По-късно"));
        QCOMPARE(box->buttonRole(now), QMessageBox::AcceptRole);
        QCOMPARE(box->buttonRole(later), QMessageBox::RejectRole);
        QCOMPARE(box->detailedText(), QString("• по-бърз печат на етикети"));
        QVERIFY(box->windowTitle().endsWith(" — нова версия"));
        test::keep_picture(*box, "update-dialog");

        std::unique_ptr<QMessageBox> plain(ui::make_update_box({{"version", "2.4.0"}}));
        QVERIFY(plain->detailedText().isEmpty());
    }
};

QTEST_MAIN(UpdateDialogTest)
#include "update_dialog_qtest.moc"
